#include "task/zrtaskcondition.h"

#include <climits>

#include "platform/zrthreadannotations.h"
#include "task/zrtasklock.h"
#include "zrfutex.h"

// Not checked: the caller holds the lock through whichever holder
// (std::lock_guard among them, which the checker cannot see), and the wait
// gives it back and takes it again with every level the caller held.
void ZrTaskCondition::wait(ZrTaskLock& lock, int64_t deadlineNs) ZR_NO_THREAD_SAFETY_ANALYSIS {
  // Read under the lock: a notification after the lock is released changes
  // the sequence, so the sleep below returns at once and nothing is missed.
  const uint32_t sequence = m_sequence.load(std::memory_order_relaxed);
  ++m_sleepers;
  const unsigned levels = lock.unlockAll();
  zrtask::futexWait(&m_sequence, sequence, deadlineNs);
  lock.relock(levels);
  // A returning thread takes a pending notification when there is one
  // (whichever thread it was meant for, the counts stay right), else it
  // left by time-out or spuriously and is no sleeper any more.
  if (m_woken > 0) {
    --m_woken;
  } else {
    --m_sleepers;
  }
}

void ZrTaskCondition::wake(bool all) {
  const int count = all ? m_sleepers : 1;
  m_sleepers -= count;
  m_woken += count;
  m_sequence.fetch_add(1, std::memory_order_relaxed);
  zrtask::futexWake(&m_sequence, all ? INT_MAX : 1);
}
