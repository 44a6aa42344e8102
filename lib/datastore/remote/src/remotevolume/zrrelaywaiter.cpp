#include "remotevolume/zrrelaywaiter.h"

#include "util/zrclock.h"

void ZrRelayWaiter::countDown() {
  ZrMutexLock lock(m_lock);
  if (m_count > 0) --m_count;
  if (m_count == 0) m_changed.notify_all();
}

int32_t ZrRelayWaiter::getCount() {
  ZrMutexLock lock(m_lock);
  return m_count;
}

bool ZrRelayWaiter::waitFor(std::chrono::milliseconds limit) {
  ZrClock& clock = ZrClock::current();
  const ZrClock::TimePoint deadline = clock.now() + limit;
  {
    ZrMutexLock lock(m_lock);
    if (m_count <= 0) return true;
  }
  // The alarm's wake runs under the clock's lock and takes m_lock, so the
  // clock is never read while m_lock is held.
  const ZrClock::Alarm alarm(clock, deadline, [this] {
    ZrMutexLock lock(m_lock);
    m_rang = true;
    m_changed.notify_all();
  });
  // Read after arming: a clock moved from here on rings the alarm.
  const ZrClock::TimePoint now = clock.now();
  ZrMutexLock lock(m_lock);
  // A real clock never rings: the real time limit ends the wait.
  const auto realDeadline = std::chrono::steady_clock::now() + (deadline - now);
  while (m_count > 0 && !m_rang && now < deadline) {
    if (m_changed.wait_until(lock.unique(), realDeadline) == std::cv_status::timeout) break;
  }
  return m_count <= 0;
}
