#pragma once
// LoopbackTarget: a server on a free port of 127.0.0.1 for the tests of
// outgoing connections. It accepts one connection at a time on a thread of
// its own, bounds each receive by kTargetWaitMillis, hands the socket to the
// serve function and closes it after. SIGPIPE is blocked on that thread:
// TLS writes cannot pass MSG_NOSIGNAL, and a client gone before the
// server's last write must not end the test process.
//
// Thread safety: serve runs on the target's thread; construct and destroy
// from the test's thread. The destructor stops the thread (after the
// connection being served, if any, ends), so whatever serve uses must be
// declared before the target in the class that holds it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace zrtest {

// Bound on the target's waits (for a connection, for a client's bytes);
// reached only on a fault.
constexpr int kTargetWaitMillis = 10000;

class LoopbackTarget {
 public:
  using Serve = std::function<void(int fd)>;

  explicit LoopbackTarget(Serve serve) : m_serve(std::move(serve)) {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(m_listen, kBacklog), 0);
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    EXPECT_EQ(pipe(m_wake), 0);
    m_thread = std::thread([this] { run(); });
  }
  ~LoopbackTarget() {
    (void)!write(m_wake[1], "x", 1);
    if (m_thread.joinable()) m_thread.join();
    close(m_listen);
    close(m_wake[0]);
    close(m_wake[1]);
  }
  LoopbackTarget(const LoopbackTarget&) = delete;
  LoopbackTarget& operator=(const LoopbackTarget&) = delete;

  uint16_t port() const { return m_port; }

 private:
  static constexpr int kBacklog = 4;

  void run() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (poll(fds, 2, kTargetWaitMillis) <= 0 || fds[1].revents != 0) return;
      const int fd = accept(m_listen, nullptr, nullptr);
      if (fd < 0) return;
      timeval bound{kTargetWaitMillis / 1000, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      m_serve(fd);
      close(fd);
    }
  }

  const Serve m_serve;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_port = 0;
  std::thread m_thread;
};

}  // namespace zrtest
