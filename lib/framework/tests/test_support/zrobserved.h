#pragma once
// One condition for every wait of a test, for states that change on other
// threads. A writer changes its state inside update() (or changes an atomic
// and calls touch()) to wake the waiters; waits also look again every few
// milliseconds, for states that change without telling anyone. Any thread
// may call any member; the bound is fixed when the object is made.

#include <chrono>
#include <condition_variable>

#include "platform/zrmutex.h"
#include "test_support/zrwaituntil.h"

namespace zrtest {

class Observed {
 public:
  explicit Observed(std::chrono::milliseconds bound = kWaitUntilBound) : m_bound(bound) {}
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;

  // For state written under update(): pred runs with the mutex held.
  template <typename Pred>
  bool waitFor(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + m_bound;
    ZrMutexLock lock(m_mutex);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      m_changed.wait_for(lock.unique(), kWaitUntilLookAgain);
    }
    return true;
  }
  // For atomics, or states read through locks of their own (a manager's
  // tables and metrics, a connection): pred runs without the mutex, so that
  // no lock is ever taken inside it.
  template <typename Pred>
  bool waitUntil(Pred pred) {
    return waitUntilOn(m_mutex, m_changed, m_bound, pred);
  }
  // Runs fn under the mutex, then wakes every waiter.
  template <typename Fn>
  void update(Fn fn) {
    {
      ZrMutexLock lock(m_mutex);
      fn();
    }
    m_changed.notify_all();
  }
  // Wakes every waiter after a change made outside the mutex.
  void touch() {
    { ZrMutexLock lock(m_mutex); }
    m_changed.notify_all();
  }

 private:
  const std::chrono::milliseconds m_bound;
  ZrMutex m_mutex;
  std::condition_variable m_changed;
};

}  // namespace zrtest
