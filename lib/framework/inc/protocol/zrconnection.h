#pragma once
// ZrConnection: one connection of the protocol, to the service or from a
// peer. It is abstract: the socket connection supplies the socket, the
// reactor registration and the timers. This header holds what the output
// side of a connection and its bandwidth throttle work with: the output lock,
// the connection's timers by type, and the purge of the output queues.
//
// Thread safety: the output lock guards the output queues and the output
// buffer; it is the innermost of the connection's locks, with only the
// bandwidth throttle's lock inside it. scheduleTimer may be called from any
// thread, with or without the output lock. purgeMsgQ runs with the output
// lock held through the holder it is given and releases it.

#include <cstdint>
#include <mutex>

class ACE_Time_Value;

class ZrConnection {
 public:
  using OutputLock = std::recursive_mutex;
  // Holds the output lock; operations that release the lock themselves take
  // the holder, and the caller releases it only when it still owns it.
  using OutputHolder = std::unique_lock<OutputLock>;

  // Timer types, handed to the reactor with each timer and back on expiry.
  static constexpr int32_t kTimerTimeout = 0;  // idle time-out and write watchdog
  static constexpr int32_t kTimerDelayedConnect = 1;
  static constexpr int32_t kTimerHeartbeat = 2;
  static constexpr int32_t kTimerThrottledWrite = 3;

  ZrConnection() = default;
  ZrConnection(const ZrConnection&) = delete;
  ZrConnection& operator=(const ZrConnection&) = delete;
  virtual ~ZrConnection() = default;

  // Schedules a one-shot timer of the given type after delay; the timer holds
  // a reference on the connection until it has fired or been cancelled.
  // Returns the timer id, or -1 when the connection no longer schedules
  // timers (it is being torn down); throws ZrSysException when the reactor
  // refuses.
  virtual int32_t scheduleTimer(const ACE_Time_Value& delay, int32_t timerType) = 0;
  // Moves queued messages into the output buffer and writes what the socket
  // takes. The caller holds the output lock through holder; purgeMsgQ
  // releases it. The integer is not used. Returns 0, or -1 when the
  // connection failed and was closed.
  virtual int purgeMsgQ(int unused, OutputHolder& holder) = 0;

  OutputLock& outputLock() { return m_outputLock; }

 private:
  OutputLock m_outputLock;
};
