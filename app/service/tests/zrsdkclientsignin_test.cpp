// The client library against the real nimbulark-service: a client made
// through the factory on a fresh data folder, with a manual notification
// policy drained on the test thread and a manual authentication handler
// answered with the test user's credentials, gets its replica's volume id
// from the service, connects (status 0) and creates the session with the
// user's name and id; a wrong password gives 102 and no session; a port
// where nothing listens gives a status of the unreachable kind and no
// session; once the client is deleted no thread of it remains and no
// callback arrives; a client opened again on the first one's data folder
// signs in the same. Each sign-in runs in a child process of its own: the
// core's lifecycle runs once per process.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/zrauthinfo.h"
#include "api/zrclient.h"
#include "api/zrconnectionlistener.h"
#include "api/zrfactory.h"
#include "api/zrmanualauthhandler.h"
#include "api/zrsession.h"
#include "api/zrsessionlistener.h"
#include "api/zrstatusevent.h"
#include "api/zrstatuslistener.h"
#include "api/zrthreadnotificationpolicy.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "test_support/zrsanitized.h"
#include "test_support/zrspawnself.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

namespace zrsdkclientsignin_test {
namespace {

constexpr char kCaseVariable[] = "ZR_SDK_SIGNIN_CASE";
// The connection statuses of a login that cannot reach the service.
constexpr int kServiceUnreachable = 100;
constexpr int kNoNetwork = 107;
constexpr int kConnectionLost = 108;
constexpr int kConnected = 0;
constexpr int kAuthenticationRequired = 2;
constexpr int kAuthenticationFailed = 102;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the child saw, one "key value" line each, read back by the parent.
struct Outcome {
  std::vector<int> statuses;
  std::string sessionUser;
  int sessionUserId = -1;
  int sessions = 0;
  // The threads made since the client was created and still there once it
  // was deleted, by name ("-" for none).
  std::vector<std::string> threadsLeft{"unknown"};
  int callbacksAfterDelete = -1;

  std::string text() const {
    std::ostringstream out;
    out << "statuses";
    for (const int status : statuses) out << ' ' << status;
    out << "\nsessions " << sessions << "\nuser " << (sessionUser.empty() ? "-" : sessionUser) << "\nuserid "
        << sessionUserId << "\nthreadsleft";
    for (const std::string& name : threadsLeft) out << ' ' << name;
    out << "\ncallbacksafter " << callbacksAfterDelete << "\n";
    return out.str();
  }
  static Outcome parse(const std::string& text) {
    Outcome outcome;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "statuses") {
        for (int status = 0; fields >> status;) outcome.statuses.push_back(status);
      } else if (key == "sessions") {
        fields >> outcome.sessions;
      } else if (key == "user") {
        fields >> outcome.sessionUser;
        if (outcome.sessionUser == "-") outcome.sessionUser.clear();
      } else if (key == "userid") {
        fields >> outcome.sessionUserId;
      } else if (key == "threadsleft") {
        outcome.threadsLeft.clear();
        for (std::string name; fields >> name;) outcome.threadsLeft.push_back(name);
      } else if (key == "callbacksafter") {
        fields >> outcome.callbacksAfterDelete;
      }
    }
    return outcome;
  }
};

// The child's listeners: connection statuses come on the core's threads,
// sessions on the test thread (the manual policy).
class HostJournal : public ZR::ZrConnectionListener, public ZR::ZrSessionListener, public ZR::ZrStatusListener {
 public:
  void statusChanged(ZR::ZrStatusEvent* event) override ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    m_syncedOnce |= event->isConnected() && !event->isSyncingMetadata();
    ++m_callbacks;
  }
  void connectionStatusChanged(int status) override ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    m_statuses.push_back(status);
    ++m_callbacks;
  }
  void sessionCreated(ZR::ZrSession* session) override ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    ++m_sessions;
    m_user = zr::toNarrow(session->getUserName());
    m_userId = session->getUserId();
    ++m_callbacks;
  }
  void sessionEnded(int) override ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    ++m_callbacks;
  }

  std::vector<int> statuses() ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    return m_statuses;
  }
  bool saw(int status) {
    for (const int seen : statuses()) {
      if (seen == status) return true;
    }
    return false;
  }
  // Connected with no metadata sync under way.
  bool syncedOnce() ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    return m_syncedOnce;
  }
  int callbacks() ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    return m_callbacks;
  }
  void fill(Outcome& outcome) ZR_EXCLUDES(m_lock) {
    ZrMutexLock lock(m_lock);
    outcome.statuses = m_statuses;
    outcome.sessions = m_sessions;
    outcome.sessionUser = m_user;
    outcome.sessionUserId = m_userId;
  }

 private:
  ZrMutex m_lock;
  std::vector<int> m_statuses ZR_GUARDED_BY(m_lock);
  int m_sessions ZR_GUARDED_BY(m_lock) = 0;
  std::string m_user ZR_GUARDED_BY(m_lock);
  int m_userId ZR_GUARDED_BY(m_lock) = -1;
  int m_callbacks ZR_GUARDED_BY(m_lock) = 0;
  bool m_syncedOnce ZR_GUARDED_BY(m_lock) = false;
};

// The process's threads: id and name.
std::map<std::string, std::string> threadsNow() {
  std::map<std::string, std::string> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = readText(entry.path().string() + "/comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    threads[entry.path().filename().string()] = name;
  }
  return threads;
}

// A port of 127.0.0.1 where nothing listens (bound and let go).
uint16_t unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

struct Case {
  std::string kind;
  uint16_t port = 0;
  std::string caFile;
  std::string password;
  std::string dataDir;
  std::string resultFile;

  std::string text() const {
    return kind + "\n" + std::to_string(port) + "\n" + caFile + "\n" + password + "\n" + dataDir + "\n" + resultFile;
  }
  static Case parse(const std::string& text) {
    Case c;
    std::istringstream in(text);
    std::string port;
    std::getline(in, c.kind);
    std::getline(in, port);
    c.port = static_cast<uint16_t>(std::stoi(port));
    std::getline(in, c.caFile);
    std::getline(in, c.password);
    std::getline(in, c.dataDir);
    std::getline(in, c.resultFile);
    return c;
  }
};

// The threads the core's process-wide components start when they are made
// (once per process, with the client's first start); any other thread left
// by a client whose open never got past the replica's volume id (the
// bootstrap's reactor and connections among them) is the client's. A client
// that signed in leaves the pools its lifecycle started, which run once
// per process.
// The name the sanitizer's thread inherits (the program's, cut to 15
// characters).
constexpr char kSanitizerThreadName[] = "zr_service_test";

void expectOnlyProcessThreadsLeft(const Outcome& outcome) {
  static const std::set<std::string> kProcessThreads = {"ZrSyncManager_R", "UploadInfo", "DownloadInfo",
                                                        "ZrVolumeLookupT"};
  for (const std::string& name : outcome.threadsLeft) {
    // A sanitizer's runtime starts a thread of its own when it first needs
    // it; it carries the program's name.
    if (zrtest::kSanitized && name == kSanitizerThreadName) continue;
    EXPECT_EQ(kProcessThreads.count(name), 1u) << name;
  }
}

class ZrSdkClientSignInTest : public zrtest::ServiceTestBase {
 protected:
  // Runs the sign-in of the case in a child and reads what it saw.
  // A run given a data folder's name opens that folder again.
  Outcome signIn(const std::string& kind, uint16_t port, const std::string& caFile, const std::string& password,
                 const std::string& dataName = "") {
    Case c;
    c.kind = kind;
    c.port = port;
    c.caFile = caFile;
    c.password = password;
    const std::string folder = dataName.empty() ? kind : dataName;
    c.dataDir = m_home.path(folder + "-data");
    c.resultFile = m_home.path(kind + "-in-" + folder + ".result");
    const pid_t child = zrtest::spawnSelfTest("ZrSdkClientSignInChild.DISABLED_Run", kCaseVariable, c.text(), {});
    EXPECT_GT(child, 0);
    if (child <= 0) return {};
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kind << ": child status " << status;
    return Outcome::parse(readText(c.resultFile));
  }
};

ZR_THREADED_SUITE(ZrSdkClientSignInTest);

TEST_F(ZrSdkClientSignInTest, AFreshClientSignsInAndWrongPasswordsAndDeadPortsAreReported) {
  zrtest::ServiceProcess service;
  startService(service);
  const std::string password = zrtest::printedPassword(service.stdoutText());
  ASSERT_FALSE(password.empty());

  // The user's id as the service gives it to a plain login.
  int32_t userId = -1;
  {
    zrtest::ServiceClient client(service.caFile());
    zrtest::ScriptedLogins& logins = client.newLogins();
    logins.add(zr::fromNarrow(zrtest::kServiceTestUser), zr::fromNarrow(password));
    client.connect(service.tlsPort(), logins);
    ASSERT_TRUE(zrtest::waitUntil([&] { return client.loggedInUserId() > 0; }));
    userId = client.loggedInUserId();
  }

  const Outcome good = signIn("good", service.tlsPort(), service.caFile(), password);
  EXPECT_EQ(good.sessions, 1);
  EXPECT_EQ(good.sessionUser, zrtest::kServiceTestUser);
  EXPECT_EQ(good.sessionUserId, userId);
  EXPECT_NE(std::find(good.statuses.begin(), good.statuses.end(), kConnected), good.statuses.end()) << good.text();
  EXPECT_EQ(std::find(good.statuses.begin(), good.statuses.end(), kAuthenticationFailed), good.statuses.end())
      << good.text();
  EXPECT_EQ(good.callbacksAfterDelete, 0);

  // The replica opened again knows its user from the saved login and
  // signs in as before.
  const Outcome again = signIn("good", service.tlsPort(), service.caFile(), password, "good");
  EXPECT_EQ(again.sessions, 1) << again.text();
  EXPECT_EQ(again.sessionUserId, userId);
  EXPECT_NE(std::find(again.statuses.begin(), again.statuses.end(), kConnected), again.statuses.end()) << again.text();

  const Outcome wrong = signIn("wrong", service.tlsPort(), service.caFile(), password + "x");
  EXPECT_EQ(wrong.sessions, 0);
  EXPECT_NE(std::find(wrong.statuses.begin(), wrong.statuses.end(), kAuthenticationFailed), wrong.statuses.end())
      << wrong.text();
  EXPECT_EQ(std::find(wrong.statuses.begin(), wrong.statuses.end(), kConnected), wrong.statuses.end()) << wrong.text();
  expectOnlyProcessThreadsLeft(wrong);
  EXPECT_EQ(wrong.callbacksAfterDelete, 0);

  const Outcome dead = signIn("dead", unusedPort(), service.caFile(), password);
  EXPECT_EQ(dead.sessions, 0);
  bool unreachable = false;
  for (const int status : dead.statuses) {
    unreachable |= status == kServiceUnreachable || status == kNoNetwork || status == kConnectionLost;
  }
  EXPECT_TRUE(unreachable) << dead.text();
  expectOnlyProcessThreadsLeft(dead);
  EXPECT_EQ(dead.callbacksAfterDelete, 0);

  expectCleanStop(service);
}

// The child: one sign-in as the desktop program would make it.
TEST(ZrSdkClientSignInChild, DISABLED_Run) {
  const char* text = std::getenv(kCaseVariable);
  ASSERT_NE(text, nullptr);
  const Case c = Case::parse(text);
  Outcome outcome;
  const std::map<std::string, std::string> threadsBefore = threadsNow();
  {
    std::unique_ptr<ZR::ZrThreadNotificationPolicy> policy(ZR::ZrFactory::createManualNotificationPolicy(nullptr));
    ASSERT_NE(policy, nullptr);
    HostJournal journal;
    std::unique_ptr<ZR::ZrManualAuthHandler> auth(ZR::ZrFactory::createManualAuthHandler());
    std::unique_ptr<ZR::ZrAuthInfo> credentials(ZR::ZrFactory::createAuthInfo());
    credentials->setDomain(zrtest::kServiceDomain);
    credentials->setUserName(zr::fromNarrow(zrtest::kServiceTestUser).c_str());
    credentials->setPassword(zr::fromNarrow(c.password).c_str());
    std::unique_ptr<ZR::ZrClient> client(ZR::ZrFactory::createClient(policy.get()));
    ASSERT_NE(client, nullptr);
    client->setAuthHandler(auth.get());
    client->setSessionListener(&journal);
    client->addConnectionListener(&journal);
    client->setStatusListener(&journal);
    client->setSsl(true, zr::fromSystemPath(c.caFile).c_str());
    // "localhost": the name the service's certificate holds.
    client->setServer(L"localhost", c.port, true, L"nimbulark-test", 1, 0, L"Linux", L"");
    client->setDataDirectory(zr::fromSystemPath(c.dataDir).c_str());
    ASSERT_EQ(client->start(), 0);

    // Credentials go in once each time they are asked for.
    size_t answered = 0;
    auto settled = [&] {
      policy->processNotifications();
      const std::vector<int> statuses = journal.statuses();
      size_t asked = 0;
      for (const int status : statuses) asked += status == kAuthenticationRequired ? 1 : 0;
      for (; answered < asked; ++answered) auth->setCredentials(credentials.get());
      Outcome now;
      journal.fill(now);
      // The first metadata sync is waited for too.
      if (c.kind == "good") return now.sessions > 0 && journal.saw(kConnected) && journal.syncedOnce();
      if (c.kind == "wrong") return journal.saw(kAuthenticationFailed);
      return journal.saw(kServiceUnreachable) || journal.saw(kNoNetwork) || journal.saw(kConnectionLost);
    };
    EXPECT_TRUE(zrtest::waitUntil(settled)) << c.kind;
    journal.fill(outcome);
    // The handler may be waited on while the client stops.
    auth->setCredentials(credentials.get());
    client.reset();
    const int callbacks = journal.callbacks();
    for (int i = 0; i < 4; ++i) policy->processNotifications();
    outcome.callbacksAfterDelete = journal.callbacks() - callbacks;
  }
  // A pool's thread may still be on its way out when the client's end has
  // returned: the client's own threads are given the bound to go (where
  // the threads are checked: a signed-in client leaves pools behind).
  static const std::set<std::string> kClientThreads = {"ConnectTaskMana", "ZrVolIdReactor"};
  if (c.kind != "good")
    (void)zrtest::waitUntil([&] {
      for (const auto& [id, name] : threadsNow()) {
        if (threadsBefore.count(id) == 0 && kClientThreads.count(name) != 0) return false;
      }
      return true;
    });
  outcome.threadsLeft.clear();
  for (const auto& [id, name] : threadsNow()) {
    if (threadsBefore.count(id) == 0) outcome.threadsLeft.push_back(name);
  }
  std::ofstream(c.resultFile) << outcome.text();
}

}  // namespace
}  // namespace zrsdkclientsignin_test
