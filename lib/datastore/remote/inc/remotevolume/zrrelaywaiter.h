#pragma once
// ZrRelayWaiter: what a blocking relay call waits on until its answer (or
// the loss of its channel) counts it down, for at most a time limit read on
// ZrClock::current(), so that a test can move a manual clock past the limit
// instead of letting real time pass. The relay never waits without a limit.
//
// Thread safety: any thread may count down; one thread waits. A waiter that
// returns may destroy the waiter at once (the count-down holds the lock
// while it wakes).

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrRelayWaiter {
 public:
  explicit ZrRelayWaiter(int32_t count = 1) : m_count(count) {}
  ZrRelayWaiter(const ZrRelayWaiter&) = delete;
  ZrRelayWaiter& operator=(const ZrRelayWaiter&) = delete;

  // Subtracts one while the count is above 0.
  void countDown() ZR_EXCLUDES(m_lock);
  int32_t getCount() ZR_EXCLUDES(m_lock);
  // True once the count is 0, false when the limit passed first.
  [[nodiscard]] bool waitFor(std::chrono::milliseconds limit) ZR_EXCLUDES(m_lock);

 private:
  ZrMutex m_lock;
  std::condition_variable m_changed;
  int32_t m_count ZR_GUARDED_BY(m_lock);
  // Set by the clock's alarm when a manual clock reaches the deadline.
  bool m_rang ZR_GUARDED_BY(m_lock) = false;
};
