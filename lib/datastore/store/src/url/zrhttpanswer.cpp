/*
 * Builds up the picture of one HTTP answer from its header lines and a running count of body
 * bytes. Each status line starts the answer afresh, so a final answer replaces the interim 1xx one
 * before it, and a blank line closes the headers once the status is final. A consistent
 * Content-Range on a 206 answer then fixes how many body bytes are admitted and when the body
 * counts as complete.
 */
#include "url/zrhttpanswer.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <string_view>

namespace {

constexpr std::string_view kStatusPrefix = "HTTP/";
constexpr std::string_view kRangeUnit = "bytes ";
constexpr size_t kStatusDigits = 3;
constexpr int kLowestStatus = 100;
constexpr int kLowestFinalStatus = 200;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isStatusDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A whole non-negative decimal number, or -1.
int64_t parseCount(std::string_view text) {
  // from_chars stops at the first character that is no digit, so "12x" fails the end check; a
  // number too large for int64_t fails through ec, and a minus sign through value < 0.
  int64_t value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value;
}

// "<version> <code>[...]" after "HTTP/": the three-digit code, or -1. Like
// libcurl, text right after the code that is not a digit is the reason.
int parseStatus(std::string_view rest) {
  // "1.1 200 OK" has its space at 3, and the digits after it give 2, 20, 200.
  const size_t space = rest.find(' ');
  if (space == 0 || space == std::string_view::npos) return -1;
  rest.remove_prefix(space);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < kStatusDigits) return -1;
  int code = 0;
  for (size_t i = 0; i < kStatusDigits; ++i) {
    if (!isStatusDigit(rest[i])) return -1;
    code = code * 10 + (rest[i] - '0');
  }
  if (rest.size() > kStatusDigits && isStatusDigit(rest[kStatusDigits])) return -1;
  return code >= kLowestStatus ? code : -1;
}

}  // namespace

void ZrHttpAnswer::addHeaderLine(std::string_view line) {
  line = trim(line);
  if (line.starts_with(kStatusPrefix)) {
    startAnswer(line);
    return;
  }
  if (m_headersComplete) return;
  if (line.empty()) {
    // After a 1xx status this stays false, so the lines of the final answer are still taken in.
    m_headersComplete = m_status >= kLowestFinalStatus;
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  addField(line.substr(0, colon), trim(line.substr(colon + 1)));
}

void ZrHttpAnswer::startAnswer(std::string_view statusLine) {
  reset();
  m_status = parseStatus(statusLine.substr(kStatusPrefix.size()));
}

void ZrHttpAnswer::addField(std::string_view name, std::string_view value) {
  if (equalsIgnoringCase(name, "Content-Length")) {
    m_contentLength = parseCount(value);
  } else if (equalsIgnoringCase(name, "Content-Range")) {
    // Cleared first, so a malformed field leaves no range instead of an earlier one.
    m_rangeFirst = m_rangeLast = m_rangeTotal = -1;
    if (!value.starts_with(kRangeUnit)) return;
    const std::string_view range = value.substr(kRangeUnit.size());
    const size_t dash = range.find('-');
    const size_t slash = range.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return;
    const int64_t first = parseCount(range.substr(0, dash));
    const int64_t last = parseCount(range.substr(dash + 1, slash - dash - 1));
    const int64_t total = parseCount(range.substr(slash + 1));
    // "bytes 100-199/200" passes; an unknown total, "*", parses as -1 and is refused here.
    if (first < 0 || last < first || total <= last) return;
    m_rangeFirst = first;
    m_rangeLast = last;
    m_rangeTotal = total;
  } else if (equalsIgnoringCase(name, kStoredSizeHeader)) {
    m_storedSize = parseCount(value);
  }
}

bool ZrHttpAnswer::rangeCoversRestFrom(int64_t offset) const {
  return hasRange() && m_rangeFirst == offset && m_rangeLast == m_rangeTotal - 1;
}

int64_t ZrHttpAnswer::expectedBodyBytes() const {
  // -1 means that no length is enforced; first 100 and last 199 give 100 bytes.
  if (m_status != kPartialContent || !hasRange()) return -1;
  return m_rangeLast - m_rangeFirst + 1;
}

bool ZrHttpAnswer::addBodyBytes(int64_t count) {
  // Comparing with what is left avoids overflow in the sum. A refused count changes nothing.
  if (count < 0 || count > std::numeric_limits<int64_t>::max() - m_bodyBytes) return false;
  const int64_t expected = expectedBodyBytes();
  if (expected >= 0 && count > expected - m_bodyBytes) return false;
  m_bodyBytes += count;
  return true;
}

bool ZrHttpAnswer::bodyComplete() const {
  const int64_t expected = expectedBodyBytes();
  return expected < 0 || m_bodyBytes == expected;
}
