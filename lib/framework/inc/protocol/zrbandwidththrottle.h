#pragma once
// ZrBandwidthThrottle: holds a connection's uploads back to a share of the
// speed the link has shown, while upload throttling is switched on. Every
// connection owns one.
//
// It never counts bytes per write. It looks only at the moments the socket's
// send buffer fills up (notifyBlocked) and becomes writable again
// (notifyIOReady), and alternates two periods: a burst of 10 s of measured
// time in which the connection writes at full speed while the throttle
// measures the speed between block events, then 180 s of throttling in which,
// each time the socket turns writable after a block, writing waits long
// enough for the connection to send at the utilization share of that speed.
// The wait is a throttled-write timer of the connection; when it fires
// (timerExpired) the throttle lets the connection purge its queues again.
// A change of the settings (throttleConfigChanged) restarts with a burst.
// Times are wall-clock milliseconds from the project's clock.
//
// Thread safety: notifyBlocked, notifyIOReady and timerExpired run on the
// reactor thread that serves the connection; throttleConfigChanged on the
// thread that changes the settings; the readers on any thread. One lock of
// its own guards every field. It nests inside the connection's output lock
// (notifyIOReady is entered with it held, timerExpired takes the output lock
// first) and inside the settings' listener lock (notifications); the
// settings' value lock is taken briefly inside it. See
// ZrUploadThrottleSettings for the whole order. The throttle never throws.

#include <cstdint>

#include "platform/zrmutex.h"
#include "protocol/zrconnection.h"
#include "protocol/zrconnectionthrottleconfiglistener.h"

class ZrUploadThrottleSettings;

class ZrBandwidthThrottle final : public ZrConnectionThrottleConfigListener {
 public:
  // Length of the two periods.
  static constexpr int64_t kBurstMs = 10000;
  static constexpr int64_t kThrottlingMs = 180000;
  // Utilization while nothing else was read.
  static constexpr uint32_t kInitialUtilizationPercent = 100;

  // Where a write cycle stands.
  static constexpr int32_t kNotBlocked = 0;
  static constexpr int32_t kBlocked = 1;       // a send would block
  static constexpr int32_t kTimerPending = 2;  // waiting for the throttled-write timer

  enum class Substate : int32_t { kBurst = 1, kThrottling = 2 };

  // Reads the settings and registers with them; the settings must outlive
  // the throttle.
  explicit ZrBandwidthThrottle(ZrUploadThrottleSettings& settings);
  // Leaves the settings' listeners.
  ~ZrBandwidthThrottle() override;
  ZrBandwidthThrottle(const ZrBandwidthThrottle&) = delete;
  ZrBandwidthThrottle& operator=(const ZrBandwidthThrottle&) = delete;

  // Re-reads the settings and starts over with a burst and no measurement.
  void throttleConfigChanged() override;

  // The socket's send buffer size (SO_SNDBUF), once the connection is open.
  // Until it is known the throttle never holds writing back.
  void setSocketBufSize(uint64_t size);

  // A send would block; bytesWritten were written since the previous block.
  void notifyBlocked(uint64_t bytesWritten);

  // The socket is writable again. Called with the connection's output lock
  // held through holder. True: a throttled-write timer was scheduled and the
  // connection must not write now; both the throttle's lock and the output
  // lock (holder) were released before the timer was scheduled. False: the
  // connection may write at once; holder still holds the output lock. When
  // the timer cannot be scheduled the connection writes at once rather than
  // wait for a timer that will not come. A null connection gives false.
  // The checker does not follow a lock released and taken again through the
  // caller's holder.
  bool notifyIOReady(ZrConnection* connection, ZrConnection::OutputHolder& holder) ZR_NO_THREAD_SAFETY_ANALYSIS;

  // The connection's throttled-write timer fired: takes the connection's
  // output lock, ends the wait and purges the connection's queues with the
  // lock held. An exception of purgeMsgQ is the connection's and passes on.
  void timerExpired(ZrConnection* connection);

  // Readings for the connection (which writes only in state kNotBlocked) and
  // for diagnostics.
  int32_t getBlockedState() const;
  bool isEnabled() const;
  uint32_t getUtilizationPercent() const;
  uint32_t getMeasuredSpeed() const;  // bytes per second
  Substate getSubstate() const;

 private:
  // Speed between block events: bytes over the time between checkpoints.
  struct SpeedMeter {
    uint64_t totalBytes = 0;
    int64_t lastCheckpoint = 0;  // 0: none yet
    int64_t elapsedMs = 0;
    bool hasData = false;

    void clear() { *this = SpeedMeter(); }
    // Bytes per second, at most UINT32_MAX; 0 before any time has been
    // measured.
    uint32_t speed() const;
    // Records the time and, from the second checkpoint on, counts the bytes;
    // true when it produced a measurement. Zero bytes are skipped entirely.
    bool checkpoint(uint64_t bytes, int64_t now);
  };

  // Which period the throttle is in.
  struct EnabledSubstate {
    Substate previous = Substate::kBurst;
    Substate current = Substate::kBurst;

    void update(int64_t elapsedMs);
    void moveTo(Substate next);
  };

  void burstBlockLocked(uint64_t bytes, int64_t now) ZR_REQUIRES(m_lock);
  void throttlingBlockLocked(uint64_t bytes, int64_t now) ZR_REQUIRES(m_lock);
  // Milliseconds to wait from now; 0 for none.
  uint64_t throttleDelayLocked(int64_t now) const ZR_REQUIRES(m_lock);
  // Milliseconds that the bytes to pay for take at the allowed speed.
  uint64_t throttleTimeLocked() const ZR_REQUIRES(m_lock);
  void setBlockedStateLocked(int32_t next) ZR_REQUIRES(m_lock);

  ZrUploadThrottleSettings& m_settings;

  mutable ZrMutex m_lock;
  uint32_t m_utilizationPercent ZR_GUARDED_BY(m_lock) = kInitialUtilizationPercent;
  uint64_t m_socketBufferSize ZR_GUARDED_BY(m_lock) = 0;
  bool m_enabled ZR_GUARDED_BY(m_lock) = false;
  int32_t m_blockedState ZR_GUARDED_BY(m_lock) = kNotBlocked;
  uint32_t m_measuredSpeed ZR_GUARDED_BY(m_lock) = 0;
  int64_t m_throttleStart ZR_GUARDED_BY(m_lock) = 0;
  int64_t m_lastBlocked ZR_GUARDED_BY(m_lock) = 0;
  uint64_t m_bytesSinceTimer ZR_GUARDED_BY(m_lock) = 0;
  int64_t m_lastTimerExpiry ZR_GUARDED_BY(m_lock) = 0;  // 0: no timer has expired in this period
  SpeedMeter m_speedMeter ZR_GUARDED_BY(m_lock);
  EnabledSubstate m_periods ZR_GUARDED_BY(m_lock);
};
