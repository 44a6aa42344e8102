#pragma once
// A bounded wait for a state that changes without telling anyone (read
// through its owner's own locks): looks again every few milliseconds until
// the predicate holds or the bound passes. Reaching the bound is a fault.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zrtest {

// Generous: a loaded two-core machine under a sanitizer is slow, and only a
// fault reaches the bound.
constexpr auto kWaitUntilBound = std::chrono::seconds(60);

template <typename Pred>
bool waitUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitUntilBound;
  std::mutex mutex;
  std::condition_variable idle;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(mutex);
    idle.wait_for(lock, std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zrtest
