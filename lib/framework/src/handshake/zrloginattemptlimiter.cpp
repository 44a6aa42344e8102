#include "handshake/zrloginattemptlimiter.h"

ZrLoginAttemptLimiter* ZrLoginAttemptLimiter::instance() {
  static ZrLoginAttemptLimiter* const limiter = new ZrLoginAttemptLimiter();
  return limiter;
}

void ZrLoginAttemptLimiter::age(Failures& failures, ZrClock::TimePoint now) {
  while (!failures.empty() && now - failures.front() >= kWindow) failures.pop_front();
}

void ZrLoginAttemptLimiter::add(std::unordered_map<std::wstring, Failures>& table, const std::wstring& key,
                                ZrClock::TimePoint now) {
  if (table.size() >= kMaxKeys && table.count(key) == 0) {
    // Make room: forget keys whose failures have all aged out, else the
    // one whose last failure is oldest.
    auto oldest = table.end();
    for (auto it = table.begin(); it != table.end();) {
      age(it->second, now);
      if (it->second.empty()) {
        it = table.erase(it);
        continue;
      }
      if (oldest == table.end() || it->second.back() < oldest->second.back()) oldest = it;
      ++it;
    }
    if (table.size() >= kMaxKeys && oldest != table.end()) table.erase(oldest);
  }
  Failures& failures = table[key];
  age(failures, now);
  failures.push_back(now);
  if (failures.size() > kMaxFailures) failures.pop_front();
}

bool ZrLoginAttemptLimiter::reached(std::unordered_map<std::wstring, Failures>& table, const std::wstring& key,
                                    ZrClock::TimePoint now) {
  auto found = table.find(key);
  if (found == table.end()) return false;
  age(found->second, now);
  return found->second.size() >= kMaxFailures;
}

bool ZrLoginAttemptLimiter::isBlocked(const std::wstring& userName, const std::wstring& address) {
  const ZrClock::TimePoint now = ZrClock::current().now();
  std::lock_guard<std::mutex> lock(m_lock);
  return reached(m_byUser, userName, now) || reached(m_byAddress, address, now);
}

void ZrLoginAttemptLimiter::recordFailure(const std::wstring& userName, const std::wstring& address) {
  const ZrClock::TimePoint now = ZrClock::current().now();
  std::lock_guard<std::mutex> lock(m_lock);
  add(m_byUser, userName, now);
  add(m_byAddress, address, now);
}

void ZrLoginAttemptLimiter::recordSuccess(const std::wstring& userName) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_byUser.erase(userName);
}

void ZrLoginAttemptLimiter::clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_byUser.clear();
  m_byAddress.clear();
}
