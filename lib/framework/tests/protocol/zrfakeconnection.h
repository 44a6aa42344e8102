#pragma once
// A connection without a socket for the protocol tests: it records the
// timers scheduled and cancelled, the references taken, the closes, and the
// messages the queues would write (in the order of purging), and helpers to
// turn messages into wire bytes and feed them to the input.

#include <ace/Time_Value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "buf/zrbuf.h"
#include "message/zrmessage.h"
#include "platform/zrmutex.h"
#include "protocol/zrbandwidththrottle.h"
#include "protocol/zrconnection.h"
#include "util/zrclock.h"

namespace zrtest {

class FakeConnection : public ZrConnection {
 public:
  struct Timer {
    int32_t id;
    int64_t delayMs;
    int32_t type;
  };

  void addReference() override { ++m_refs; }
  void removeReference() override { --m_refs; }
  void cancelTimer(int32_t timerId) override { m_cancelled.push_back(timerId); }
  int32_t scheduleTimer(const ACE_Time_Value& delay, int32_t timerType) override {
    const int32_t id = static_cast<int32_t>(m_timers.size()) + 100;
    m_timers.push_back({id, static_cast<int64_t>(delay.msec()), timerType});
    return id;
  }
  // Releases the output lock through the caller's holder, which the
  // checker does not follow.
  int purgeMsgQ(int /*unused*/, OutputHolder& holder) override ZR_NO_THREAD_SAFETY_ANALYSIS {
    ++m_purges;
    for (int32_t priority = kPriorityCount - 1; priority >= 0; --priority) {
      for (auto& message : outputQueue(priority)) m_sent.push_back(std::move(message));
      outputQueue(priority).clear();
    }
    holder.unlock();
    return 0;
  }
  void close(int flags) override { m_closes.push_back(flags); }

  // Messages still waiting in the queues (not purged).
  size_t queuedCount() {
    OutputHolder holder(outputLock());
    size_t n = 0;
    for (int32_t priority = 0; priority < kPriorityCount; ++priority) n += outputQueue(priority).size();
    return n;
  }

  // Appends bytes to the input as the socket layer would.
  void receive(const std::vector<uint8_t>& bytes) {
    ZrMutexLock lock(inputLock());
    if (!bytes.empty()) ZrBuf::writeBytes(inputWriter(), bytes.data(), bytes.size());
  }
  // Whether the input store holds memory (a chunk).
  bool holdsInput() {
    ZrMutexLock lock(inputLock());
    return inputWriter().buffer()->head() != nullptr;
  }

  std::atomic<int> m_refs{0};
  std::vector<Timer> m_timers;
  std::vector<int32_t> m_cancelled;
  std::vector<std::unique_ptr<ZrMessage>> m_sent;
  std::vector<int> m_closes;
  int m_purges = 0;
};

// A connection whose socket is a byte vector, for the output tests.
// purgeMsgQ and handleOutput do what the socket layer does around
// bufferAndSendData; purgeBuffer sends at most m_bytesPerWrite bytes per
// send and m_room bytes in all before the socket would block (makeRoom gives
// more). Timers are due on the current clock (a test's ZrManualClock) and
// fire when the test calls runDueTimers, as the reactor would fire them.
class SocketFakeConnection : public ZrConnection {
 public:
  static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

  explicit SocketFakeConnection(ZrUploadThrottleSettings* settings = nullptr) : ZrConnection(settings) {}

  int32_t scheduleTimer(const ACE_Time_Value& delay, int32_t timerType) override {
    ZrMutexLock lock(m_timerMutex);
    const int32_t id = m_nextTimerId++;
    const auto due = ZrClock::current().now() + std::chrono::milliseconds(delay.msec());
    m_pending.push_back({id, due, timerType});
    return id;
  }
  void cancelTimer(int32_t timerId) override {
    ZrMutexLock lock(m_timerMutex);
    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(), [&](const Timer& t) { return t.id == timerId; }),
                    m_pending.end());
  }
  // Fires the timeout and throttled-write timers that are due.
  void runDueTimers() {
    for (;;) {
      Timer timer{};
      {
        ZrMutexLock lock(m_timerMutex);
        auto it = std::find_if(m_pending.begin(), m_pending.end(),
                               [](const Timer& t) { return t.due <= ZrClock::current().now(); });
        if (it == m_pending.end()) return;
        timer = *it;
        m_pending.erase(it);
      }
      if (timer.type == kTimerTimeout) handleTimeoutTimer();
      if (timer.type == kTimerThrottledWrite) handleThrottledWriteTimer();
    }
  }
  size_t pendingTimers(int32_t type) {
    ZrMutexLock lock(m_timerMutex);
    return static_cast<size_t>(
        std::count_if(m_pending.begin(), m_pending.end(), [&](const Timer& t) { return t.type == type; }));
  }

  // Releases the output lock through the caller's holder, which the
  // checker does not follow.
  int purgeMsgQ(int /*unused*/, OutputHolder& holder) override ZR_NO_THREAD_SAFETY_ANALYSIS {
    bool wouldBlock = false;
    bool failed = false;
    const uint64_t written = bufferAndSendData(wouldBlock, failed);
    const int32_t watchdog = !wouldBlock && !failed ? takeWriteTimer() : kNoTimer;
    holder.unlock();
    if (failed) {
      close(0);
      return -1;
    }
    if (wouldBlock) {
      if (written > 0) scheduleWriteTimer();
      return 0;
    }
    if (watchdog != kNoTimer) cancelTimer(watchdog);
    return 0;
  }
  // The socket turned writable (the reactor's write callback).
  // Hands its holder to the throttle and purgeMsgQ, which may release it.
  int handleOutput() ZR_NO_THREAD_SAFETY_ANALYSIS {
    OutputHolder holder(outputLock());
    if (getThrottle() != nullptr && getThrottle()->notifyIOReady(this, holder)) {
      if (holder.owns_lock()) holder.unlock();
      return -1;
    }
    return purgeMsgQ(1, holder);
  }
  uint64_t purgeBuffer(bool& wouldBlock, bool& failed) override ZR_REQUIRES(outputLock()) {
    wouldBlock = false;
    failed = false;
    ZrBufPosition& reader = outputReader();
    const uint64_t total = reader.remaining();
    uint64_t written = 0;
    while (written < total) {
      if (m_failWrites) {
        failed = true;
        break;
      }
      const uint64_t allowed = std::min({m_bytesPerWrite, m_room, total - written});
      if (allowed == 0) {
        wouldBlock = true;
        break;
      }
      const size_t span = reader.readableSpan(static_cast<size_t>(allowed));
      m_wire.insert(m_wire.end(), reader.cursor(), reader.cursor() + span);
      reader.consume(span);
      written += span;
      if (m_room != kUnlimited) m_room -= span;
    }
    m_bytesSinceBlock += written;
    if (wouldBlock && getThrottle() != nullptr) {
      getThrottle()->notifyBlocked(m_bytesSinceBlock);
      m_bytesSinceBlock = 0;
    }
    return written;
  }
  void close(int flags) override { m_closes.push_back(flags); }

  // The peer read n more bytes: the socket takes them.
  void makeRoom(uint64_t n) {
    OutputHolder holder(outputLock());
    m_room += n;
  }
  std::vector<uint8_t> wire() {
    OutputHolder holder(outputLock());
    return m_wire;
  }
  // Whether the output store holds memory (a chunk).
  bool holdsOutput() {
    OutputHolder holder(outputLock());
    return outputStore().head() != nullptr;
  }

  uint64_t m_bytesPerWrite = kUnlimited;
  uint64_t m_room = kUnlimited;
  bool m_failWrites = false;
  std::vector<int> m_closes;

 private:
  struct Timer {
    int32_t id;
    ZrClock::TimePoint due;
    int32_t type;
  };
  ZrMutex m_timerMutex;
  std::vector<Timer> m_pending;
  int32_t m_nextTimerId = 1;
  std::vector<uint8_t> m_wire;
  uint64_t m_bytesSinceBlock = 0;
};

// The bytes a message writes.
inline std::vector<uint8_t> wireBytes(const ZrMessage& message) {
  ZrBuf buf(4096, true);
  {
    ZrBufPosition w(buf);
    message.write(w);
  }
  ZrBufPosition r(buf);
  std::vector<uint8_t> out(r.remaining());
  ZrBuf::readSome(r, out.data(), out.size());
  return out;
}

}  // namespace zrtest
