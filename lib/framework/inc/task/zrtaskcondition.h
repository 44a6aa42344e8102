#pragma once
// ZrTaskCondition: a condition variable bound to a task manager's lock
// (ZrTaskLock). Pool workers wait on one for tasks, cancels for a running
// task to finish, task groups' waiters for the group to drain. wait releases
// the lock (every level the calling thread holds), sleeps until notified,
// until a deadline or spuriously, and takes the lock again with the same
// levels; callers wait in a loop on their own condition. A notification
// counts as taken by the thread it wakes, so notifying again before that
// thread runs wakes another sleeper or, when none is left, costs one
// comparison and no system call.
//
// Thread safety: wait, notifyOne, notifyAll and hasWaiters are called with
// the bound lock held.

#include <atomic>
#include <cstdint>

class ZrTaskLock;

class ZrTaskCondition {
 public:
  ZrTaskCondition() = default;
  ZrTaskCondition(const ZrTaskCondition&) = delete;
  ZrTaskCondition& operator=(const ZrTaskCondition&) = delete;

  // deadlineNs: the monotonic clock (std::chrono::steady_clock) in
  // nanoseconds; 0 waits without limit.
  void wait(ZrTaskLock& lock, int64_t deadlineNs = 0);
  void notifyOne() {
    if (m_sleepers != 0) wake(false);
  }
  void notifyAll() {
    if (m_sleepers != 0) wake(true);
  }
  // Whether a thread waits that no notification has woken yet.
  bool hasWaiters() const { return m_sleepers != 0; }

 private:
  void wake(bool all);

  // Bumped by every notification; a waiter sleeps only while it is unchanged.
  std::atomic<uint32_t> m_sequence{0};
  // Threads in wait: those no notification has woken, and the notifications
  // not yet taken by a returning waiter.
  int m_sleepers = 0;
  int m_woken = 0;
};
