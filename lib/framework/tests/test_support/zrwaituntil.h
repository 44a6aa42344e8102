#pragma once
// Bounded waits for a state that changes without telling anyone (read
// through its owner's own locks): looks again every few milliseconds until
// the predicate holds or the bound passes. Reaching the bound is a fault.
// The predicate is always called without the wait's mutex held, so it may
// take locks of its own.

#include <chrono>
#include <condition_variable>

#include "platform/zrmutex.h"

namespace zrtest {

// Generous: a loaded two-core machine under a sanitizer is slow, and only a
// fault reaches the bound.
constexpr auto kWaitUntilBound = std::chrono::seconds(60);

// How long a wait sleeps before it looks again without being woken.
constexpr auto kWaitUntilLookAgain = std::chrono::milliseconds(2);

// Waits on changed (with mutex), which a writer may notify to cut a pause
// short, until pred holds or bound passes. False when the bound passed.
template <typename Pred, typename Rep, typename Period>
bool waitUntilOn(ZrMutex& mutex, std::condition_variable& changed, std::chrono::duration<Rep, Period> bound,
                 Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ZrMutexLock lock(mutex);
    changed.wait_for(lock.unique(), kWaitUntilLookAgain);
  }
  return true;
}

template <typename Pred, typename Rep, typename Period>
bool waitUntil(Pred pred, std::chrono::duration<Rep, Period> bound) {
  ZrMutex mutex;
  std::condition_variable idle;
  return waitUntilOn(mutex, idle, bound, pred);
}

template <typename Pred>
bool waitUntil(Pred pred) {
  return waitUntil(pred, kWaitUntilBound);
}

}  // namespace zrtest
