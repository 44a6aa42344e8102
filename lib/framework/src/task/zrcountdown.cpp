#include "task/zrcountdown.h"

#include <ace/Time_Value.h>

#include <chrono>

void ZrCountdown::setCount(int32_t count) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_count.store(count);
  if (count == 0) m_cond.notify_all();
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
  std::lock_guard<std::mutex> guard(m_mutex);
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
  std::unique_lock<std::mutex> lock(m_mutex);
  WaiterScope waiter(m_waiters);
  while (m_count.load() > 0) m_cond.wait(lock);
}

bool ZrCountdown::waitUntil(const ACE_Time_Value& deadline) {
  using namespace std::chrono;
  const system_clock::time_point until{
      duration_cast<system_clock::duration>(seconds(deadline.sec()) + microseconds(deadline.usec()))};
  std::unique_lock<std::mutex> lock(m_mutex);
  WaiterScope waiter(m_waiters);
  while (m_count.load() > 0) {
    if (m_cond.wait_until(lock, until) == std::cv_status::timeout) return m_count.load() <= 0;
  }
  return true;
}

int32_t ZrCountdown::getWaiterCount() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_waiters;
}
