#include "task/zrcountdown.h"

#include <ace/Time_Value.h>

#include <chrono>

void ZrCountdown::setCount(int32_t count) {
  ZrMutexLock guard(m_mutex);
  m_count.store(count);
  // A waiter waits only while the count is positive: any count at or below
  // zero must wake it, or it sleeps on past its release.
  if (count <= 0) m_cond.notify_all();
}

int32_t ZrCountdown::getCount() { return m_count.load(); }

void ZrCountdown::increment() { m_count.fetch_add(1); }

void ZrCountdown::decrement() {
  // Above one nobody can be released: no lock needed.
  int32_t count = m_count.load();
  while (count > 1) {
    if (m_count.compare_exchange_weak(count, count - 1)) return;
  }
  // The waiters are woken while the mutex is held: a waiter that returns and
  // destroys the countdown cannot do so before this call is done with it.
  ZrMutexLock guard(m_mutex);
  if (m_count.fetch_sub(1) - 1 <= 0) m_cond.notify_all();
}

namespace {

// Counts the calling thread among the waiters while it is in scope; made and
// destroyed with the countdown's mutex held.
class WaiterScope {
 public:
  explicit WaiterScope(int32_t& waiters) : m_waiters(waiters) { ++m_waiters; }
  ~WaiterScope() { --m_waiters; }
  WaiterScope(const WaiterScope&) = delete;
  WaiterScope& operator=(const WaiterScope&) = delete;

 private:
  int32_t& m_waiters;
};

}  // namespace

void ZrCountdown::wait() {
  ZrMutexLock lock(m_mutex);
  WaiterScope waiter(m_waiters);
  while (m_count.load() > 0) m_cond.wait(lock.unique());
}

bool ZrCountdown::waitUntil(const ACE_Time_Value& deadline) {
  using namespace std::chrono;
  const system_clock::time_point until{
      duration_cast<system_clock::duration>(seconds(deadline.sec()) + microseconds(deadline.usec()))};
  ZrMutexLock lock(m_mutex);
  WaiterScope waiter(m_waiters);
  while (m_count.load() > 0) {
    if (m_cond.wait_until(lock.unique(), until) == std::cv_status::timeout) return m_count.load() <= 0;
  }
  return true;
}

int32_t ZrCountdown::getWaiterCount() {
  ZrMutexLock guard(m_mutex);
  return m_waiters;
}
