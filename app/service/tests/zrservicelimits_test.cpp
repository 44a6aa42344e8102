// nimbulark-service under peers that hold what they can: more silent
// connections than select could ever wait for do not lock a real user out
// (the service raises its own open-file limit and waits with epoll), and a
// logged-in peer gets no more channels on one connection than configured.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handshake/zrcreatechanstate.h"
#include "login/zrloginhandler.h"
#include "message/zrmessage.h"
#include "platform/zrmutex.h"
#include "protocol/zrmessagehandler.h"
#include "protocol/zrprotochannel.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrservicelimits_test {
namespace {

using zrtest::printedPassword;
using zrtest::ServiceClient;
using zrtest::ServiceProcess;
using zrtest::waitUntil;

constexpr char kLogFile[] = "/logs/nimbulark-service.log";
// More silent peers than select's 1,024 descriptors.
constexpr size_t kSilentPeers = FD_SETSIZE + 76;
// The open-file limits the test needs: the silent peers, the client and
// some room; the service is started with kStartSoftLimit and must raise it.
constexpr rlim_t kNeededFiles = kSilentPeers + 256;
constexpr rlim_t kStartSoftLimit = FD_SETSIZE;
// Channels a peer may open on one connection, in the test's configuration.
constexpr int32_t kChannelBound = 3;

// Sets the soft open-file limit of this process while it lives.
class ScopedSoftFileLimit {
 public:
  explicit ScopedSoftFileLimit(rlim_t soft) {
    m_ok = ::getrlimit(RLIMIT_NOFILE, &m_before) == 0;
    rlimit changed = m_before;
    changed.rlim_cur = soft;
    m_ok = m_ok && ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
  }
  ~ScopedSoftFileLimit() {
    if (m_ok) ::setrlimit(RLIMIT_NOFILE, &m_before);
  }
  ScopedSoftFileLimit(const ScopedSoftFileLimit&) = delete;
  ScopedSoftFileLimit& operator=(const ScopedSoftFileLimit&) = delete;
  bool ok() const { return m_ok; }

 private:
  rlimit m_before{};
  bool m_ok = false;
};

// A TCP connection to 127.0.0.1:port that sends nothing.
int silentPeer(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// Records the status of each answer to a create-channel request.
class CreateAnswer : public ZrResponseHandler {
 public:
  struct Log {
    ZrMutex lock;
    std::vector<int32_t> statuses ZR_GUARDED_BY(lock);
    size_t size() {
      ZrMutexLock guard(lock);
      return statuses.size();
    }
  };
  explicit CreateAnswer(Log& log) : ZrResponseHandler(ZrProtoChannel::kCreateChannelType), m_log(log) {}
  void handle(ZrMessage& message, ZrConnection*) override { record(message.getHeader().m_iStatus); }
  void replyFailed(int32_t status, const std::wstring&) override { record(status); }

 private:
  void record(int32_t status) {
    ZrMutexLock guard(m_log.lock);
    m_log.statuses.push_back(status);
  }
  Log& m_log;
};

class ZrServiceLimitsTest : public zrtest::ServiceTestBase {
 protected:
  // Logs in on a connection of its own and asks the service for count
  // relay channels on it, one after another; the statuses in order.
  std::vector<int32_t> askForRelayChannels(ServiceClient& client, uint16_t port, const std::string& password,
                                           int32_t count) {
    zrtest::ScriptedLogins& logins = client.newLogins();
    logins.add(zr::fromNarrow(zrtest::kServiceTestUser), zr::fromNarrow(password));
    client.connect(port, logins);
    EXPECT_TRUE(waitUntil([&] { return !logins.statuses().empty(); }));
    EXPECT_EQ(logins.statuses(), std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
    ZrConnectionRef connection = client.lastConnection();
    if (!connection) return {};
    ZrProtoChannel* proto = connection->getProtoChannel();
    CreateAnswer::Log log;
    for (int32_t i = 0; i < count; ++i) {
      ZrCreateChanState state;
      state.setChannelId(100 + i);
      state.setObjectTypeName(L"ZrVolumeRelayServer");
      proto->sendRequest(std::make_unique<ZrMessage>(*proto, state, ZrProtoChannel::kCreateChannelType, 0, 0),
                         std::make_unique<CreateAnswer>(log), connection.get(), true);
      EXPECT_TRUE(waitUntil([&] { return log.size() == static_cast<size_t>(i) + 1; }));
    }
    ZrMutexLock guard(log.lock);
    return log.statuses;
  }
};

ZR_THREADED_SUITE(ZrServiceLimitsTest);

// Descriptors, not threads: a thousand connections held open are more than
// ThreadSanitizer's slowdown lets a busy machine serve within the login
// limit, so this suite is not run under it.
class ZrServiceSilentPeersTest : public ZrServiceLimitsTest {};

TEST_F(ZrServiceSilentPeersTest, ALoginSucceedsWhileMoreSilentPeersThanSelectCouldWaitForAreConnected) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < kNeededFiles) GTEST_SKIP() << "hard open-file limit " << limit.rlim_max << " too low";
  ServiceProcess service;
  {
    // The service starts with a limit select would live with, and raises
    // it itself.
    ScopedSoftFileLimit low(kStartSoftLimit);
    ASSERT_TRUE(low.ok());
    startService(service);
  }
  ScopedSoftFileLimit high(limit.rlim_max);
  ASSERT_TRUE(high.ok());
  const std::string password = printedPassword(service.stdoutText());
  ASSERT_FALSE(password.empty());

  // The silent peers take the low descriptors of this process too: the
  // client's own sockets come above select's limit, and its TLS connect
  // must wait on them all the same.
  std::vector<int> silent;
  for (size_t i = 0; i < kSilentPeers; ++i) {
    const int fd = silentPeer(service.plainPort());
    if (fd < 0) break;
    silent.push_back(fd);
  }
  EXPECT_EQ(silent.size(), kSilentPeers);
  // Every one of them accepted before the real user comes.
  const std::string log = data() + kLogFile;
  EXPECT_TRUE(
      waitUntil([&] { return countOf(zrtest::readFile(log), "Received incoming connection") >= kSilentPeers; }));
  EXPECT_NE(zrtest::readFile(log).find("open-file limit " + std::to_string(limit.rlim_max) + " (was " +
                                       std::to_string(kStartSoftLimit) + ")"),
            std::string::npos);

  {
    // The login handler outlives the client's connection.
    zrtest::ScriptedLogins logins;
    ServiceClient client(service.caFile());
    logins.add(zr::fromNarrow(zrtest::kServiceTestUser), zr::fromNarrow(password));
    client.connect(service.tlsPort(), logins);
    ASSERT_TRUE(waitUntil([&] { return !logins.statuses().empty(); }));
    EXPECT_EQ(logins.statuses(), std::vector<int32_t>{ZrLoginHandler::kStatusSucceeded});
    EXPECT_GT(client.loggedInUserId(), 0);
  }
  for (const int fd : silent) ::close(fd);
  expectCleanStop(service);
}

TEST_F(ZrServiceLimitsTest, ChannelsPerConnectionAreBoundedByTheConfiguration) {
  ServiceProcess service;
  startService(service);
  const std::string password = printedPassword(service.stdoutText());
  expectCleanStop(service);
  const std::string configFile = data("/nimbulark-service.conf");
  std::string config = zrtest::readFile(configFile);
  const size_t root = config.find("<config>");
  ASSERT_NE(root, std::string::npos);
  config.insert(root + std::string("<config>").size(),
                "\n  <protocol max_channels=\"" + std::to_string(kChannelBound) + "\"/>");
  zrtest::writeFile(configFile, config);
  startService(service);

  // Each client has a connection of its own.
  ServiceClient flooding(service.caFile());
  ServiceClient other(service.caFile());
  const std::vector<int32_t> first = askForRelayChannels(flooding, service.tlsPort(), password, kChannelBound + 2);
  const std::vector<int32_t> expected = {0, 0, 0, ZrProtoChannel::kTooManyChannelsStatus,
                                         ZrProtoChannel::kTooManyChannelsStatus};
  EXPECT_EQ(first, expected);
  // The bound is per connection: another one gets its own.
  const std::vector<int32_t> second = askForRelayChannels(other, service.tlsPort(), password, kChannelBound);
  EXPECT_EQ(second, std::vector<int32_t>(kChannelBound, 0));
  flooding.stopConnections();
  other.stopConnections();
  expectCleanStop(service);
}

}  // namespace
}  // namespace zrservicelimits_test
