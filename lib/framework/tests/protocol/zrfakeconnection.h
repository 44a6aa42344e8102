#pragma once
// A connection without a socket for the protocol tests: it records the
// timers scheduled and cancelled, the references taken, the closes, and the
// messages the queues would write (in the order of purging), and helpers to
// turn messages into wire bytes and feed them to the input.

#include <ace/Time_Value.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "buf/zrbuf.h"
#include "message/zrmessage.h"
#include "protocol/zrconnection.h"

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
  int purgeMsgQ(int /*unused*/, OutputHolder& holder) override {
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
    if (!bytes.empty()) ZrBuf::writeBytes(inputWriter(), bytes.data(), bytes.size());
  }

  std::atomic<int> m_refs{0};
  std::vector<Timer> m_timers;
  std::vector<int32_t> m_cancelled;
  std::vector<std::unique_ptr<ZrMessage>> m_sent;
  std::vector<int> m_closes;
  int m_purges = 0;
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
