/*
 * Runs a non-blocking IPv4 TCP connection that sends text to a server under time limits. open
 * resolves the host and tries its addresses in turn through connectTo; sendAll writes, and
 * peerClosed checks whether the other end is still there. Where the socket would block, connectTo
 * and sendAll call waitFor, which polls until the socket is ready or the deadline passes. A failed
 * open or sendAll returns false and leaves its reason in m_lastError.
 */
#include "monitor/zrmonitorconnection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace {

// A wait polls in slices of at most this long and looks at the clock after
// each, so that the deadline of the clock in use decides.
constexpr std::chrono::milliseconds kPollSlice(500);
// Bytes read at once, and reads at most, when dropping what the server sent.
constexpr size_t kDrainChunk = 4096;
constexpr int kMaxDrainReads = 16;

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

// If eventfd fails, m_wakeFd is -1 and waitFor goes by its poll slices alone.
ZrMonitorConnection::ZrMonitorConnection() : m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ZrMonitorConnection::~ZrMonitorConnection() {
  close();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void ZrMonitorConnection::close() {
  if (m_socket >= 0) ::close(m_socket);
  m_socket = -1;
}

void ZrMonitorConnection::fail(const std::string& what, int error) {
  m_lastError = error == 0 ? what : what + ": " + std::strerror(error);
}

bool ZrMonitorConnection::open(const std::string& host, uint16_t port, ZrClock::Duration limit) {
  close();
  ZrClock& clock = ZrClock::current();
  // One deadline covers the lookup and the addresses together, so time spent on the first is
  // missing for the next.
  const ZrClock::TimePoint deadline = clock.now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    m_lastError = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return false;
  }
  const std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (connectTo(address->ai_addr, address->ai_addrlen, clock, deadline)) return true;
  }
  return false;
}

bool ZrMonitorConnection::connectTo(const void* address, unsigned addressLength, ZrClock& clock,
                                    ZrClock::TimePoint deadline) {
  m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (m_socket < 0) {
    fail("socket", errno);
    return false;
  }
  if (::connect(m_socket, static_cast<const sockaddr*>(address), addressLength) != 0) {
    if (errno != EINPROGRESS) {
      fail("connect", errno);
      close();
      return false;
    }
    const Wait waited = waitFor(POLLOUT, clock, deadline);
    int error = 0;
    socklen_t length = sizeof error;
    // Writable only means that the attempt is over; a refused connection gets here too, and
    // SO_ERROR tells the two apart.
    if (waited == Wait::kReady && ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (waited != Wait::kReady || error != 0) {
      // For kFailed there is nothing to record, as waitFor has already set the message.
      if (waited == Wait::kTimedOut) fail("connect: no answer within the time limit", 0);
      if (waited == Wait::kReady) fail("connect", error);
      close();
      return false;
    }
  }
  return true;
}

bool ZrMonitorConnection::sendAll(std::string_view bytes, ZrClock::Duration limit) {
  if (m_socket < 0) {
    fail("send: not connected", 0);
    return false;
  }
  ZrClock& clock = ZrClock::current();
  const ZrClock::TimePoint deadline = clock.now() + limit;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE, which by
    // default ends the process. send may take only a part: of 10 bytes with 4 taken, the loop goes
    // on with 6.
    const ssize_t sent = ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      fail("send", errno);
      return false;
    }
    const Wait waited = waitFor(POLLOUT, clock, deadline);
    if (waited == Wait::kTimedOut) {
      fail("send: the server took nothing within the time limit", 0);
      return false;
    }
    if (waited == Wait::kFailed) return false;
  }
  return true;
}

// A close shows up only after the bytes sent before it, so those are read and dropped first, at
// most 16 * 4096 = 65536. A recv of 0 is the close, while EAGAIN means that nothing is waiting on
// an open connection.
bool ZrMonitorConnection::peerClosed() {
  if (m_socket < 0) return true;
  char scratch[kDrainChunk];
  for (int reads = 0; reads < kMaxDrainReads; ++reads) {
    const ssize_t n = ::recv(m_socket, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;  // still talking: alive
}

ZrMonitorConnection::Wait ZrMonitorConnection::waitFor(short events, ZrClock& clock, ZrClock::TimePoint deadline) {
  for (;;) {
    const ZrClock::TimePoint now = clock.now();
    if (now >= deadline) return Wait::kTimedOut;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // 1200 ms left gives slices of about 500, 500 and 200. The lower bound of 1 keeps a remainder
    // under a millisecond, which the cast cuts to 0, from turning the loop into a busy one.
    const int sliceMs = static_cast<int>(std::clamp<int64_t>(left.count(), 1, kPollSlice.count()));
    pollfd fds[2] = {{m_socket, events, 0}, {m_wakeFd, POLLIN, 0}};
    int ready;
    {
      const int wakeFd = m_wakeFd;
      const ZrClock::Alarm alarm(clock, deadline, [wakeFd] {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
      });
      ready = ::poll(fds, m_wakeFd >= 0 ? 2 : 1, sliceMs);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll", errno);
      return Wait::kFailed;
    }
    if (fds[1].revents & POLLIN) {
      // The read resets the eventfd counter; left set, it would wake the later polls at once.
      uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
    }
    // poll also reports POLLERR and POLLHUP unasked, so ready can mean failed; the caller's next
    // socket call finds out.
    if (fds[0].revents != 0) return Wait::kReady;
  }
}
