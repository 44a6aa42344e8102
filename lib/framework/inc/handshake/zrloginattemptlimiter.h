#pragma once
// ZrLoginAttemptLimiter: the accepting side's brake on password guessing
// across connections. Failed logins are counted per user name and per peer
// address over a sliding window; once either reaches the limit, further
// attempts for that user or from that address are refused without asking
// the back end until old failures age out of the window. A success clears
// the user's count. Time comes from ZrClock.
//
// Thread safety: every operation may be called from any thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/zrclock.h"

class ZrLoginAttemptLimiter {
 public:
  static constexpr size_t kMaxFailures = 10;
  static constexpr std::chrono::minutes kWindow{15};
  // Keys kept at most; the oldest go first beyond it.
  static constexpr size_t kMaxKeys = 10000;

  // The process's limiter.
  static ZrLoginAttemptLimiter* instance();

  bool isBlocked(const std::wstring& userName, const std::wstring& address);
  void recordFailure(const std::wstring& userName, const std::wstring& address);
  void recordSuccess(const std::wstring& userName);
  void clear();

 private:
  using Failures = std::deque<ZrClock::TimePoint>;
  // Drops failures older than the window; lock held.
  static void age(Failures& failures, ZrClock::TimePoint now);
  void add(std::unordered_map<std::wstring, Failures>& table, const std::wstring& key, ZrClock::TimePoint now);
  bool reached(std::unordered_map<std::wstring, Failures>& table, const std::wstring& key, ZrClock::TimePoint now);

  std::mutex m_lock;
  std::unordered_map<std::wstring, Failures> m_byUser;
  std::unordered_map<std::wstring, Failures> m_byAddress;
};
