/*
 * Counts recent login failures per user name and reports a name as blocked once kMaxFailures of
 * them lie within kWindow. recordFailure() adds to the count, recordSuccess() forgets the name,
 * and isBlocked() ages the entry before reading it. m_byName holds the entries and m_order the
 * same names by latest failure, oldest first, so both must change together under m_lock.
 */
#include "handshake/zrloginattemptlimiter.h"

ZrLoginAttemptLimiter* ZrLoginAttemptLimiter::instance() {
  static ZrLoginAttemptLimiter* const limiter = new ZrLoginAttemptLimiter();
  return limiter;
}

// Folds ASCII capitals only: "Bob" and "BOB" share one entry, while letters outside A to Z keep
// their case.
std::wstring ZrLoginAttemptLimiter::keyOf(const std::wstring& userName) {
  std::wstring key = userName;
  for (wchar_t& c : key) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return key;
}

void ZrLoginAttemptLimiter::age(Entry& entry, ZrClock::TimePoint now) {
  while (!entry.failures.empty() && now - entry.failures.front() >= kWindow) entry.failures.pop_front();
}

void ZrLoginAttemptLimiter::erase(std::unordered_map<std::wstring, Entry>::iterator it) {
  // The order node goes first, as its iterator lives in the map entry.
  m_order.erase(it->second.order);
  m_byName.erase(it);
}

bool ZrLoginAttemptLimiter::isBlocked(const std::wstring& userName) {
  const ZrClock::TimePoint now = ZrClock::current().now();
  const std::wstring key = keyOf(userName);
  ZrMutexLock lock(m_lock);
  const auto found = m_byName.find(key);
  if (found == m_byName.end()) return false;
  age(found->second, now);
  if (found->second.failures.empty()) {
    erase(found);
    return false;
  }
  return found->second.failures.size() >= kMaxFailures;
}

void ZrLoginAttemptLimiter::recordFailure(const std::wstring& userName) {
  const ZrClock::TimePoint now = ZrClock::current().now();
  const std::wstring key = keyOf(userName);
  ZrMutexLock lock(m_lock);
  auto found = m_byName.find(key);
  if (found == m_byName.end()) {
    // A full table drops the name whose latest failure is oldest, so it does not grow past
    // kMaxNames.
    if (m_byName.size() >= kMaxNames) erase(m_byName.find(m_order.front()));
    found = m_byName.emplace(key, Entry{{}, m_order.insert(m_order.end(), key)}).first;
  } else {
    // The latest failure: last in the order.
    m_order.splice(m_order.end(), m_order, found->second.order);
  }
  Entry& entry = found->second;
  age(entry, now);
  entry.failures.push_back(now);
  // kMaxFailures entries are enough to decide. Dropping the oldest keeps the newest, so continued
  // failures extend the block.
  if (entry.failures.size() > kMaxFailures) entry.failures.pop_front();
}

void ZrLoginAttemptLimiter::recordSuccess(const std::wstring& userName) {
  const std::wstring key = keyOf(userName);
  ZrMutexLock lock(m_lock);
  const auto found = m_byName.find(key);
  if (found != m_byName.end()) erase(found);
}

void ZrLoginAttemptLimiter::clear() {
  ZrMutexLock lock(m_lock);
  m_byName.clear();
  m_order.clear();
}

size_t ZrLoginAttemptLimiter::nameCount() {
  ZrMutexLock lock(m_lock);
  return m_byName.size();
}
