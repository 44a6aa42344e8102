/*
 * Opens a stream to a remote host by way of an HTTP proxy. It connects to the proxy first, then
 * lets the helper carry out the exchange for the remote host, handing it a way to reconnect. A
 * given timeout becomes one deadline for the connection, the exchange and the reconnects together.
 * Failure is reported as -1, with the cause in errno.
 */
#include "proxy/zrhttpproxyconnector.h"

#include <ace/INET_Addr.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "log/zrlog.h"
#include "proxy/zrhttpproxyhelpert.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace {

std::wstring errorText(int error) {
  const char* text = std::strerror(error);
  return zr::fromNarrow(text) + L" (" + std::to_wstring(error) + L")";
}

// The time left until deadline, never negative.
ACE_Time_Value remaining(const std::optional<ZrClock::TimePoint>& deadline) {
  // The deadline must hold a value here. With 2,500,000 microseconds left the result is 2 s and
  // 500,000 us; once the deadline has passed it is zero.
  const auto left = *deadline - ZrClock::current().now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  ACE_Time_Value value;
  value.set(static_cast<time_t>(micros > 0 ? micros / 1000000 : 0),
            static_cast<suseconds_t>(micros > 0 ? micros % 1000000 : 0));
  return value;
}

}  // namespace

ZrLogger* ZrHTTPProxyConnector::logger() { return ZrHTTPProxyAuthHandler::logger(); }

int ZrHTTPProxyConnector::connect(ACE_SOCK_Stream& stream, const ZrStringInetAddr& remote,
                                  const ACE_Time_Value* timeout, const ACE_Addr& local, int reuseAddr, int flags,
                                  int perms) {
  // Stays empty without a timeout, and the connection attempts then wait without a limit of their
  // own.
  std::optional<ZrClock::TimePoint> deadline;
  if (timeout != nullptr) {
    deadline =
        ZrClock::current().now() + std::chrono::microseconds(timeout->usec()) + std::chrono::seconds(timeout->sec());
  }
  ACE_INET_Addr proxy;
  if (proxy.set(static_cast<u_short>(m_port), zr::toNarrow(m_host).c_str(), 1, AF_INET) != 0) {
    // Saved before logging, which may change errno.
    const int error = errno;
    ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"connect - could not resolve the proxy host " << m_host);
    errno = error != 0 ? error : EHOSTUNREACH;
    return -1;
  }
  auto open = [&]() -> int {
    // Worked out anew at each call, so a reconnect gets only the time that earlier steps left
    // over.
    std::optional<ACE_Time_Value> left;
    if (deadline) left = remaining(deadline);
    return m_socketConnector.connect(stream, proxy, left ? &*left : nullptr, local, reuseAddr, flags, perms);
  };
  if (open() == -1) return -1;

  // The proxy may close the connection after a challenge: a new one answers
  // the same challenge again.
  auto reconnect = [&]() -> int {
    stream.close();
    if (open() == -1) {
      ZR_LOG_LOC(logger(), ZR_LOG_ERROR, L"reconnectStream - could not connect: " << errorText(errno));
      return -1;
    }
    // The new socket does not inherit the old one's mode, so it has to be made nonblocking here.
    return stream.enable(ACE_NONBLOCK);
  };
  ZrHTTPProxyHelperT<ACE_SOCK_Stream> helper(stream, remote.getHost(), remote.getPort(), m_credentials,
                                             m_windowsSetting, reconnect);
  if (helper.run(deadline) == -1) {
    // Closing the stream may overwrite errno, so the helper's error is kept and put back for the
    // caller.
    const int error = errno;
    stream.close();
    errno = error;
    return -1;
  }
  return 0;
}
