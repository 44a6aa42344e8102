/*
 * A loopback TCP server for tests that keeps the bytes of each connection as one string. The
 * constructor binds a port without listening, so clients are refused until listen() starts the
 * thread. That thread polls in rounds; other threads change its flags under the mutex and write to
 * a pipe to break the poll. The condition variable tells waiters of new rounds and new bytes.
 */
#include "monitor/zrtestlinelistener.h"
#include "platform/zrmutex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace zrtest {

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr int kSmallReceiveBuffer = 4096;

}  // namespace

TestLineListener::TestLineListener() {
  m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0 || ::pipe2(m_wakePipe, O_CLOEXEC) != 0) throw std::runtime_error("listener: no socket");
  // Accepted sockets inherit this size, so it is set before listen(). A small buffer makes a
  // sender run out of room sooner.
  const int size = kSmallReceiveBuffer;
  ::setsockopt(m_listenFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address has port 0, so the system picks a free one and getsockname reads it back.
  if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("listener: cannot bind 127.0.0.1");
  }
  m_port = ntohs(address.sin_port);
}

TestLineListener::~TestLineListener() {
  {
    ZrMutexLock guard(m_mutex);
    m_stop = true;
  }
  wake();
  // The thread polls these descriptors, so it must end before they are closed.
  if (m_thread.joinable()) m_thread.join();
  for (int fd : m_connections) {
    if (fd >= 0) ::close(fd);
  }
  ::close(m_listenFd);
  ::close(m_wakePipe[0]);
  ::close(m_wakePipe[1]);
}

// Call at most once: assigning over a running thread would end the process.
void TestLineListener::listen() {
  if (::listen(m_listenFd, SOMAXCONN) != 0) throw std::runtime_error("listener: cannot listen");
  m_thread = std::thread([this] { run(); });
}

void TestLineListener::wake() {
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &byte, 1);
}

void TestLineListener::setReading(bool reading) {
  ZrMutexLock lock(m_mutex);
  m_reading = reading;
  if (!m_thread.joinable()) return;
  // Rounds are counted under the same mutex: with 5 seen, round 6 has read the new flag.
  const uint64_t seen = m_rounds;
  wake();
  // The next round starts after the change and follows it.
  m_changed.wait_for(lock.unique(), kWaitLimit, [&] { return m_rounds > seen; });
}

bool TestLineListener::waitFor(const std::function<bool(const std::vector<std::string>&)>& test) {
  ZrMutexLock lock(m_mutex);
  return m_changed.wait_for(lock.unique(), kWaitLimit, [&] { return test(m_received); });
}

std::vector<std::string> TestLineListener::received() {
  ZrMutexLock guard(m_mutex);
  return m_received;
}

void TestLineListener::run() {
  for (;;) {
    std::vector<pollfd> fds{{m_wakePipe[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
    std::vector<size_t> indexOf;
    {
      ZrMutexLock guard(m_mutex);
      if (m_stop) return;
      ++m_rounds;
      m_changed.notify_all();
      if (m_reading) {
        for (size_t i = 0; i < m_connections.size(); ++i) {
          // A closed connection keeps its slot as -1, so indices still match m_received.
          if (m_connections[i] < 0) continue;
          fds.push_back({m_connections[i], POLLIN, 0});
          indexOf.push_back(i);
        }
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      [[maybe_unused]] const ssize_t n = ::read(m_wakePipe[0], drain, sizeof drain);
    }
    ZrMutexLock guard(m_mutex);
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        m_connections.push_back(fd);
        m_received.emplace_back();
      }
    }
    for (size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      // Slots 0 and 1 are the pipe and the listening socket, so slot 2 maps to indexOf[0].
      const size_t i = indexOf[k - 2];
      char buffer[65536];
      const ssize_t n = ::read(m_connections[i], buffer, sizeof buffer);
      if (n > 0) {
        m_received[i].append(buffer, static_cast<size_t>(n));
      } else {
        ::close(m_connections[i]);
        m_connections[i] = -1;
      }
    }
    m_changed.notify_all();
  }
}

}  // namespace zrtest
