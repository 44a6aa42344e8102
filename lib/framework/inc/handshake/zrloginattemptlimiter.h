#pragma once
// ZrLoginAttemptLimiter: the accepting side's brake on password guessing
// across connections. Failed logins are counted per user name over a
// sliding window; once a name reaches the limit, further attempts for it are
// refused without asking the back end until old failures age out of the
// window. A success clears the name's count. Names are counted without
// regard to ASCII case, as the user store looks them up, so "Alice" and
// "alice" share one count.
//
// Only the name a failure was made for is braked: one user's failures, or
// those for names that are no user, never refuse another user's login, also
// when every peer comes from the same address (all of a service's clients
// may share 127.0.0.1). The table holds at most kMaxNames names; beyond it
// the name whose last failure is oldest goes first. Time comes from ZrClock.
//
// Thread safety: every operation may be called from any thread; one lock
// guards the table, and no call is made while it is held.

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "util/zrclock.h"

class ZrLoginAttemptLimiter {
 public:
  static constexpr size_t kMaxFailures = 10;
  static constexpr std::chrono::minutes kWindow{15};
  // Names kept at most; the one whose last failure is oldest goes first
  // beyond it.
  static constexpr size_t kMaxNames = 10000;

  // The process's limiter.
  static ZrLoginAttemptLimiter* instance();

  ZrLoginAttemptLimiter() = default;
  ZrLoginAttemptLimiter(const ZrLoginAttemptLimiter&) = delete;
  ZrLoginAttemptLimiter& operator=(const ZrLoginAttemptLimiter&) = delete;

  // Whether the name has kMaxFailures failures within the window.
  bool isBlocked(const std::wstring& userName);
  void recordFailure(const std::wstring& userName);
  void recordSuccess(const std::wstring& userName);
  void clear();
  // Names with failures in the table (aged or not).
  size_t nameCount();

 private:
  // Recent failures of one name, oldest first, and the name's place in
  // m_order.
  struct Entry {
    std::deque<ZrClock::TimePoint> failures;
    std::list<std::wstring>::iterator order;
  };

  // The table's key of a name: lower-cased in ASCII.
  static std::wstring keyOf(const std::wstring& userName);
  // Drops failures older than the window.
  static void age(Entry& entry, ZrClock::TimePoint now);
  void erase(std::unordered_map<std::wstring, Entry>::iterator it) ZR_REQUIRES(m_lock);

  ZrMutex m_lock;
  std::unordered_map<std::wstring, Entry> m_byName ZR_GUARDED_BY(m_lock);
  // The keys of m_byName, the one with the oldest last failure first.
  std::list<std::wstring> m_order ZR_GUARDED_BY(m_lock);
};
