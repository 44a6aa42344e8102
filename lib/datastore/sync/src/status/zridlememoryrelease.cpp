#include "status/zridlememoryrelease.h"

bool ZrIdleMemoryRelease::releaseDue(bool idle, ZrClock::TimePoint now) {
  if (!idle) {
    m_quiet = false;
    m_released = false;
    return false;
  }
  if (!m_quiet) {
    m_quiet = true;
    m_quietSince = now;
  }
  if (m_released || now - m_quietSince < kQuietPeriod) return false;
  m_released = true;
  return true;
}
