/*
 * Turns the text of an HTTP head into views and numbers, builds response heads, and moves bytes
 * over plain and TLS streams. Receives append to a string the caller owns; readRequestLine and
 * HeaderFields then cut views out of a head without copying, so that text must outlive them and
 * stay unchanged. Both stream types go through the same two templates, which the public overloads
 * merely select. The only state kept between calls is the position and the malformed flag inside a
 * HeaderFields.
 */
#include "zrservicehttp.h"

#include <ace/SOCK_Stream.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <algorithm>

#include "transport/zrsocketsupport.h"
#include "util/zrclock.h"

namespace {
namespace servicehttp {

constexpr int kOk = 200;
constexpr int kCreated = 201;
constexpr int kBadRequest = 400;
constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kMethodNotAllowed = 405;
constexpr int kPayloadTooLarge = 413;
constexpr int kUnavailable = 503;
constexpr int kDecimalBase = 10;

template <class Stream>
bool sendAllOn(Stream& stream, std::string_view bytes, std::chrono::seconds limit) {
  ZrSocketSupport::SigPipeBlock noSigPipe;
  ACE_Time_Value wait(static_cast<time_t>(limit.count()));
  size_t sent = 0;
  // A timeout or error gives a count other than the full size, so a partly sent response also
  // reports false.
  if (stream.send_n(bytes.data(), bytes.size(), &wait, &sent) != static_cast<ssize_t>(bytes.size())) return false;
  noSigPipe.allWritten();
  return true;
}

template <class Stream>
bool receiveOn(Stream& stream, std::string& into, size_t pieceBytes, std::chrono::duration<double> wait) {
  ACE_Time_Value limit;
  limit.set(wait.count());
  const size_t had = into.size();
  // Growing the string may move it, so views taken into it earlier are invalid after a receive.
  into.resize(had + pieceBytes);
  const ssize_t got = stream.recv(into.data() + had, pieceBytes, &limit);
  // Cuts the unused room off again: with 100 bytes held, a piece of 4096 and 20 received, the size
  // ends at 120. On a timeout, error or end of stream it returns to 100.
  into.resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
  return got > 0;
}

}  // namespace servicehttp
}  // namespace

namespace shttp = servicehttp;

const char* ZrServiceHttp::reasonPhrase(int status) {
  switch (status) {
    case shttp::kOk:
      return "OK";
    case shttp::kCreated:
      return "Created";
    case shttp::kBadRequest:
      return "Bad Request";
    case shttp::kUnauthorized:
      return "Unauthorized";
    case shttp::kForbidden:
      return "Forbidden";
    case shttp::kNotFound:
      return "Not Found";
    case shttp::kMethodNotAllowed:
      return "Method Not Allowed";
    case shttp::kPayloadTooLarge:
      return "Payload Too Large";
    case shttp::kUnavailable:
      return "Service Unavailable";
    // 500 lands here as well; an unlisted status keeps its own number in the head and only borrows
    // this phrase.
    default:
      return "Internal Server Error";
  }
}

std::string ZrServiceHttp::responseHead(int status, uint64_t contentLength, Connection connection,
                                        std::string_view contentType) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  if (!contentType.empty()) head.append("Content-Type: ").append(contentType).append(kLineEnd);
  head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  if (connection == Connection::kClose) head += "Connection: close\r\n";
  // Follows the line end of the last field, and the two together form kHeadEnd.
  head += kLineEnd;
  return head;
}

char ZrServiceHttp::lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ZrServiceHttp::sameCaseless(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string_view ZrServiceHttp::trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool ZrServiceHttp::readUnsigned(std::string_view text, size_t maxDigits, uint64_t max, uint64_t& out) {
  // Leading zeros count as digits: "0042" fails with maxDigits 3. Up to 19 digits cannot overflow
  // the 64-bit value, so maxDigits must not exceed that for the check against max to hold.
  if (text.empty() || text.size() > maxDigits) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * shttp::kDecimalBase + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return false;
  out = value;
  return true;
}

bool ZrServiceHttp::readRequestLine(std::string_view head, RequestLine& out) {
  const std::string_view line = head.substr(0, head.find(kLineEnd));
  const size_t firstBlank = line.find(' ');
  const size_t lastBlank = line.rfind(' ');
  // No blank gives npos, and a single blank makes both positions equal. Two adjacent blanks pass,
  // with an empty target.
  if (firstBlank == std::string_view::npos || lastBlank == firstBlank) return false;
  out.method = line.substr(0, firstBlank);
  // Blanks inside the target stay in it: "GET /a b HTTP/1.1" gives "/a b".
  out.target = line.substr(firstBlank + 1, lastBlank - firstBlank - 1);
  out.version = line.substr(lastBlank + 1);
  return true;
}

ZrServiceHttp::HeaderFields::HeaderFields(std::string_view head) {
  const size_t lineEnd = head.find(kLineEnd);
  // A head without any line end leaves nothing to read, so next reports the end at once and not a
  // malformed head.
  if (lineEnd != std::string_view::npos) m_rest = head.substr(lineEnd + kLineEnd.size());
}

bool ZrServiceHttp::HeaderFields::next(std::string_view& name, std::string_view& value) {
  if (m_malformed || m_rest.empty()) return false;
  const size_t end = m_rest.find(kLineEnd);
  const std::string_view line = m_rest.substr(0, end);
  m_rest = end == std::string_view::npos ? std::string_view() : m_rest.substr(end + kLineEnd.size());
  if (line.empty()) {
    // Drops whatever follows the blank line, so a further call cannot read body bytes as fields.
    m_rest = {};
    return false;
  }
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) {
    // The flag stays set, so later calls stop here too; a caller tells this from a normal end by
    // asking malformed().
    m_malformed = true;
    return false;
  }
  // Splits at the first colon, so "Host: a:80" gives "a:80" as the value. The name is not trimmed:
  // a blank before the colon stays part of it.
  name = line.substr(0, colon);
  value = trim(line.substr(colon + 1));
  return true;
}

bool ZrServiceHttp::sendAll(ACE_SOCK_Stream& stream, std::string_view bytes, std::chrono::seconds limit) {
  return shttp::sendAllOn(stream, bytes, limit);
}

bool ZrServiceHttp::sendAll(ACE_SSL_SOCK_Stream& stream, std::string_view bytes, std::chrono::seconds limit) {
  return shttp::sendAllOn(stream, bytes, limit);
}

bool ZrServiceHttp::receive(ACE_SOCK_Stream& stream, std::string& into, size_t pieceBytes,
                            std::chrono::duration<double> wait) {
  return shttp::receiveOn(stream, into, pieceBytes, wait);
}

bool ZrServiceHttp::receiveBefore(ACE_SSL_SOCK_Stream& stream, std::string& into, size_t pieceBytes,
                                  ZrClock::TimePoint deadline) {
  const ZrClock::Duration left = deadline - ZrClock::current().now();
  // Returns before the stream is touched, leaving the caller's string as it was.
  if (left <= ZrClock::Duration::zero()) return false;
  return shttp::receiveOn(stream, into, pieceBytes, std::chrono::duration_cast<std::chrono::duration<double>>(left));
}
