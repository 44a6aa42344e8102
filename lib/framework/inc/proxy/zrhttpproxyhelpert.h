#pragma once
// ZrHTTPProxyHelperT: one CONNECT exchange with an HTTP proxy over a
// connected socket stream: sends "CONNECT host:port HTTP/1.1", reads the
// proxy's reply one byte per receive (so nothing beyond a 200 reply's
// header is taken from what becomes the tunnel), answers 401 and 407
// challenges through a ZrHTTPProxyAuthHandler, and reconnects when the
// proxy closes the connection after an authenticated request.
//
// Replies are bounded: a reply header longer than kMaxReplyHeaderBytes, a
// body longer than kMaxReplyBodyBytes and more than kMaxAuthRounds
// authenticated requests end the exchange as a proxy failure. The
// Proxy-Authorization value never reaches a log line.
//
// Results of examine(): kWaitForMore, kSuccess, or a failure (kRedirect,
// kBasicFailed, kNtlmFailed, kProxyFailure) that run() reports as errno
// kErrnoBase + result.
//
// Thread safety: lives for one connect call on the calling thread.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Flag_Manip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/zrlog.h"
#include "proxy/zrhttpproxyauthhandler.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

template <typename Stream>
class ZrHTTPProxyHelperT {
 public:
  // Exchange results.
  static constexpr int kWaitForMore = 1;
  static constexpr int kSuccess = 2;
  static constexpr int kRedirect = 3;
  static constexpr int kBasicFailed = 4;
  static constexpr int kNtlmFailed = 5;
  static constexpr int kProxyFailure = 6;
  // errno of a failed exchange: kErrnoBase + result.
  static constexpr int kErrnoBase = 20000;

  static constexpr int kStatusOk = 200;
  static constexpr int kStatusRedirect = 302;
  static constexpr int kStatusUnauthorized = 401;
  static constexpr int kStatusProxyAuthRequired = 407;

  // Bounds on what a proxy may make the exchange read or send.
  static constexpr size_t kMaxReplyHeaderBytes = 16 * 1024;
  static constexpr size_t kMaxReplyBodyBytes = 64 * 1024;
  static constexpr int kMaxAuthRounds = 8;
  // A reply without a blank is judged bad once it is this long.
  static constexpr size_t kMinStatusLineBytes = 10;

  // Reopens the stream to the proxy (non-blocking); 0 or -1 with errno.
  using Reconnect = std::function<int()>;

  ZrHTTPProxyHelperT(Stream& stream, std::wstring targetHost, int targetPort, ZrProxyCredentials credentials,
                     ZrUseWindowsCredentials windowsSetting, Reconnect reconnect)
      : m_stream(stream),
        m_targetHost(std::move(targetHost)),
        m_targetPort(targetPort),
        m_credentials(std::move(credentials)),
        m_windowsSetting(std::move(windowsSetting)),
        m_reconnect(std::move(reconnect)) {}
  ~ZrHTTPProxyHelperT() {
    if (m_wakeFd >= 0) ::close(m_wakeFd);
  }
  ZrHTTPProxyHelperT(const ZrHTTPProxyHelperT&) = delete;
  ZrHTTPProxyHelperT& operator=(const ZrHTTPProxyHelperT&) = delete;

  // Runs the exchange on the connected stream, waiting at most until
  // deadline when one is given (the stream is then non-blocking during the
  // exchange and blocking again after a success). 0 when the tunnel is
  // open; -1 with errno otherwise (the caller closes the stream).
  int run(std::optional<ZrClock::TimePoint> deadline) {
    const bool nonBlocking = deadline.has_value();
    if (nonBlocking && m_stream.enable(ACE_NONBLOCK) == -1) return -1;
    if (!validTarget()) {
      ZR_LOG_LOC(log(), ZR_LOG_ERROR, L"run: refusing a target host with blanks or control characters");
      errno = kErrnoBase + kProxyFailure;
      return -1;
    }
    if (!sendRequest()) return -1;
    bool success = false;
    while (!m_done) {
      if (!waitReadable(deadline)) return -1;
      char byte = 0;
      const ssize_t got = m_stream.recv(&byte, 1);
      if (got < 0 && errno != EWOULDBLOCK && errno != EAGAIN) return -1;
      if (got != 0) {
        if (got > 0) m_buffer.push_back(byte);
        const int result = examine();
        if (result == kSuccess) {
          success = true;
        } else if (result != kWaitForMore) {
          errno = kErrnoBase + result;
          return -1;
        }
      } else if (m_reconnectPending) {
        if (++m_rounds > kMaxAuthRounds) {
          ZR_LOG_LOC(log(), ZR_LOG_ERROR, L"run: the proxy closed the connection after too many requests");
          errno = kErrnoBase + kProxyFailure;
          return -1;
        }
        if (!m_reconnect || (m_reconnect() == -1 && errno != EWOULDBLOCK && errno != EINPROGRESS)) return -1;
        clearBuffer();
        if (!sendRequest()) return -1;
      } else {
        // The proxy closed the connection before a complete reply.
        ZR_LOG(log(), ZR_LOG_INFO, L"run: the proxy closed the connection before replying");
        errno = ECONNRESET;
        return -1;
      }
    }
    if (nonBlocking) {
      const int saved = errno;
      m_stream.disable(ACE_NONBLOCK);
      errno = saved;
    }
    return success ? 0 : -1;
  }

  // Examines the unconsumed reply bytes (handleInput); exposed for tests.
  int examine() {
    ZR_LOG(log(), ZR_LOG_DEBUG3, L"handleInput: buffer: '" << describeReply() << L"', size=" << m_buffer.size());
    const size_t blank = m_buffer.find(' ');
    if (blank == std::string::npos) {
      if (m_buffer.size() < kMinStatusLineBytes) return kWaitForMore;
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 L"handleInput: HTTP proxy returned bad response: '" << zr::fromNarrow(m_buffer) << L"'");
      return kProxyFailure;
    }
    const int status = parseStatus(blank);
    if (m_headerLength == 0) {
      // Bytes arrive one at a time: the blank line can only end the buffer.
      const size_t from = m_buffer.size() < 4 ? 0 : m_buffer.size() - 4;
      const size_t end = m_buffer.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        if (m_buffer.size() > kMaxReplyHeaderBytes) {
          ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                     L"handleInput: HTTP proxy reply header longer than " << kMaxReplyHeaderBytes << L" bytes");
          return kProxyFailure;
        }
        return kWaitForMore;
      }
      m_headerLength = end + 4;
      m_reconnectPending = false;
    }
    const size_t headerLength = m_headerLength;
    switch (status) {
      case kStatusOk:
        ZR_LOG(log(), ZR_LOG_INFO, L"handleInput: HTTP proxy returned 200 (success)");
        m_done = true;
        ZR_LOG(log(), ZR_LOG_DEBUG2, L"handleInput: skipping " << headerLength << L" proxy bytes");
        consume(headerLength);
        return kSuccess;
      case kStatusRedirect:
        m_done = true;
        ZR_LOG(log(), ZR_LOG_INFO, L"handleResponse: HTTP proxy returned 302 (redirect)");
        return kRedirect;
      case kStatusUnauthorized:
      case kStatusProxyAuthRequired: {
        const std::optional<size_t> contentLength = findContentLength(headerLength);
        if (!contentLength) {
          ZR_LOG_LOC(log(), ZR_LOG_ERROR, L"Couldn't find length of proxy server's response");
          return kProxyFailure;
        }
        if (*contentLength > kMaxReplyBodyBytes) {
          ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                     L"Proxy server's response body longer than " << kMaxReplyBodyBytes << L" bytes");
          return kProxyFailure;
        }
        const size_t replyLength = headerLength + *contentLength;
        if (m_buffer.size() < replyLength) {
          ZR_LOG(log(), ZR_LOG_DEBUG3, L"Full proxy server response is not available");
          return kWaitForMore;
        }
        ZR_LOG(log(), ZR_LOG_INFO, L"handleResponse: HTTP proxy returned " << status << L" (auth required)");
        ZR_LOG(log(), ZR_LOG_DEBUG2, L"handleInput: skipping " << replyLength << L" proxy bytes");
        ZR_LOG(log(), ZR_LOG_DEBUG3, L"handleInput: offset before skipping: " << m_consumed);
        ZR_LOG(log(), ZR_LOG_DEBUG3, L"handleInput: bytes available before skipping: " << m_buffer.size());
        const std::vector<std::string> challenges = findChallenges(headerLength);
        consume(replyLength);
        ZR_LOG(log(), ZR_LOG_DEBUG3, L"handleInput: offset after skipping: " << m_consumed);
        return handleChallenge(challenges);
      }
      default:
        m_done = true;
        m_authHandler.reset();
        ZR_LOG(log(), ZR_LOG_INFO, L"handleResponse: HTTP proxy returned " << status << L" (handled as proxy failure)");
        return kProxyFailure;
    }
  }

  // The request as sent, with the value as Proxy-Authorization when given.
  std::string buildRequest(const std::string& authorization) const {
    const std::string host = zr::toNarrow(m_targetHost);
    std::string request = "CONNECT " + host + ":" + std::to_string(m_targetPort) + " HTTP/1.1\r\n";
    request += "Host: " + host + "\r\n";
    if (!authorization.empty()) request += "Proxy-Authorization: " + authorization + "\r\n";
    request += "Proxy-Connection: Keep-Alive\r\n\r\n";
    return request;
  }

  // The unconsumed reply bytes (for tests).
  const std::string& pending() const { return m_buffer; }
  void feed(std::string_view bytes) { m_buffer.append(bytes); }

 private:
  static ZrLogger* log() { return ZrHTTPProxyAuthHandler::logger(); }

  bool validTarget() const {
    if (m_targetHost.empty()) return false;
    for (wchar_t c : m_targetHost) {
      if (c <= L' ' || c == 0x7f) return false;
    }
    return true;
  }

  // The unconsumed reply as log lines show it: challenge tokens (the
  // proxy's nonces) hidden.
  std::wstring describeReply() const {
    std::string shown;
    bool inChallenge = false;
    size_t at = 0;
    while (at < m_buffer.size()) {
      size_t end = m_buffer.find("\r\n", at);
      end = end == std::string::npos ? m_buffer.size() : end + 2;
      const std::string_view line(m_buffer.data() + at, end - at);
      const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
      if (folded && inChallenge) {
        shown += line.ends_with("\r\n") ? " <not shown>\r\n" : " <not shown>";
      } else if (ZrHTTPProxyAuthHandler::beginsWithCaseless(line, "Proxy-Authenticate")) {
        inChallenge = true;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
          shown += line;
        } else {
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
          const bool ended = value.ends_with("\r\n");
          if (ended) value.remove_suffix(2);
          shown += line.substr(0, colon + 1);
          shown += ' ';
          shown += zr::toNarrow(ZrHTTPProxyAuthHandler::describe(value));
          if (ended) shown += "\r\n";
        }
      } else {
        inChallenge = false;
        shown += line;
      }
      at = end;
    }
    return zr::fromNarrow(shown);
  }

  // The request as log lines show it: the authorization value hidden.
  static std::wstring describeRequest(const std::string& request) {
    static constexpr std::string_view kField = "Proxy-Authorization: ";
    std::string shown = request;
    const size_t at = shown.find(kField);
    if (at != std::string::npos) {
      const size_t valueAt = at + kField.size();
      const size_t end = shown.find("\r\n", valueAt);
      shown.replace(valueAt, end - valueAt, "<not shown>");
    }
    return zr::fromNarrow(shown);
  }

  // Sends all of the request, waiting for room a bounded time; what went
  // wrong shows in the reply wait.
  void sendAll(const std::string& request) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(m_stream.get_handle(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
        pollfd fd{m_stream.get_handle(), POLLOUT, 0};
        if (::poll(&fd, 1, kSendWaitMillis) > 0) continue;
      }
      break;
    }
    ZR_LOG(log(), ZR_LOG_DEBUG3, L"Sent " << sent << L" bytes to proxy");
  }

  // Sending the request: the first, or again after a reconnect.
  bool sendRequest() {
    m_authHandler = ZrHTTPProxyAuthHandler::chooseAuthHandler({m_lastChallenge}, m_windowsSetting);
    std::string value;
    if (m_authHandler) {
      m_authHandler->setCredentials(m_credentials);
      if (!m_authHandler->processChallenge(m_lastChallenge, value)) {
        value.clear();
        m_authHandler.reset();
      }
    }
    const std::string request = buildRequest(value);
    ZR_LOG(log(), ZR_LOG_INFO,
           L"Issuing CONNECT command to proxy '" << describeRequest(request) << L"' size=" << request.size());
    sendAll(request);
    return true;
  }

  int handleChallenge(const std::vector<std::string>& challenges) {
    if (!m_authHandler) {
      m_authHandler = ZrHTTPProxyAuthHandler::chooseAuthHandler(challenges, m_windowsSetting);
      if (!m_authHandler) {
        m_done = true;
        return kProxyFailure;
      }
    }
    m_authHandler->setCredentials(m_credentials);
    const std::string* taken = nullptr;
    for (const std::string& challenge : challenges) {
      ZR_LOG(log(), ZR_LOG_DEBUG3, L"Processing challenge: " << ZrHTTPProxyAuthHandler::describe(challenge));
      if (m_authHandler->canHandle(challenge)) {
        taken = &challenge;
        break;
      }
    }
    if (taken == nullptr) {
      ZR_LOG(log(), ZR_LOG_INFO, L"No acceptable authentication challenges found.");
      m_done = true;
      return kProxyFailure;
    }
    std::string value;
    if (!m_authHandler->processChallenge(*taken, value)) {
      ZR_LOG(log(), ZR_LOG_DEBUG3, L"Challenge processing failed.");
      m_done = true;
      if (m_authHandler->hasFailed()) return m_authHandler->isNtlm() ? kNtlmFailed : kBasicFailed;
      return kProxyFailure;
    }
    if (++m_rounds > kMaxAuthRounds) {
      ZR_LOG_LOC(log(), ZR_LOG_ERROR,
                 L"handleChallenge: the proxy asked for more than " << kMaxAuthRounds << L" authentication rounds");
      m_done = true;
      return kProxyFailure;
    }
    const std::string request = buildRequest(value);
    ZR_LOG(log(), ZR_LOG_INFO,
           L"Challenge accepted; issuing CONNECT command to proxy '" << describeRequest(request) << L"' size="
                                                                     << request.size());
    sendAll(request);
    m_reconnectPending = true;
    m_lastChallenge = *taken;
    return kWaitForMore;
  }

  int parseStatus(size_t blank) const {
    size_t i = blank;
    while (i < m_buffer.size() && (m_buffer[i] == ' ' || m_buffer[i] == '\t')) ++i;
    int status = 0;
    for (int digits = 0; i < m_buffer.size() && m_buffer[i] >= '0' && m_buffer[i] <= '9' && digits < 4; ++i, ++digits) {
      status = status * 10 + (m_buffer[i] - '0');
    }
    return status;
  }

  // The header value of the line starting at `at`, continuation lines
  // joined; nullopt for a line without ":" in the header block.
  std::optional<std::string> headerValue(size_t at, size_t headerLength, bool shown = true) const {
    const std::string_view header(m_buffer.data(), headerLength);
    const size_t lineEnd = header.find("\r\n", at);
    const size_t colon = header.find(':', at);
    if (colon == std::string_view::npos || colon > lineEnd) {
      ZR_LOG(log(), ZR_LOG_DEBUG3, L"Malformed header.");
      return std::string();
    }
    size_t i = colon + 1;
    while (i < lineEnd && (header[i] == ' ' || header[i] == '\t')) ++i;
    std::string value(header.substr(i, lineEnd - i));
    size_t next = lineEnd + 2;
    while (next < header.size() && (header[next] == ' ' || header[next] == '\t')) {
      const size_t end = header.find("\r\n", next);
      size_t start = next;
      while (start < end && (header[start] == ' ' || header[start] == '\t')) ++start;
      value += header.substr(start, end - start);
      next = end + 2;
    }
    ZR_LOG(log(), ZR_LOG_DEBUG3,
           L"Header value: " << (shown ? zr::fromNarrow(value) : ZrHTTPProxyAuthHandler::describe(value)));
    return value;
  }

  // Calls visit(line start) for each header line after the status line.
  template <typename Visit>
  void forEachLine(size_t headerLength, Visit visit) const {
    const std::string_view header(m_buffer.data(), headerLength);
    size_t at = header.find("\r\n");
    while (at != std::string_view::npos) {
      at += 2;
      if (at + 2 > header.size()) break;  // the blank line
      if (!visit(at)) break;
      at = header.find("\r\n", at);
    }
  }

  std::optional<size_t> findContentLength(size_t headerLength) const {
    std::optional<size_t> length;
    forEachLine(headerLength, [&](size_t at) {
      if (!ZrHTTPProxyAuthHandler::beginsWithCaseless(std::string_view(m_buffer).substr(at), "Content-Length")) {
        return true;
      }
      const std::string value = headerValue(at, headerLength).value_or(std::string());
      size_t n = 0;
      size_t digits = 0;
      for (char c : value) {
        if (c < '0' || c > '9') break;
        if (n > kMaxReplyBodyBytes) break;  // already too long; stop before overflow
        n = n * 10 + static_cast<size_t>(c - '0');
        ++digits;
      }
      if (digits > 0) length = n;
      return false;
    });
    return length;
  }

  std::vector<std::string> findChallenges(size_t headerLength) const {
    std::vector<std::string> challenges;
    forEachLine(headerLength, [&](size_t at) {
      if (ZrHTTPProxyAuthHandler::beginsWithCaseless(std::string_view(m_buffer).substr(at), "Proxy-Authenticate")) {
        std::string value = headerValue(at, headerLength, false).value_or(std::string());
        ZR_LOG(log(), ZR_LOG_DEBUG2, L"Found challenge: " << ZrHTTPProxyAuthHandler::describe(value));
        challenges.push_back(std::move(value));
      }
      return true;
    });
    return challenges;
  }

  void consume(size_t n) {
    m_buffer.erase(0, n);
    m_consumed += n;
    m_headerLength = 0;
  }
  void clearBuffer() {
    m_buffer.clear();
    m_consumed = 0;
    m_headerLength = 0;
  }

  // Waits until the stream is readable; false on time-out or error. A
  // clock moved by hand wakes the wait through its alarm.
  bool waitReadable(const std::optional<ZrClock::TimePoint>& deadline) {
    ZrClock& clock = ZrClock::current();
    std::optional<ZrClock::Alarm> alarm;
    if (deadline) {
      if (m_wakeFd < 0) m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      alarm.emplace(clock, *deadline, [fd = m_wakeFd] {
        const uint64_t one = 1;
        if (fd >= 0) (void)!::write(fd, &one, sizeof one);
      });
    }
    for (;;) {
      int waitMillis = -1;
      if (deadline) {
        const auto left = *deadline - clock.now();
        if (left <= ZrClock::Duration::zero()) {
          errno = ETIMEDOUT;
          return false;
        }
        waitMillis = static_cast<int>(
            std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), kMaxWaitMillis));
      }
      pollfd fds[2] = {{m_stream.get_handle(), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, waitMillis);
      if (ready < 0 && errno != EINTR) return false;
      if (fds[0].revents != 0) return true;
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        (void)!::read(m_wakeFd, &count, sizeof count);
      }
    }
  }

  static constexpr int kSendWaitMillis = 1000;
  static constexpr int64_t kMaxWaitMillis = 1000;

  Stream& m_stream;
  const std::wstring m_targetHost;
  const int m_targetPort;
  const ZrProxyCredentials m_credentials;
  const ZrUseWindowsCredentials m_windowsSetting;
  Reconnect m_reconnect;

  bool m_done = false;
  bool m_reconnectPending = false;
  std::string m_buffer;  // unconsumed reply bytes
  size_t m_consumed = 0;
  size_t m_headerLength = 0;  // of the reply at the buffer's start, once complete
  int m_rounds = 0;
  int m_wakeFd = -1;  // eventfd the clock's alarm writes to
  std::unique_ptr<ZrHTTPProxyAuthHandler> m_authHandler;
  std::string m_lastChallenge;
};
