#include "protocol/zrmessagechannelexistsstatusholder.h"

#include <utility>

#include "log/zrlog.h"
#include "util/zrclock.h"

namespace {

ZrLogger* statusHolderLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.channel_status_holder");
  return s_log;
}

}  // namespace

ZrMessageChannelExistsStatusHolder::Guard& ZrMessageChannelExistsStatusHolder::Guard::operator=(
    Guard&& other) noexcept {
  if (this != &other) {
    release();
    m_holder = other.m_holder;
    other.m_holder = nullptr;
  }
  return *this;
}

void ZrMessageChannelExistsStatusHolder::Guard::release() {
  if (m_holder == nullptr) return;
  ZrMessageChannelExistsStatusHolder* holder = m_holder;
  m_holder = nullptr;
  holder->releaseGuard();
}

ZrMessageChannelExistsStatusHolder::ZrMessageChannelExistsStatusHolder(ZrTaskGroupPtr taskGroup)
    : m_taskGroup(std::move(taskGroup)) {}

ZrMessageChannelExistsStatusHolder::~ZrMessageChannelExistsStatusHolder() = default;

ZrMessageChannelExistsStatusHolder::Guard ZrMessageChannelExistsStatusHolder::acquire() {
  ZrMutexLock lock(m_lock);
  if (!m_exists) return Guard();
  ++m_guards;
  return Guard(this);
}

void ZrMessageChannelExistsStatusHolder::releaseGuard() {
  ZrMutexLock lock(m_lock);
  if (m_guards > 0) --m_guards;
  if (m_guards == 0) m_released.notify_all();
}

bool ZrMessageChannelExistsStatusHolder::markGone(std::chrono::milliseconds limit) {
  ZrClock& clock = ZrClock::current();
  const ZrClock::TimePoint deadline = clock.now() + limit;
  {
    ZrMutexLock lock(m_lock);
    m_exists = false;
    if (m_guards == 0) return true;
  }
  bool rang = false;
  // The alarm's wake runs under the clock's lock and takes m_lock, so the
  // clock is never read while m_lock is held.
  const ZrClock::Alarm alarm(clock, deadline, [this, &rang] {
    ZrMutexLock lock(m_lock);
    rang = true;
    m_released.notify_all();
  });
  // Read after arming: a clock moved from here on rings the alarm.
  const ZrClock::TimePoint now = clock.now();
  uint32_t left = 0;
  {
    // Released before the alarm is disarmed.
    ZrMutexLock lock(m_lock);
    // A real clock never rings alarms: the real time limit ends the wait.
    const auto realDeadline = std::chrono::steady_clock::now() + (deadline - now);
    while (m_guards != 0 && !rang && now < deadline) {
      if (m_released.wait_until(lock.unique(), realDeadline) == std::cv_status::timeout) break;
    }
    left = m_guards;
  }
  if (left == 0) return true;
  ZR_LOG_LOC(statusHolderLog(), ZR_LOG_ERROR,
             L"channel marked gone with " << left << L" guard(s) still held after "
                                          << std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()
                                          << L" ms");
  return false;
}

bool ZrMessageChannelExistsStatusHolder::exists() {
  ZrMutexLock lock(m_lock);
  return m_exists;
}

uint32_t ZrMessageChannelExistsStatusHolder::guardCount() {
  ZrMutexLock lock(m_lock);
  return m_guards;
}
