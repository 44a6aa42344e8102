#include "protocol/zrbandwidththrottle.h"

#include <ace/Time_Value.h>

#include <algorithm>
#include <limits>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "protocol/zruploadthrottlesettings.h"
#include "util/zrtimeutil.h"

namespace {

ZrLogger* const s_throttleLog = zrGetLogger(L"framework.bandwidth_throttle");

// The configured utilization g becomes the actual share (g * 190000 -
// 1000000) / 180000: over a whole cycle of one burst at full speed and one
// throttling period at the actual share, the connection then averages close
// to g percent.
constexpr int64_t kCycleMs = ZrBandwidthThrottle::kBurstMs + ZrBandwidthThrottle::kThrottlingMs;
constexpr int64_t kBurstShareMs = ZrBandwidthThrottle::kBurstMs * 100;
constexpr uint32_t kMinActualPercent = 1;
constexpr uint32_t kMaxActualPercent = 100;

// Milliseconds per second times percent, for bytes / (speed * percent).
constexpr uint64_t kMsPercentPerSecond = 1000 * 100;

uint32_t actualUtilization(uint32_t given) {
  const int64_t actual = (int64_t(given) * kCycleMs - kBurstShareMs) / ZrBandwidthThrottle::kThrottlingMs;
  if (actual < int64_t(kMinActualPercent)) return kMinActualPercent;
  if (actual > int64_t(kMaxActualPercent)) return kMaxActualPercent;
  return static_cast<uint32_t>(actual);
}

const wchar_t* substateName(ZrBandwidthThrottle::Substate substate) {
  return substate == ZrBandwidthThrottle::Substate::kThrottling ? L"Throttling" : L"Burst";
}

}  // namespace

// ---- SpeedMeter ----

uint32_t ZrBandwidthThrottle::SpeedMeter::speed() const {
  if (elapsedMs == 0) return 0;
  // A link faster than the bound (loopback to a local service) is held at
  // it: cut to its low bits, its speed could come out as almost nothing and
  // every wait of the throttling period as hours.
  const uint64_t speed = totalBytes * 1000 / static_cast<uint64_t>(elapsedMs);
  return static_cast<uint32_t>(std::min<uint64_t>(speed, std::numeric_limits<uint32_t>::max()));
}

bool ZrBandwidthThrottle::SpeedMeter::checkpoint(uint64_t bytes, int64_t now) {
  if (bytes == 0) {
    ZR_LOG(s_throttleLog, ZR_LOG_DEBUG2, L"SpeedMeter. # of bytes is zero. skipped.");
    return false;
  }
  const int64_t previous = lastCheckpoint;
  lastCheckpoint = now;
  if (previous == 0) {
    ZR_LOG(s_throttleLog, ZR_LOG_DEBUG2, L"SpeedMeter. first checkpoint. timestamp only");
    return false;
  }
  totalBytes += bytes;
  if (now > previous) elapsedMs += now - previous;
  hasData = true;
  ZR_LOG(s_throttleLog, ZR_LOG_DEBUG2,
         L"SpeedMeter. num_bytes " << bytes << L" -> " << totalBytes << L" / " << elapsedMs << L"ms = " << speed()
                                   << L" per sec");
  return true;
}

// ---- EnabledSubstate ----

void ZrBandwidthThrottle::EnabledSubstate::update(int64_t elapsedMs) {
  switch (current) {
    case Substate::kBurst:
      ZR_LOG(s_throttleLog, ZR_LOG_DEBUG2, L"EnabledSubstate: " << elapsedMs << L"ms elapsed in burst.");
      if (elapsedMs >= kBurstMs) moveTo(Substate::kThrottling);
      break;
    case Substate::kThrottling:
      ZR_LOG(s_throttleLog, ZR_LOG_DEBUG2, L"EnabledSubstate: " << elapsedMs << L"ms elapsed in throttling.");
      if (elapsedMs >= kThrottlingMs) moveTo(Substate::kBurst);
      break;
  }
}

void ZrBandwidthThrottle::EnabledSubstate::moveTo(Substate next) {
  if (next == current) return;
  previous = current;
  current = next;
  ZR_LOG(s_throttleLog, ZR_LOG_DEBUG2, L"EnabledSubstate: moved to " << substateName(next) << L" period.");
}

// ---- ZrBandwidthThrottle ----

ZrBandwidthThrottle::ZrBandwidthThrottle(ZrUploadThrottleSettings& settings) : m_settings(settings) {
  // Reads the settings under the settings' listener lock and registers in
  // the same step, so no change made in between is missed.
  m_settings.addThrottleListener(this);
}

ZrBandwidthThrottle::~ZrBandwidthThrottle() { m_settings.removeThrottleListener(this); }

void ZrBandwidthThrottle::throttleConfigChanged() {
  ZrMutexLock lock(m_lock);
  m_blockedState = kNotBlocked;
  m_periods.moveTo(Substate::kBurst);
  m_speedMeter.clear();
  m_measuredSpeed = 0;
  m_throttleStart = 0;
  m_lastBlocked = 0;
  m_bytesSinceTimer = 0;
  m_lastTimerExpiry = 0;

  const ZrUploadThrottleSettings::Values values = m_settings.values();
  if (values.enabled) {
    m_enabled = true;
    m_utilizationPercent = actualUtilization(values.utilizationPercent);
    ZR_LOG(s_throttleLog, ZR_LOG_DEBUG1,
           L"throttle args: " << L"burst=" << kBurstMs << L"ms, " << L"throttling=" << kThrottlingMs << L"ms, "
                              << L"utilization=given:" << values.utilizationPercent << L" actual:"
                              << m_utilizationPercent << L"%");
  } else {
    ZR_LOG(s_throttleLog, ZR_LOG_DEBUG1, L"throttle disabled via connection manager");
    m_enabled = false;
  }
}

void ZrBandwidthThrottle::setSocketBufSize(uint64_t size) {
  ZrMutexLock lock(m_lock);
  m_socketBufferSize = size;
  ZR_LOG(s_throttleLog, ZR_LOG_DEBUG1, L"setSocketBufSize - buffer size = " << size);
}

void ZrBandwidthThrottle::notifyBlocked(uint64_t bytesWritten) {
  ZrMutexLock lock(m_lock);
  if (!m_enabled) {
    ZR_LOG(s_throttleLog, ZR_LOG_DEBUG3, L"notifyBlocked: throttle disabled. written=" << bytesWritten);
    return;
  }
  if (m_blockedState != kNotBlocked) return;
  m_blockedState = kBlocked;
  const int64_t now = currentTimeMillis();
  switch (m_periods.current) {
    case Substate::kBurst:
      burstBlockLocked(bytesWritten, now);
      break;
    case Substate::kThrottling:
      throttlingBlockLocked(bytesWritten, now);
      break;
    default:
      ZR_LOG_LOC(s_throttleLog, ZR_LOG_ERROR,
                 L"internal error. incorrect EnabledSubstate " << static_cast<int32_t>(m_periods.current));
      break;
  }
}

void ZrBandwidthThrottle::burstBlockLocked(uint64_t bytes, int64_t now) {
  if (!m_speedMeter.checkpoint(bytes, now)) return;
  m_periods.update(m_speedMeter.elapsedMs);
  if (m_periods.current != Substate::kThrottling) return;
  const uint32_t speed = m_speedMeter.hasData ? m_speedMeter.speed() : 0;
  m_measuredSpeed = speed < 1 ? 1 : speed;
  m_throttleStart = now;
  m_lastBlocked = now;
  m_bytesSinceTimer = 0;
  m_lastTimerExpiry = 0;
  ZR_LOG(s_throttleLog, ZR_LOG_DEBUG1, L"burst complete. beginning throttling:" << kThrottlingMs << L" ms");
}

void ZrBandwidthThrottle::throttlingBlockLocked(uint64_t bytes, int64_t now) {
  m_lastBlocked = now;
  m_bytesSinceTimer += bytes;
  ZR_LOG(s_throttleLog, ZR_LOG_DEBUG2, L"blocked in throttling. # of bytes " << bytes);
  m_periods.update(m_lastBlocked - m_throttleStart);
  if (m_periods.current != Substate::kBurst) return;
  m_speedMeter.clear();
  // One byte only records the time the new measurement starts from.
  m_speedMeter.checkpoint(1, now);
  ZR_LOG(s_throttleLog, ZR_LOG_DEBUG1, L"beginning new burst: " << kBurstMs << L" ms");
}

bool ZrBandwidthThrottle::notifyIOReady(ZrConnection* connection, ZrConnection::OutputHolder& holder) {
  if (connection == nullptr) {
    ZR_LOG_LOC(s_throttleLog, ZR_LOG_ERROR, L"notifyIOReady: ZrConnection* is NULL");
    return false;
  }
  uint64_t delay = 0;
  {
    ZrMutexLock lock(m_lock);
    if (!m_enabled) {
      ZR_LOG(s_throttleLog, ZR_LOG_DEBUG3, L"notifyIOReady: throttle disabled");
      return false;
    }
    if (m_socketBufferSize == 0) {
      ZR_LOG(s_throttleLog, ZR_LOG_DEBUG1, L"notifyIOReady: bypassing throttle for lack of socket params");
      // The connection writes now, which ends this write cycle; a state left
      // at "blocked" would keep queued messages from being flushed.
      m_blockedState = kNotBlocked;
      return false;
    }
    if (m_blockedState == kNotBlocked) {
      ZR_LOG(s_throttleLog, ZR_LOG_DEBUG1, L"notifyIOReady: not throttling (socket was not blocked)");
      return false;
    }
    switch (m_periods.current) {
      case Substate::kBurst:
        break;
      case Substate::kThrottling:
        delay = throttleDelayLocked(currentTimeMillis());
        break;
      default:
        ZR_LOG_LOC(s_throttleLog, ZR_LOG_ERROR,
                   L"internal error. incorrect EnabledSubstate " << static_cast<int32_t>(m_periods.current));
        break;
    }
    if (delay == 0) {
      setBlockedStateLocked(kNotBlocked);
      return false;
    }
    // The state says "waiting" before either lock is released, so no writer
    // slips in between; the timer is scheduled only after both are released.
    setBlockedStateLocked(kTimerPending);
  }
  const bool heldOutput = holder.owns_lock();
  if (heldOutput) holder.unlock();

  int32_t timerId = -1;
  try {
    ACE_Time_Value after;
    after.msec(static_cast<long>(delay));
    timerId = connection->scheduleTimer(after, ZrConnection::kTimerThrottledWrite);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(s_throttleLog, ZR_LOG_ERROR, L"notifyIOReady: scheduling the throttle timer failed: " << e);
  }
  if (timerId >= 0) return true;

  // Without a timer nothing would resume the output: write now instead,
  // with the output lock held again as the caller expects.
  ZR_LOG_LOC(s_throttleLog, ZR_LOG_ERROR,
             L"notifyIOReady: no throttle timer for a delay of " << delay << L" ms; writing now");
  if (heldOutput) holder.lock();
  ZrMutexLock lock(m_lock);
  if (m_blockedState == kTimerPending) m_blockedState = kNotBlocked;
  return false;
}

uint64_t ZrBandwidthThrottle::throttleTimeLocked() const {
  if (m_measuredSpeed == 0 || m_utilizationPercent == 0) return 0;
  const bool afterTimer = m_lastTimerExpiry > 0;
  const uint64_t bytes = afterTimer ? m_bytesSinceTimer : m_socketBufferSize;
  const uint64_t time = bytes * kMsPercentPerSecond / (uint64_t(m_measuredSpeed) * m_utilizationPercent);
  if (afterTimer) {
    ZR_LOG(s_throttleLog, ZR_LOG_DEBUG2, L"throttling time based on timer expiration=" << time);
  } else {
    ZR_LOG(s_throttleLog, ZR_LOG_DEBUG2, L"throttling time based on last blocked=" << time);
  }
  return time;
}

uint64_t ZrBandwidthThrottle::throttleDelayLocked(int64_t now) const {
  const uint64_t time = throttleTimeLocked();
  if (time == 0) {
    ZR_LOG(s_throttleLog, ZR_LOG_DEBUG2, L"throttling. calculated throttle time is zero.");
    return 0;
  }
  const bool afterTimer = m_lastTimerExpiry > 0;
  const int64_t reference = afterTimer ? m_lastTimerExpiry : m_lastBlocked;
  // A wall clock set back counts as no time passed: the wait never grows
  // beyond the throttle time.
  const uint64_t since = now > reference ? static_cast<uint64_t>(now - reference) : 0;
  const uint64_t delay = time > since ? time - since : 0;
  ZR_LOG(s_throttleLog, ZR_LOG_DEBUG2,
         L"throttling. measured_speed=" << m_measuredSpeed << L"byte/sec total_delay=" << time
                                        << L"ms, elapsed_throttle_time=" << (now - m_throttleStart)
                                        << L"ms, since last " << (afterTimer ? L"timer expiration" : L"buffer full")
                                        << L"=" << since << L"ms, delay_from_now=" << delay << L"ms");
  return delay;
}

void ZrBandwidthThrottle::setBlockedStateLocked(int32_t next) {
  if (m_blockedState != kBlocked) {
    ZR_LOG_LOC(s_throttleLog, ZR_LOG_ERROR,
               L"prev state is different. expected " << kBlocked << L" but is " << m_blockedState
                                                     << L" when changing to " << next);
  }
  m_blockedState = next;
}

void ZrBandwidthThrottle::timerExpired(ZrConnection* connection) {
  ZR_LOG(s_throttleLog, ZR_LOG_DEBUG2, L"throttle timer expired");
  if (connection == nullptr) {
    ZR_LOG_LOC(s_throttleLog, ZR_LOG_ERROR, L"timerExpired: ZrConnection* is NULL");
    return;
  }
  ZrConnection::OutputHolder holder(connection->outputLock());
  {
    ZrMutexLock lock(m_lock);
    if (m_enabled && m_blockedState == kTimerPending) {
      m_blockedState = kNotBlocked;
      m_lastTimerExpiry = currentTimeMillis();
      m_bytesSinceTimer = 0;
    }
  }
  connection->purgeMsgQ(0, holder);
}

int32_t ZrBandwidthThrottle::getBlockedState() const {
  ZrMutexLock lock(m_lock);
  return m_blockedState;
}

bool ZrBandwidthThrottle::isEnabled() const {
  ZrMutexLock lock(m_lock);
  return m_enabled;
}

uint32_t ZrBandwidthThrottle::getUtilizationPercent() const {
  ZrMutexLock lock(m_lock);
  return m_utilizationPercent;
}

uint32_t ZrBandwidthThrottle::getMeasuredSpeed() const {
  ZrMutexLock lock(m_lock);
  return m_measuredSpeed;
}

ZrBandwidthThrottle::Substate ZrBandwidthThrottle::getSubstate() const {
  ZrMutexLock lock(m_lock);
  return m_periods.current;
}
