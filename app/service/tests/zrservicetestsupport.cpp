/*
 * Runs the real service as a child process and gives tests logged-in clients for it. A client
 * opens channels through a connection manager on its own reactor thread, and both the channels and
 * the logins have to outlive that manager. The fixture starts the service, reads the printed
 * password from its output, and changes its configuration by editing the file's text between a
 * clean stop and the next start. Each edit looks for an exact piece of the file and fails the test
 * when it is missing.
 */
#include "zrservicetestsupport.h"

#include <cstdlib>
#include <random>
#include <regex>
#include <sstream>

#include "message/zrmessageobjecttypes.h"
#include "net/zrserveraddress.h"
#include "protocol/zrconnection.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrmanagersetup.h"
#include "test_support/zrvolumerig.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"

namespace zrtest {

ZrDsId bucketPath(int32_t bucket) { return ZrDsId(L"/zr/" + std::to_wstring(bucket)); }

ZrDsId recordPath(int32_t bucket, const std::wstring& leaf) {
  return ZrDsId(L"/zr/" + std::to_wstring(bucket) + L"/" + leaf);
}

std::string printedPassword(const std::string& out) {
  std::smatch match;
  static const std::regex line(std::string(kServicePasswordLine) + "(\\S+) password: (\\S+)");
  if (!std::regex_search(out, match, line) || match[1] != kServiceTestUser) return std::string();
  return match[2];
}

ServiceClient::ServiceClient(const std::string& caFile) {
  ZrConnectionManager::Options options;
  options.reactor = m_reactor.get();
  options.registerForConfiguration = false;
  m_manager = std::make_unique<ZrConnectionManager>(options);
  m_manager->loadTrustedCertificates(zr::fromNarrow(caFile));
  m_manager->start();
}

// The order matters: connections end while the reactor still runs, then the manager goes, then the
// reactor stops. The channels and logins are members, so they are destroyed only after this body
// has finished.
ServiceClient::~ServiceClient() {
  stopConnections();
  m_manager.reset();
  m_reactor.stop();
}

void ServiceClient::stopConnections() {
  // Lets the destructor run this again after a test has called it early.
  if (m_stopped) return;
  m_stopped = true;
  m_manager->stop();
  EXPECT_TRUE(waitUntil([this] { return connectionCount() == 0; }));
}

void ServiceClient::connect(uint16_t port, ScriptedLogins& logins) {
  attach(port, logins, std::make_unique<ZrMessageChannel>());
}

void ServiceClient::attach(uint16_t port, ScriptedLogins& logins, std::unique_ptr<ZrMessageChannel> channel) {
  channel->setClientSide(true);
  // "localhost": the name the service's certificate holds.
  m_manager->attachChannel(ZrServerAddress(L"localhost", port, true), channel.get(), true, 0, &logins);
  ZrConnectionRef connection = channel->getConnection();
  // Taken before the move below empties channel. The client owns the channel before the connection
  // is asserted, so the reference open() returns stays valid even when that assertion fails.
  ZrMessageChannel* attached = channel.get();
  m_channels.push_back(std::move(channel));
  ASSERT_TRUE(connection);
  connection->getProtoChannel()->connectChannel(attached);
}

ScriptedLogins& ServiceClient::newLogins() {
  m_logins.push_back(std::make_unique<ScriptedLogins>());
  return *m_logins.back();
}

size_t ServiceClient::connectionCount() { return m_manager->sharedCount() + m_manager->unsharedCount(); }

ZrConnectionRef ServiceClient::lastConnection() {
  return m_channels.empty() ? ZrConnectionRef() : m_channels.back()->getConnection();
}

// Needs at least one channel opened before, unlike lastConnection(). Logins run on the reactor
// thread, so -1 can also mean not yet; poll it.
int32_t ServiceClient::loggedInUserId() {
  ZrConnectionRef connection = m_channels.back()->getConnection();
  if (!connection || !connection->getProtoChannel()->isAuthenticated()) return -1;
  return connection->getProtoChannel()->getUserId();
}

void ServiceTestBase::SetUpTestSuite() { prepareServiceClients(); }

void prepareServiceClients() {
  // The datastore's types: the relay and service channel bodies among them.
  prepareTypes();
  zrRegisterMessageObjectTypes();
  zrRegisterProtocolObjectTypes();
  ZrThreadTaskManager::getDefault()->start();
  startProtocolAsAgent(L"desktop");
  ZrProtocolManager::instance()->setLoginRetryBaseMs(0);
}

std::map<std::string, std::string> ServiceTestBase::env() const {
  std::map<std::string, std::string> out = {{"XDG_DATA_HOME", m_home.path()}};
  // The sanitizers' options reach the child as they are.
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) out["TSAN_OPTIONS"] = tsan;
  return out;
}

void ServiceTestBase::startService(ServiceProcess& service) {
  ASSERT_TRUE(service.start({"--port", "0"}, env()));
  ASSERT_TRUE(service.waitReady()) << service.stderrText();
}

namespace {

// Where spare ports are drawn from: below the kernel's own range (its
// first port read from kLocalPortRangeFile), and no lower than kLowestSparePort.
constexpr char kLocalPortRangeFile[] = "/proc/sys/net/ipv4/ip_local_port_range";
constexpr int kDefaultLocalPortRangeStart = 32768;
constexpr int kLowestSparePort = 10000;
constexpr int kSparePortAttempts = 20;

int localPortRangeStart() {
  std::istringstream range(readFile(kLocalPortRangeFile));
  int first = 0;
  // The distribution drawing ports needs its low end at or below its high end. A first port of
  // 10001 still leaves 10000 to 10000; at 10000 or less, or with no number to read, the default
  // gives 10000 to 32767.
  if (!(range >> first) || first <= kLowestSparePort) return kDefaultLocalPortRangeStart;
  return first;
}

}  // namespace

void ServiceTestBase::startServiceOnSparePort(ServiceProcess& service, std::string* output) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(kLowestSparePort, localPortRangeStart() - 1);
  for (int attempt = 0; attempt < kSparePortAttempts; ++attempt) {
    const int port = pick(random);
    ASSERT_TRUE(service.start({"--port", std::to_string(port)}, env()));
    const bool ready = service.waitReady();
    // Collected before ready is checked, so a run that loses its port still hands over what it
    // printed, which may include the password.
    if (output != nullptr) *output += service.stdoutText();
    if (ready) return;
    // Only a port another process listens on is worth another try.
    ASSERT_NE(service.stderrText().find("Address already in use"), std::string::npos) << service.stderrText();
  }
  FAIL() << "no spare port in " << kSparePortAttempts << " attempts";
}

// The status is an exit code when the process exited and a signal number otherwise, hence the two
// messages.
void ServiceTestBase::expectCleanStop(ServiceProcess& service) {
  const ServiceProcess::Exit exit = service.stop();
  EXPECT_FALSE(exit.timedOut);
  EXPECT_TRUE(exit.exited) << "signal " << exit.status;
  EXPECT_EQ(exit.status, 0) << service.stderrText();
}

void ServiceTestBase::addUser(const std::wstring& user, const std::string& password, const std::string& roles,
                              const std::string& displayName) const {
  const std::string configFile = data("/nimbulark-service.conf");
  std::string config = readFile(configFile);
  const size_t end = config.find("</user_database>");
  ASSERT_NE(end, std::string::npos);
  // Goes in just before the closing tag, so users keep the order they were added in. The
  // password's closing quote comes from whichever piece follows: empty roles end in
  // password="pw"/>, while "5" gives password="pw" roles="5"/>.
  config.insert(end, "    <user username=\"" + zr::toNarrow(user) + "\" displayname=\"" + displayName +
                         "\" vid=\"1\" fileQuota=\"1073741824\" password=\"" + password +
                         (roles.empty() ? "" : "\" roles=\"" + roles) + "\"/>\n  ");
  writeFile(configFile, config);
}

void ServiceTestBase::enableUpdateHost() const {
  const std::string configFile = data("/nimbulark-service.conf");
  std::string config = readFile(configFile);
  const std::string element = "<nimbulark_service ";
  const size_t at = config.find(element);
  ASSERT_NE(at, std::string::npos);
  // Inserted right after the element name and its space, ahead of the existing attributes. Call it
  // once per configuration, since XML does not allow an attribute twice in one element.
  config.insert(at + element.size(), "update_port=\"0\" ");
  writeFile(configFile, config);
}

void ServiceTestBase::configureWithOtherAndAdmin(ServiceProcess& service, std::string& password) {
  startService(service);
  password = printedPassword(service.stdoutText());
  ASSERT_FALSE(password.empty());
  // The password has to be read from this first run. The service is down before its configuration
  // is edited, and the users count from the next start.
  expectCleanStop(service);
  ASSERT_NO_FATAL_FAILURE(addUser(kOtherUser, kOtherPassword));
  ASSERT_NO_FATAL_FAILURE(addUser(kAdminUser, kAdminPassword, kAdminRoles, "Administrator"));
}

void ServiceTestBase::useBerkeleyDb() const {
  const std::string configFile = data("/nimbulark-service.conf");
  std::string config = readFile(configFile);
  // ${DataDirectory} is literal text in the file, not expanded here. The whole element must match
  // character for character.
  const std::string sqlite = "<database type=\"Sqlite\" path=\"${DataDirectory}/volume\" mode=\"server\"/>";
  const size_t at = config.find(sqlite);
  ASSERT_NE(at, std::string::npos);
  config.replace(at, sqlite.size(),
                 "<database type=\"BerkeleyDb\" path=\"${DataDirectory}/volume-bdb\" mode=\"server\"/>");
  writeFile(configFile, config);
}

std::map<std::string, std::string> ServiceTestBase::berkeleyDbEnv() const {
  std::map<std::string, std::string> out = env();
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Added last so that it overrides a detect_leaks given earlier: "halt_on_error=1" becomes
  // "halt_on_error=1:detect_leaks=0", and with nothing set it stands alone.
  out["ASAN_OPTIONS"] = (asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
  return out;
}

// Can be combined with enableUpdateHost() in either order, as both insert at the same place and
// leave the element name intact.
void ServiceTestBase::enableWipeStatus() const {
  const std::string configFile = data("/nimbulark-service.conf");
  std::string config = readFile(configFile);
  const std::string element = "<nimbulark_service ";
  const size_t at = config.find(element);
  ASSERT_NE(at, std::string::npos);
  config.insert(at + element.size(), "wipe_status_port=\"0\" ");
  writeFile(configFile, config);
}

}  // namespace zrtest
