// The metrics port: real connections on 127.0.0.1 to a manager that runs on
// a test reactor thread, and the reading of its configuration.

#include "diagnostics/zrmetricconnectionmanager.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "diagnostics/zrmetriceventaggregator.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "metric/zrcountermetric.h"
#include "metric/zrgaugemetric.h"
#include "metric/zrmetricprovider.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace zrmetricconnectionmanager_test {
namespace {

// Bounds the connect and each single receive in readDump, so a server that never closes makes a
// test fail instead of hang.
constexpr int kReadLimitSeconds = 10;

// A provider of a fixed set of metrics, registered for its lifetime.
class FixedProvider : public ZrMetricProvider {
 public:
  // Leaves in this destructor's body, while m_metrics still exists and getMetrics still resolves
  // to this class. By the time the base destructor runs, both are gone.
  ~FixedProvider() override { leaveManager(); }
  // The pointers are borrowed: m_metrics keeps ownership, so they are good only while the provider
  // lives. The order is that of the add calls, which the dump test relies on.
  std::vector<ZrMetric*> getMetrics() override {
    std::vector<ZrMetric*> metrics;
    for (const auto& metric : m_metrics) metrics.push_back(metric.get());
    return metrics;
  }
  ZrCounterMetric* addCounter(const std::wstring& path, int64_t value) {
    auto counter = std::make_unique<ZrCounterMetric>(path);
    counter->incr(value);
    // Taken before the move, which leaves counter null. The pointer stays valid when the vector
    // grows, because only the owning pointers move, not the metrics.
    ZrCounterMetric* added = counter.get();
    m_metrics.push_back(std::move(counter));
    return added;
  }
  void addGauge(const std::wstring& path, int64_t value) {
    auto gauge = std::make_unique<ZrGaugeMetric>(path);
    gauge->set(value);
    m_metrics.push_back(std::move(gauge));
  }

 private:
  std::vector<std::unique_ptr<ZrMetric>> m_metrics;
};

// A port nothing listens on right now.
int32_t freePort() {
  // Binding to port 0 lets the system choose a port; the number is read back from the socket,
  // which is then closed so that a manager can bind to it.
  ACE_SOCK_Acceptor probe(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"));
  ACE_INET_Addr bound;
  probe.get_local_addr(bound);
  const int32_t port = bound.get_port_number();
  probe.close();
  return port;
}

// Connects to the port without sending anything and reads until the server
// closes; the bytes read, and whether the close came within the limit.
struct Dump {
  std::string text;
  bool closedByServer = false;

  // Only text ended by a newline counts as a line: "a=1\nb=2" gives just "a=1", so a dump cut off
  // in the middle does not yield a partial value.
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
      lines.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    return lines;
  }
  // The value of the first line of the path, or "" when there is none.
  std::string valueOf(const std::string& path) const {
    for (const std::string& line : lines()) {
      // The match must start the line and include the equals sign, so asking for "/auth/success"
      // does not pick up "/auth/success/sync=2".
      if (line.rfind(path + "=", 0) == 0) return line.substr(path.size() + 1);
    }
    return {};
  }
};

Dump readDump(int32_t port) {
  Dump dump;
  ACE_SOCK_Stream stream;
  ACE_SOCK_Connector connector;
  const ACE_Time_Value limit(kReadLimitSeconds);
  // A failed connect returns an empty dump with closedByServer false, the same flag as a timeout.
  // Tests therefore assert the flag before they look at values.
  if (connector.connect(stream, ACE_INET_Addr(static_cast<u_short>(port), "127.0.0.1"), &limit) != 0) return dump;
  char buffer[4096];
  for (;;) {
    // Zero is the peer's orderly close. A negative result is an error or the time limit; the bytes
    // read so far are kept, but the flag stays false.
    const ssize_t n = stream.recv(buffer, sizeof buffer, &limit);
    if (n == 0) {
      dump.closedByServer = true;
      break;
    }
    if (n < 0) break;
    dump.text.append(buffer, static_cast<size_t>(n));
  }
  stream.close();
  return dump;
}

// Managers are locals of the tests, so they are destroyed before the fixture's reactor thread and
// before the counter that their failure callback writes to. The counter is atomic because that
// callback may run on another thread than the test's checks.
class ZrMetricConnectionManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ZrMetricConnectionManager> makeManager() {
    ZrMetricConnectionManager::Options options;
    options.reactor = m_reactor.get();
    // The tests hand each manager its configuration directly through configure, so it stays out of
    // the process-wide configuration.
    options.registerForConfiguration = false;
    options.onOpenFailure = [this] { ++m_openFailures; };
    return std::make_unique<ZrMetricConnectionManager>(options);
  }

  // Configures from the text; the exception's message, or empty when taken.
  static std::wstring configure(ZrMetricConnectionManager& manager, const std::wstring& xml) {
    ZrXmlFileParser<ZrConfigElement> parser;
    ZrConfigElement* root = parser.parseString(xml);
    EXPECT_NE(root, nullptr);
    try {
      manager.configure(root);
    } catch (const ZrException& e) {
      return e.message().empty() ? L"refused" : e.message();
    }
    return {};
  }

  std::unique_ptr<ZrMetricConnectionManager> listeningManager(int32_t port) {
    auto manager = makeManager();
    // EXPECT is used instead of ASSERT because a fatal assertion can only return from a void
    // function, and this one returns the manager.
    EXPECT_EQ(configure(*manager, L"<c><metrics port='" + std::to_wstring(port) + L"'/></c>"), L"");
    manager->start();
    EXPECT_TRUE(manager->isListening());
    return manager;
  }

  zrtest::ReactorThread m_reactor;
  std::atomic<int> m_openFailures{0};
};

ZR_THREADED_SUITE(ZrMetricConnectionManagerTest);

TEST_F(ZrMetricConnectionManagerTest, APeerReceivesOneLinePerMetricAndIsDisconnected) {
  ZrManualClock clock;
  // Installed before the manager is made, so its start and its dumps read the same stopped clock
  // and the uptime is exactly 0, then 1 after the advance.
  ZrClock::ScopedOverride useClock(clock);
  const int32_t port = freePort();
  auto manager = listeningManager(port);
  FixedProvider provider;
  provider.addCounter(L"/test/diag/opened", 5);
  provider.addGauge(L"gauge:/test/diag/open", -3);
  provider.addCounter(L"/test/diag/\x00e9t\x00e9", 7);

  const Dump first = readDump(port);
  ASSERT_TRUE(first.closedByServer);
  ASSERT_FALSE(first.text.empty());
  EXPECT_EQ(first.text.back(), '\n');
  const std::vector<std::string> lines = first.lines();
  for (const std::string& line : lines) {
    EXPECT_NE(line.find('='), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_EQ(first.valueOf("gauge:/uptime"), "0");
  // The provider's metrics, together and in its order; the non-ASCII path
  // is sent whole.
  const std::vector<std::string> expected = {"/test/diag/opened=5", "gauge:/test/diag/open=-3",
                                             zr::toNarrow(L"/test/diag/\x00e9t\x00e9=7")};
  // The dump also holds lines from elsewhere, such as the uptime, so the first expected line is
  // searched for and the following ones compared from there.
  auto at = std::find(lines.begin(), lines.end(), expected[0]);
  ASSERT_NE(at, lines.end()) << first.text;
  // Keeps at + 3 within the vector before the range is copied.
  ASSERT_GE(static_cast<size_t>(lines.end() - at), expected.size());
  EXPECT_EQ(std::vector<std::string>(at, at + 3), expected);

  // A second later the dump is fresh.
  clock.advance(std::chrono::seconds(1));
  const Dump second = readDump(port);
  ASSERT_TRUE(second.closedByServer);
  EXPECT_EQ(second.valueOf("gauge:/uptime"), "1");
  EXPECT_EQ(m_openFailures.load(), 0);
}

TEST_F(ZrMetricConnectionManagerTest, LoginCountsAppearOnThePort) {
  const int32_t port = freePort();
  auto manager = listeningManager(port);
  ZrThreadTaskManager pool(L"DiagTestPool");
  pool.start();
  ZrMetricEventAggregator aggregator(&pool);
  // Each login raises three counters: the result with agent and host, with agent alone, and by
  // itself. Two calls with result 0 thus give 2 on each of the three success paths, and the single
  // result 2 gives 1 under failed_password.
  aggregator.countLogin(0, L"sync", L"h1");
  aggregator.countLogin(0, L"sync", L"h1");
  aggregator.countLogin(2, L"sync", L"h1");
  // An agent name from the peer that tries to add a line of its own.
  aggregator.countLogin(4, L"evil\n/test/diag/forged=999", L"h1");

  const Dump dump = readDump(port);
  ASSERT_TRUE(dump.closedByServer);
  EXPECT_EQ(dump.valueOf("/auth/success/sync/h1"), "2");
  EXPECT_EQ(dump.valueOf("/auth/success/sync"), "2");
  EXPECT_EQ(dump.valueOf("/auth/success"), "2");
  EXPECT_EQ(dump.valueOf("/auth/failed_password/sync/h1"), "1");
  EXPECT_EQ(dump.valueOf("/auth/failed_password"), "1");
  EXPECT_EQ(dump.valueOf("/test/diag/forged"), "");
  // The newline has become a question mark, so the name stays within one line. The path contains
  // an equals sign itself, which valueOf copes with because it matches the whole path before
  // taking the value.
  EXPECT_EQ(dump.valueOf("/auth/failed_error/evil?/test/diag/forged=999/h1"), "1");
  // "/auth" itself is not counted.
  EXPECT_EQ(dump.valueOf("/auth"), "");
  pool.stop();
}

TEST_F(ZrMetricConnectionManagerTest, APeerThatLeavesEarlyCostsNothing) {
  const int32_t port = freePort();
  auto manager = listeningManager(port);
  // Enough lines that the writes outlast the peer's reset.
  FixedProvider provider;
  // The lines from 0 to 19999 come to 537,780 bytes for one dump, at 18 fixed characters a line
  // plus the number twice.
  constexpr int kLines = 20000;
  for (int i = 0; i < kLines; ++i) provider.addCounter(L"/test/diag/many/" + std::to_wstring(i), i);

  for (int attempt = 0; attempt < 3; ++attempt) {
    ACE_SOCK_Stream stream;
    ACE_SOCK_Connector connector;
    ASSERT_EQ(connector.connect(stream, ACE_INET_Addr(static_cast<u_short>(port), "127.0.0.1")), 0);
    // Close with a reset at once: the server's sends fail (EPIPE, ECONNRESET).
    linger reset{1, 0};
    // Lingering switched on with a time of zero makes close drop the connection with a reset
    // instead of the normal shutdown.
    stream.set_option(SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    stream.close();
  }
  // The process is still there and the port still serves whole dumps.
  const Dump dump = readDump(port);
  ASSERT_TRUE(dump.closedByServer);
  // The last metric added, so finding it shows that the dump ran to the end of the provider's
  // list.
  EXPECT_EQ(dump.valueOf("/test/diag/many/19999"), "19999");
}

TEST_F(ZrMetricConnectionManagerTest, WithoutAPortNothingListens) {
  zrtest::LogCapture log(zrGetLogger(L"framework.diagnostics.metrics"), ZR_LOG_DEBUG2);
  // Three ways to have no port: no element, no attribute, and an explicit 0. All are valid
  // configurations, not errors.
  for (const wchar_t* xml : {L"<c/>", L"<c><metrics/></c>", L"<c><metrics port='0'/></c>"}) {
    SCOPED_TRACE(zr::toNarrow(xml));
    // Also drops what the previous round's manager may have logged while it was destroyed.
    log.clear();
    auto manager = makeManager();
    ASSERT_EQ(configure(*manager, xml), L"");
    manager->initialize();
    manager->start();
    EXPECT_FALSE(manager->isListening());
    manager->stop();
    manager->cleanup();
    const std::vector<std::wstring> messages = log.messages();
    // The list is compared whole, so it also requires that constructing and configuring the
    // manager log nothing here.
    EXPECT_EQ(messages, (std::vector<std::wstring>{L"initialize()", L"start(): no listening port configured", L"stop()",
                                                   L"cleanup()"}));
  }
  EXPECT_EQ(m_openFailures.load(), 0);
}

TEST_F(ZrMetricConnectionManagerTest, APortInUseIsAnOpenFailure) {
  // Stays open until the end of the test, which keeps the port occupied while the manager tries to
  // bind to it.
  ACE_SOCK_Acceptor holder(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"));
  ACE_INET_Addr held;
  holder.get_local_addr(held);
  zrtest::LogCapture log(zrGetLogger(L"framework.diagnostics.metrics"), ZR_LOG_DEBUG2);
  auto manager = makeManager();
  ASSERT_EQ(configure(*manager, L"<c><metrics port='" + std::to_wstring(held.get_port_number()) + L"'/></c>"), L"");
  // The call returns normally; the failure shows only in the callback's count, the listening state
  // and the log.
  manager->start();
  EXPECT_EQ(m_openFailures.load(), 1);
  EXPECT_FALSE(manager->isListening());
  bool logged = false;
  for (const std::wstring& message : log.messages()) {
    // Only the fixed start and end are compared, as the text between them is left open. The prefix
    // alone has 54 characters, so size() - 10 cannot wrap below zero when substr runs.
    if (message.rfind(L"ZrMetricConnectionManager - could not open acceptor : ", 0) == 0 && message.size() > 60 &&
        message.substr(message.size() - 10) == L" - exiting") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  holder.close();
}

TEST_F(ZrMetricConnectionManagerTest, StopClosesThePort) {
  const int32_t port = freePort();
  auto manager = listeningManager(port);
  // Serves one dump first, so the stop is tried on a port that has already accepted a peer.
  ASSERT_TRUE(readDump(port).closedByServer);
  manager->stop();
  EXPECT_FALSE(manager->isListening());
  ACE_SOCK_Stream stream;
  ACE_SOCK_Connector connector;
  EXPECT_NE(connector.connect(stream, ACE_INET_Addr(static_cast<u_short>(port), "127.0.0.1")), 0);
  // Started again, it listens again.
  manager->start();
  EXPECT_TRUE(readDump(port).closedByServer);
}

TEST_F(ZrMetricConnectionManagerTest, PortAndAddressAreReadAndCheckedOnce) {
  struct Case {
    const wchar_t* xml;
    bool taken;
    int32_t port;
    const wchar_t* address;
  };
  // The port must be a number from 0 to 65535, so 65535 is taken and 65536 refused. The address
  // must be one numeric IPv4 or IPv6 address: a host name, a list or five parts are refused.
  const Case cases[] = {
      {L"<c/>", true, 0, L"127.0.0.1"},
      {L"<c><metrics port='8125'/></c>", true, 8125, L"127.0.0.1"},
      {L"<c><metrics port='65535' address='::1'/></c>", true, 65535, L"::1"},
      {L"<c><metrics port='1' address='0.0.0.0'/></c>", true, 1, L"0.0.0.0"},
      {L"<c><metrics port='-1'/></c>", false, 0, nullptr},
      {L"<c><metrics port='65536'/></c>", false, 0, nullptr},
      {L"<c><metrics port='http'/></c>", false, 0, nullptr},
      {L"<c><metrics port='8125' address='localhost'/></c>", false, 0, nullptr},
      {L"<c><metrics port='8125' address='127.0.0.1 ; 10.0.0.1'/></c>", false, 0, nullptr},
      {L"<c><metrics port='8125' address='1.2.3.4.5'/></c>", false, 0, nullptr},
  };
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.xml));
    auto manager = makeManager();
    const std::wstring error = configure(*manager, c.xml);
    if (!error.empty()) {
      ++refused;
      EXPECT_FALSE(c.taken) << zr::toNarrow(error);
      // Nothing of a refused configuration is kept; a later one is read.
      EXPECT_EQ(manager->getPort(), 0);
      EXPECT_EQ(manager->getAddress(), L"127.0.0.1");
      EXPECT_EQ(configure(*manager, L"<c><metrics port='9'/></c>"), L"");
      EXPECT_EQ(manager->getPort(), 9);
      continue;
    }
    ++taken;
    EXPECT_TRUE(c.taken);
    EXPECT_EQ(manager->getPort(), c.port);
    EXPECT_EQ(manager->getAddress(), c.address);
    // Only the first configuration counts.
    EXPECT_EQ(configure(*manager, L"<c><metrics port='4444' address='::1'/></c>"), L"");
    // Holds for the first row too: an accepted configuration without a port uses up the one
    // chance, so the port stays 0 and does not become 4444. The second call still reports no
    // error.
    EXPECT_EQ(manager->getPort(), c.port);
    EXPECT_EQ(manager->getAddress(), c.address);
  }
  // The two totals cover all ten rows and show that both branches of the loop really ran.
  EXPECT_EQ(taken, 4);
  EXPECT_EQ(refused, 6);
}

}  // namespace
}  // namespace zrmetricconnectionmanager_test
