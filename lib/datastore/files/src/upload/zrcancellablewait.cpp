#include "upload/zrcancellablewait.h"

#include <chrono>

bool ZrCancellableWait::waitUntil(ZrClock::TimePoint deadline) {
  for (;;) {
    {
      ZrMutexLock lock(m_lock);
      if (m_cancelled) return false;
      m_alarmRang = false;
    }
    // The alarm's wake runs under the clock's lock and takes ours, so ours
    // is released before the alarm is disarmed.
    const ZrClock::Alarm alarm(m_clock, deadline, [this] {
      ZrMutexLock lock(m_lock);
      m_alarmRang = true;
      m_changed.notify_all();
    });
    const ZrClock::TimePoint now = m_clock.now();
    ZrMutexLock lock(m_lock);
    if (m_cancelled) return false;
    if (now >= deadline) return true;
    // A real clock rings no alarm: the real time limit ends the wait and the
    // clock is read again.
    const auto realLimit = std::chrono::steady_clock::now() + (deadline - now);
    while (!m_cancelled && !m_alarmRang) {
      if (m_changed.wait_until(lock.unique(), realLimit) == std::cv_status::timeout) break;
    }
  }
}

void ZrCancellableWait::cancel() {
  ZrMutexLock lock(m_lock);
  m_cancelled = true;
  m_changed.notify_all();
}

bool ZrCancellableWait::isCancelled() {
  ZrMutexLock lock(m_lock);
  return m_cancelled;
}
