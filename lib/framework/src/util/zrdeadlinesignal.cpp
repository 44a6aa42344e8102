#include "util/zrdeadlinesignal.h"

#include <chrono>

void ZrDeadlineSignal::notify() {
  ZrMutexLock lock(m_lock);
  if (m_set) return;
  m_set = true;
  m_changed.notify_all();
}

bool ZrDeadlineSignal::isSet() {
  ZrMutexLock lock(m_lock);
  return m_set;
}

bool ZrDeadlineSignal::waitUntil(ZrClock& clock, ZrClock::TimePoint deadline) {
  for (;;) {
    {
      ZrMutexLock lock(m_lock);
      if (m_set) return true;
      m_alarmRang = false;
    }
    // The alarm's wake runs under the clock's lock and takes ours, so the
    // clock is never read while ours is held.
    const ZrClock::Alarm alarm(clock, deadline, [this] {
      ZrMutexLock lock(m_lock);
      m_alarmRang = true;
      m_changed.notify_all();
    });
    const ZrClock::TimePoint now = clock.now();
    // Taken after the alarm, so released before the alarm is disarmed.
    ZrMutexLock lock(m_lock);
    if (m_set) return true;
    if (now >= deadline) return false;
    // A real clock rings no alarms: the real time limit ends the wait, and
    // the clock is read again.
    const auto realLimit = std::chrono::steady_clock::now() + (deadline - now);
    while (!m_set && !m_alarmRang) {
      if (m_changed.wait_until(lock.unique(), realLimit) == std::cv_status::timeout) break;
    }
    if (m_set) return true;
  }
}
