// Reachability tests against sockets on 127.0.0.1, on a reactor of the
// test's own: a listening port is reached (once, with nothing sent), a port
// with nothing listening and a listener whose accept queue is full (the
// connect stays pending, so the limit or a cancel ends it) are not; tests
// that end at once are logged. Every socket test hands the handler its
// listener to own, so the listener's destruction shows the handler is gone
// and no second report can follow.

#include "transport/zrtestconnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Connector.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Connector.h>
#include <ace/TP_Reactor.h>
#include <ace/Thread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrthreadedsuite.h"
#include "transport/zrnetworkstatusfunctor.h"

namespace zrtestconnection_test {
namespace {

using Ownership = ZrTestConnection::ListenerOwnership;

// Bound on every wait; reached only on a fault.
constexpr auto kWait = std::chrono::seconds(10);
constexpr int kWaitMs = 10000;
// A limit the reachable and refused tests never come near.
constexpr int32_t kLongLimitSeconds = 10;
constexpr int32_t kNoLimit = -1;
constexpr char kLoopback[] = "127.0.0.1";
const std::wstring kFailedLine = L"Failed to establish test connection.";

// What a listener was told, and whether it was destroyed.
class Heard {
 public:
  void add(bool reached) {
    ZrMutexLock guard(m_lock);
    m_reports.push_back(reached);
    m_changed.notify_all();
  }
  void destroyed() {
    ZrMutexLock guard(m_lock);
    m_destroyed = true;
    m_changed.notify_all();
  }
  // True once the listener is destroyed (bounded wait).
  bool waitDestroyed() {
    ZrMutexLock lock(m_lock);
    return m_changed.wait_for(lock.unique(), kWait, [this] { return m_destroyed; });
  }
  std::vector<bool> reports() {
    ZrMutexLock guard(m_lock);
    return m_reports;
  }
  bool isDestroyed() {
    ZrMutexLock guard(m_lock);
    return m_destroyed;
  }

 private:
  ZrMutex m_lock;
  std::condition_variable m_changed;
  std::vector<bool> m_reports;
  bool m_destroyed = false;
};

class RecordingListener : public ZrNetworkStatusFunctor {
 public:
  explicit RecordingListener(Heard& heard, bool deleteSelf = false) : m_heard(heard), m_deleteSelf(deleteSelf) {}
  ~RecordingListener() override { m_heard.destroyed(); }
  void operator()(bool reached) override {
    m_heard.add(reached);
    if (m_deleteSelf) delete this;
  }

 private:
  Heard& m_heard;
  const bool m_deleteSelf;
};

// A socket descriptor closed at the end of the scope.
class Socket {
 public:
  Socket() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {}
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binds the socket to a free port of 127.0.0.1 and returns the port (0 on
// failure).
uint16_t bindLoopback(const Socket& socket) {
  sockaddr_in address = loopbackAddress(0);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  socklen_t length = sizeof address;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

bool waitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, kWaitMs) == 1;
}

class ZrTestConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m_connector.open(m_loop.get(), ACE_NONBLOCK), 0); }

  // Starts a test of 127.0.0.1:port whose listener the handler owns.
  void startTest(uint16_t port, int32_t timeoutSeconds) {
    ZrTestConnection::start(m_connector, new RecordingListener(m_heard), Ownership::kOwned, timeoutSeconds, kLoopback,
                            port);
  }

  // A listener on 127.0.0.1 whose accept queue is full: one connection
  // waits in it unaccepted, so the kernel drops the next connect's SYN and
  // that connect stays pending.
  uint16_t listenWithFullQueue() {
    const uint16_t port = bindLoopback(m_listening);
    EXPECT_NE(port, 0);
    EXPECT_EQ(::listen(m_listening.fd(), 0), 0);
    const sockaddr_in address = loopbackAddress(port);
    EXPECT_EQ(::connect(m_filler.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Readable once the filler sits in the accept queue.
    EXPECT_TRUE(waitReadable(m_listening.fd()));
    return port;
  }

  Heard m_heard;
  Socket m_listening;
  Socket m_filler;
  zrtest::ReactorThread m_loop;
  // Declared after the reactor: it is closed (cancelling what is pending)
  // while the reactor still runs.
  ZrTestConnection::Connector m_connector{nullptr, 0};
};

ZR_THREADED_SUITE(ZrTestConnectionTest);

TEST_F(ZrTestConnectionTest, ReachablePortReportsTrueOnceAndClosesWithoutSendingAnything) {
  const uint16_t port = bindLoopback(m_listening);
  ASSERT_NE(port, 0);
  ASSERT_EQ(::listen(m_listening.fd(), 1), 0);
  zrtest::LogCapture capture(zrGetLogger(L"framework.connection.manager"), ZR_LOG_INFO);

  startTest(port, kLongLimitSeconds);

  ASSERT_TRUE(m_heard.waitDestroyed());
  EXPECT_EQ(m_heard.reports(), std::vector<bool>{true});
  EXPECT_TRUE(capture.messages().empty());
  // The peer saw one connection that ended without a byte.
  ASSERT_TRUE(waitReadable(m_listening.fd()));
  Socket accepted(::accept(m_listening.fd(), nullptr, nullptr));
  ASSERT_GE(accepted.fd(), 0);
  ASSERT_TRUE(waitReadable(accepted.fd()));
  char byte = 0;
  EXPECT_EQ(::recv(accepted.fd(), &byte, 1, 0), 0);
}

TEST_F(ZrTestConnectionTest, PortWithNothingListeningReportsFalseOnce) {
  // Bound but not listening: the port stays ours and refuses connections.
  const uint16_t port = bindLoopback(m_listening);
  ASSERT_NE(port, 0);

  startTest(port, kLongLimitSeconds);

  ASSERT_TRUE(m_heard.waitDestroyed());
  EXPECT_EQ(m_heard.reports(), std::vector<bool>{false});
}

TEST_F(ZrTestConnectionTest, ConnectThatOutlastsTheLimitReportsFalseOnce) {
  const uint16_t port = listenWithFullQueue();
  zrtest::LogCapture capture(zrGetLogger(L"framework.connection.manager"), ZR_LOG_INFO);

  // A limit of 0 seconds expires on the reactor's next turn; the connect
  // cannot have completed by then.
  startTest(port, 0);

  ASSERT_TRUE(m_heard.waitDestroyed());
  EXPECT_EQ(m_heard.reports(), std::vector<bool>{false});
  // It was pending, not a failure at once.
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(ZrTestConnectionTest, ClosingTheConnectorCancelsAPendingTestWhichReportsFalseOnce) {
  const uint16_t port = listenWithFullQueue();

  startTest(port, kNoLimit);
  // Without a limit the connect stays pending: nothing can have completed it.
  EXPECT_TRUE(m_heard.reports().empty());
  EXPECT_FALSE(m_heard.isDestroyed());

  ASSERT_EQ(m_connector.close(), 0);

  ASSERT_TRUE(m_heard.waitDestroyed());
  EXPECT_EQ(m_heard.reports(), std::vector<bool>{false});
}

TEST_F(ZrTestConnectionTest, TestsThatCannotStartReportFalseAtOnceAndAreLogged) {
  ZrTestConnection::Connector withoutReactor(nullptr, 0);
  const uint16_t port = bindLoopback(m_listening);
  ASSERT_NE(port, 0);
  ASSERT_EQ(::listen(m_listening.fd(), 1), 0);
  struct Case {
    const char* name;
    ZrTestConnection::Connector* connector;
    std::string host;
  };
  // The empty name fails in the resolver without a query; a test of a name
  // that does not resolve must not go on to connect to whatever address
  // is left.
  const Case cases[] = {
      {"unresolvable host", &m_connector, ""},
      {"connector without reactor", &withoutReactor, kLoopback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Heard heard;
    zrtest::LogCapture capture(zrGetLogger(L"framework.connection.manager"), ZR_LOG_INFO);

    ZrTestConnection::start(*c.connector, new RecordingListener(heard), Ownership::kOwned, kLongLimitSeconds, c.host,
                            port);

    // Already over when start returns.
    EXPECT_TRUE(heard.isDestroyed());
    EXPECT_EQ(heard.reports(), std::vector<bool>{false});
    EXPECT_EQ(capture.messages(), std::vector<std::wstring>{kFailedLine});
  }
}

ZR_THREADED_SUITE(ZrTestConnectionHandlerTest);

TEST(ZrTestConnectionHandlerTest, ReportsOnceAndDestroysOnlyAnOwnedListener) {
  struct Case {
    const char* name;
    Ownership ownership;
    bool listenerDeletesItself;
    bool opened;  // the connect completed before the close
    std::vector<bool> reports;
    bool destroyedByHandler;
  };
  const Case cases[] = {
      {"owned, connect failed", Ownership::kOwned, false, false, {false}, true},
      {"owned, connect completed", Ownership::kOwned, false, true, {true}, true},
      {"borrowed, connect failed", Ownership::kBorrowed, false, false, {false}, false},
      {"borrowed, connect completed", Ownership::kBorrowed, false, true, {true}, false},
      // Nothing of a borrowed listener is touched after the call.
      {"borrowed, listener deletes itself", Ownership::kBorrowed, true, true, {true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Heard heard;
    auto* listener = new RecordingListener(heard, c.listenerDeletesItself);
    // Made with new, as start makes it: the close deletes the handler.
    auto* handler = new ZrTestConnection(listener, c.ownership);
    EXPECT_FALSE(handler->hasReported());
    if (c.opened) {
      EXPECT_EQ(handler->open(nullptr), -1);
      EXPECT_TRUE(handler->hasReported());
    }
    handler->close();

    EXPECT_EQ(heard.reports(), c.reports);
    EXPECT_EQ(heard.isDestroyed(), c.destroyedByHandler || c.listenerDeletesItself);
    if (!c.destroyedByHandler && !c.listenerDeletesItself) delete listener;
  }
}

}  // namespace
}  // namespace zrtestconnection_test
