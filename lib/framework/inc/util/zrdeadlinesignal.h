#pragma once
// ZrDeadlineSignal: a one-shot signal that one thread waits for with a
// deadline on a ZrClock, so that a test's manual clock ends the wait when it
// is moved past the deadline instead of the test sleeping. What the signal
// stands for (an answer, a result) is kept by its users; the signal says
// only that it has come.
//
//   ZrDeadlineSignal answered;
//   ... another thread stores the answer, then answered.notify() ...
//   ZrClock& clock = ZrClock::current();
//   if (!answered.waitUntil(clock, clock.now() + kTimeout)) ...time-out...
//
// Thread safety: notify and isSet from any thread; waitUntil from any
// thread, usually one. A waiter that returns may destroy the signal only
// when no notify can still come (share the signal otherwise).

#include <condition_variable>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "util/zrclock.h"

class ZrDeadlineSignal {
 public:
  ZrDeadlineSignal() = default;
  ZrDeadlineSignal(const ZrDeadlineSignal&) = delete;
  ZrDeadlineSignal& operator=(const ZrDeadlineSignal&) = delete;

  // Sets the signal and wakes the waiters; later calls do nothing.
  void notify() ZR_EXCLUDES(m_lock);
  bool isSet() ZR_EXCLUDES(m_lock);
  // Blocks until the signal is set (true) or the clock reaches deadline
  // (false; true still when the signal came first).
  bool waitUntil(ZrClock& clock, ZrClock::TimePoint deadline) ZR_EXCLUDES(m_lock);

 private:
  ZrMutex m_lock;
  std::condition_variable m_changed;
  // Guarded by m_lock: the signal, and whether the current wait's alarm
  // has rung.
  bool m_set ZR_GUARDED_BY(m_lock) = false;
  bool m_alarmRang ZR_GUARDED_BY(m_lock) = false;
};
