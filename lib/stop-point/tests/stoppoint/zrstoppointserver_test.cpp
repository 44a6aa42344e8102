#include "stoppoint/zrstoppointserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "stoppoint/zrstoppoint.h"
#include "stoppoint/zrstoppointidmanager.h"
#include "stoppoint/zrstoppointlinebuffer.h"
#include "stoppoint/zrstoppointmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"

namespace zrstoppointserver_test {
namespace {

constexpr auto kWait = std::chrono::seconds(10);
constexpr int kWaitMillis = 10000;
constexpr char kId[] = "ZrFileReleaser_releaseFromCache_start";
constexpr wchar_t kWideId[] = L"ZrFileReleaser_releaseFromCache_start";

// A test driver: one TCP connection to the server on 127.0.0.1, reading
// lines with a generous bound so that a missing answer fails the test
// instead of hanging it.
class Driver {
 public:
  explicit Driver(uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Driver() { ::close(m_fd); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool connected() const { return m_connected; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "send failed";
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next line without its "\r\n"; nothing at the end of the stream or
  // when no line comes in time.
  std::optional<std::string> readLine() {
    for (;;) {
      const size_t end = m_buffered.find("\r\n");
      if (end != std::string::npos) {
        std::string line = m_buffered.substr(0, end);
        m_buffered.erase(0, end + 2);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Reads `count` lines (fewer when the stream ends or stalls).
  std::vector<std::string> readLines(size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
      std::optional<std::string> line = readLine();
      if (!line) break;
      lines.push_back(*line);
    }
    return lines;
  }

  // True when the server closes the connection (within the bound) and sent
  // nothing more before that.
  bool closedByServer() {
    while (fill()) {
    }
    return m_eof && m_buffered.empty();
  }

 private:
  bool fill() {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMillis) != 1) return false;
    char chunk[512];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      m_eof = true;
      return false;
    }
    m_buffered.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int m_fd = -1;
  bool m_connected = false;
  bool m_eof = false;
  std::string m_buffered;
};

// A sync engine thread passing a stop point through the engine's hook.
class EngineThread {
 public:
  explicit EngineThread(const wchar_t* name)
      : m_thread([this, name] {
          zrStopPoint(name);
          ZrMutexLock guard(m_lock);
          m_passed = true;
          m_changed.notify_all();
        }) {}
  ~EngineThread() { m_thread.join(); }

  bool waitForPassed() {
    ZrMutexLock guard(m_lock);
    return m_changed.wait_for(guard.unique(), kWait, [&] { return m_passed; });
  }
  bool passed() {
    ZrMutexLock guard(m_lock);
    return m_passed;
  }

 private:
  ZrMutex m_lock;
  std::condition_variable m_changed;
  bool m_passed = false;
  std::thread m_thread;
};

class ZrStopPointServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_server = std::make_unique<ZrStopPointServer>(0);
    m_server->start();
    m_port = m_server->waitUntilListening();
    ASSERT_NE(m_port, 0);
  }
  void TearDown() override {
    m_server.reset();
    zrSetStopPointProcessing(false);
    ZrStopPointManager::instance()->releaseAll();
  }

  // A driver that has read the greeting.
  std::unique_ptr<Driver> connect() {
    auto driver = std::make_unique<Driver>(m_port);
    EXPECT_TRUE(driver->connected());
    EXPECT_EQ(driver->readLine(), "Nimbulark Stop Point Server ready");
    return driver;
  }

  std::unique_ptr<ZrStopPointServer> m_server;
  uint16_t m_port = 0;
};

ZR_THREADED_SUITE(ZrStopPointServerTest);

TEST_F(ZrStopPointServerTest, GreetsTheDriverAndListsAllStopPoints) {
  auto driver = connect();
  driver->send("List all\n");
  const std::vector<std::string> lines = driver->readLines(61);
  ASSERT_EQ(lines.size(), 61u);
  EXPECT_EQ(lines.front(), "All List Start");
  EXPECT_EQ(lines.back(), "All List End");
  const std::vector<std::wstring>& names = ZrStopPointIdManager::instance()->names();
  ASSERT_EQ(names.size(), 59u);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(lines[i + 1], zr::toNarrow(names[i]));
}

TEST_F(ZrStopPointServerTest, ATriggeredStopPointIsReportedAndContinueReleasesTheThread) {
  zrSetStopPointProcessing(true);
  auto driver = connect();
  driver->send(std::string("Enable ") + kId + "\n");
  EXPECT_EQ(driver->readLine(), std::string("Stop Point Enabled: ") + kId);

  EngineThread engine(kWideId);
  EXPECT_EQ(driver->readLine(), std::string("Stop Point Triggered: ") + kId);
  ASSERT_TRUE(ZrStopPointManager::instance()->waitForHeldThreads(kWideId, 1, kWait));
  EXPECT_FALSE(engine.passed());

  driver->send("Continue\n");
  EXPECT_EQ(driver->readLine(), "Continuing all stopped threads");
  EXPECT_TRUE(engine.waitForPassed());
}

TEST_F(ZrStopPointServerTest, ReportsOfSeveralThreadsAllReachTheDriver) {
  zrSetStopPointProcessing(true);
  auto driver = connect();
  driver->send("Enable ZrFsWiper_wipeRoot\nEnable ZrFsCloudMover_execute_move\n");
  EXPECT_EQ(driver->readLines(2), (std::vector<std::string>{"Stop Point Enabled: ZrFsWiper_wipeRoot",
                                                            "Stop Point Enabled: ZrFsCloudMover_execute_move"}));
  std::vector<std::unique_ptr<EngineThread>> engines;
  engines.push_back(std::make_unique<EngineThread>(L"ZrFsWiper_wipeRoot"));
  engines.push_back(std::make_unique<EngineThread>(L"ZrFsWiper_wipeRoot"));
  engines.push_back(std::make_unique<EngineThread>(L"ZrFsCloudMover_execute_move"));
  std::vector<std::string> reports = driver->readLines(3);
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"Stop Point Triggered: ZrFsCloudMover_execute_move",
                                               "Stop Point Triggered: ZrFsWiper_wipeRoot",
                                               "Stop Point Triggered: ZrFsWiper_wipeRoot"}));
  driver->send("Reset\n");
  EXPECT_EQ(driver->readLines(2),
            (std::vector<std::string>{"Continuing all stopped threads", "All Stop Points Disabled"}));
  for (auto& engine : engines) EXPECT_TRUE(engine->waitForPassed());
}

TEST_F(ZrStopPointServerTest, RunsTwoCommandsOfOnePacketAndACommandSplitOverTwo) {
  auto driver = connect();
  driver->send("Enable ZrFsWiper_wipeRoot\r\nEnable NoSuchStopPoint\n");
  EXPECT_EQ(driver->readLines(2),
            (std::vector<std::string>{"Stop Point Enabled: ZrFsWiper_wipeRoot",
                                      "Stop Point Not Enabled: NoSuchStopPoint is not recognized"}));

  driver->send("Disa");
  driver->send("ble ZrFsWiper_wipeRoot");
  driver->send("\nList enabled\n");
  EXPECT_EQ(driver->readLines(3),
            (std::vector<std::string>{"Stop Point Disabled: ZrFsWiper_wipeRoot", "List Start", "List End"}));
}

TEST_F(ZrStopPointServerTest, LinesThatAreNoCommandGetNoAnswer) {
  auto driver = connect();
  driver->send("Enable\n\n   \r\nBogus all\nreset\nList everything\nList enabled\n");
  // The first answer is that of the only command.
  EXPECT_EQ(driver->readLines(2), (std::vector<std::string>{"List Start", "List End"}));
}

TEST_F(ZrStopPointServerTest, TextIsUtf8BothWaysEvenWhenACharacterIsSplit) {
  auto driver = connect();
  driver->send("Enable Z\xC3");
  driver->send("\xA9\xE2\x82");
  driver->send("\xAC\n");
  EXPECT_EQ(driver->readLine(), "Stop Point Not Enabled: Z\xC3\xA9\xE2\x82\xAC is not recognized");
}

TEST_F(ZrStopPointServerTest, AnOverlongLineGetsAnAnswerAndTheConnectionIsClosed) {
  auto driver = connect();
  driver->send("List enabled\n");
  driver->send(std::string(ZrStopPointLineBuffer::kMaxLineLength + 1, 'x'));
  EXPECT_EQ(driver->readLines(3), (std::vector<std::string>{"List Start", "List End", "Command line too long"}));
  EXPECT_TRUE(driver->closedByServer());

  // The server goes on serving the next driver.
  auto next = connect();
  next->send("List enabled\n");
  EXPECT_EQ(next->readLines(2), (std::vector<std::string>{"List Start", "List End"}));
}

TEST_F(ZrStopPointServerTest, TheNewestConnectionIsThePeer) {
  auto first = connect();
  auto second = connect();
  first->send("List enabled\n");
  EXPECT_EQ(second->readLines(2), (std::vector<std::string>{"List Start", "List End"}));
  // When the peer goes, nobody is; a new connection becomes the peer.
  second.reset();
  auto third = connect();
  first->send("List enabled\n");
  EXPECT_EQ(third->readLines(2), (std::vector<std::string>{"List Start", "List End"}));
}

TEST_F(ZrStopPointServerTest, StoppingTheServerReleasesHeldThreadsAndClosesConnections) {
  zrSetStopPointProcessing(true);
  auto driver = connect();
  driver->send(std::string("Enable ") + kId + "\n");
  EXPECT_EQ(driver->readLine(), std::string("Stop Point Enabled: ") + kId);
  EngineThread engine(kWideId);
  EXPECT_EQ(driver->readLine(), std::string("Stop Point Triggered: ") + kId);

  zrtest::LogCapture log(zrGetLogger(L"fs.stop_point_server"), ZR_LOG_INFO);
  m_server.reset();
  EXPECT_TRUE(engine.waitForPassed());
  EXPECT_TRUE(driver->closedByServer());
  EXPECT_TRUE(ZrStopPointManager::instance()->enabledStopPoints().empty());
  EXPECT_FALSE(ZrStopPointManager::instance()->hasPeer());
  EXPECT_EQ(log.messages(), std::vector<std::wstring>{L"Stop Point Server has stopped"});
}

ZR_THREADED_SUITE(ZrStopPointServerLifeTest);

TEST(ZrStopPointServerLifeTest, LogsItsStartAndStopsBeforeItsLoopRan) {
  zrtest::LogCapture log(zrGetLogger(L"fs.stop_point_server"), ZR_LOG_INFO);
  {
    ZrStopPointServer server(0);
    server.start();
    server.start();
    EXPECT_NE(server.waitUntilListening(), 0);
  }
  { ZrStopPointServer neverStarted(0); }
  EXPECT_EQ(log.messages(), (std::vector<std::wstring>{L"Start ZrStopPointServer", L"Stop Point Server is starting",
                                                       L"Stop Point Server has opened connection to peer",
                                                       L"Stop Point Server has stopped"}));
}

TEST(ZrStopPointServerLifeTest, APortInUseIsLoggedOnceAndTheServerGivesUp) {
  // Something else listens on the port.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);

  zrtest::LogCapture log(zrGetLogger(L"fs.stop_point_server"), ZR_LOG_INFO);
  {
    ZrStopPointServer server(port);
    server.start();
    EXPECT_EQ(server.waitUntilListening(), 0);
  }
  ::close(other);
  std::vector<std::wstring> errors;
  for (const std::wstring& line : log.messages()) {
    if (line.find(L"not able to open port") != std::wstring::npos) errors.push_back(line);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with(L" Stop Point Server is not able to open port: " + std::to_wstring(port) +
                                  L".\nStop Point Server is aborting."))
      << testing::PrintToString(errors[0]);
  EXPECT_TRUE(errors[0].starts_with(L"zrstoppointserver.cpp:")) << testing::PrintToString(errors[0]);
}

// The datastore's start: the configuration decides.
class ZrStopPointConfigurationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ZrStopPointServer::destroyInstance();
    ZrStopPointServer::setInstancePort(ZrStopPointServer::kDefaultPort);
    zrSetStopPointProcessing(false);
    ZrStopPointManager::instance()->releaseAll();
  }
  ZrConfigElement* parse(const std::wstring& xml) {
    ZrConfigElement* root = m_parser.parseString(xml);
    EXPECT_NE(root, nullptr);
    return root;
  }

  ZrXmlFileParser<ZrConfigElement> m_parser;
};

ZR_THREADED_SUITE(ZrStopPointConfigurationTest);

TEST_F(ZrStopPointConfigurationTest, WithoutTheElementNothingStartsAndStopPointsDoNothing) {
  // Even a stop point enabled behind the server's back holds nobody.
  ZrStopPointManager* manager = ZrStopPointManager::instance();
  manager->enable(kWideId);
  zrSetStopPointProcessing(true);
  EXPECT_FALSE(ZrStopPointServer::startIfConfigured(parse(L"<core><stop_points/><other/></core>")));
  EXPECT_FALSE(zrStopPointProcessingEnabled());
  EXPECT_EQ(ZrStopPointServer::existingInstance(), nullptr);

  zrtest::LogCapture log(zrGetLogger(L"fs.stop_point_manager"), ZR_LOG_TRACE);
  zrStopPoint(kWideId);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(manager->heldThreads(kWideId), 0u);
}

TEST_F(ZrStopPointConfigurationTest, WithTheElementOneServerStartsOnce) {
  ZrStopPointServer::setInstancePort(0);
  zrtest::LogCapture log(zrGetLogger(L"fs.stop_point_server"), ZR_LOG_INFO);
  ZrConfigElement* root = parse(L"<core><stop_point_processing ignored='yes'>text</stop_point_processing></core>");
  EXPECT_TRUE(ZrStopPointServer::startIfConfigured(root));
  EXPECT_TRUE(zrStopPointProcessingEnabled());
  ZrStopPointServer* server = ZrStopPointServer::existingInstance();
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->isStarted());
  EXPECT_TRUE(ZrStopPointServer::startIfConfigured(root));
  EXPECT_EQ(ZrStopPointServer::existingInstance(), server);
  EXPECT_EQ(ZrStopPointServer::instance(), server);

  const uint16_t port = server->waitUntilListening();
  ASSERT_NE(port, 0);
  Driver driver(port);
  EXPECT_EQ(driver.readLine(), "Nimbulark Stop Point Server ready");

  ZrStopPointServer::destroyInstance();
  EXPECT_EQ(ZrStopPointServer::existingInstance(), nullptr);
  const std::vector<std::wstring> messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), L"Start ZrStopPointServer"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), L"Stop Point Server is starting"), 1);
}

}  // namespace
}  // namespace zrstoppointserver_test
