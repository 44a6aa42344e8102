// The client library against the real nimbulark-service: a client made
// through the factory on a fresh data folder, with a manual notification
// policy drained on the test thread and a manual authentication handler
// answered with the test user's credentials, gets its replica's volume id
// from the service, connects (status 0) and creates the session with the
// user's name and id; a wrong password gives 102 and no session; a port
// where nothing listens gives a status of the unreachable kind and no
// session; once the client is deleted no thread of it remains (only the
// process-wide components' idle pools) and no callback arrives; a client
// opened again on the first one's data folder signs in the same, in a new
// process and in the same one; a client deleted while its request for
// credentials is unanswered returns at once and calls nothing afterwards.
// Each run is a child process of its own.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
// Ends the results of one client in the child's result file.
constexpr char kRoundEnd[] = "end\n";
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
  // Whether deleting the client returned within the bound (-1: not seen).
  int deleteReturned = -1;

  std::string text() const {
    std::ostringstream out;
    out << "statuses";
    for (const int status : statuses) out << ' ' << status;
    out << "\nsessions " << sessions << "\nuser " << (sessionUser.empty() ? "-" : sessionUser) << "\nuserid "
        << sessionUserId << "\nthreadsleft";
    for (const std::string& name : threadsLeft) out << ' ' << name;
    out << "\ncallbacksafter " << callbacksAfterDelete << "\ndeletereturned " << deleteReturned << "\n";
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
      } else if (key == "deletereturned") {
        fields >> outcome.deleteReturned;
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
  std::string user = zrtest::kServiceTestUser;
  uint16_t port = 0;
  std::string caFile;
  std::string password;
  std::string dataDir;
  std::string resultFile;

  std::string text() const {
    return kind + "\n" + user + "\n" + std::to_string(port) + "\n" + caFile + "\n" + password + "\n" + dataDir + "\n" +
           resultFile;
  }
  static Case parse(const std::string& text) {
    Case c;
    std::istringstream in(text);
    std::string port;
    std::getline(in, c.kind);
    std::getline(in, c.user);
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
// (once per process, with the client's first start) and keep, idle, until
// the process ends: the sync manager's restart pool, the transfer infos'
// pools, the volume lookups' pool; once a client opened its sync engine,
// the disk manager's notification pool and its mount watcher's two; once
// the lifecycle started, the connection manager's work and connect pools
// (kept for the teardown of connections closed later) and the timers of
// the file cache manager and the sync status manager, with nothing due;
// once a database opened, the checkpoint thread of the databases' logs.
// Any other thread left once a client was deleted is the client's.
// The name the sanitizer's thread inherits (the program's, cut to 15
// characters).
constexpr char kSanitizerThreadName[] = "zr_service_test";

// The threads a client leaves for the process's life.
bool isProcessThread(const std::string& name) {
  static const std::set<std::string> kProcessThreads = {"ZrSyncManager_R", "UploadInfo",      "DownloadInfo",
                                                        "ZrVolumeLookupT", "ZrFsDiskManager", "ZrFsMountWatche",
                                                        "ZrConnectionMan", "ZrDueTaskTimer",  "ZrSqliteCheckpo"};
  // A sanitizer's runtime starts a thread of its own when it first needs
  // it; it carries the program's name.
  if (zrtest::kSanitized && name == kSanitizerThreadName) return true;
  return kProcessThreads.count(name) == 1;
}

void expectOnlyProcessThreadsLeft(const Outcome& outcome) {
  for (const std::string& name : outcome.threadsLeft) EXPECT_TRUE(isProcessThread(name)) << name;
}

bool sawStatus(const Outcome& outcome, int status) {
  return std::find(outcome.statuses.begin(), outcome.statuses.end(), status) != outcome.statuses.end();
}

class ZrSdkClientSignInTest : public zrtest::ServiceTestBase {
 protected:
  // Runs the case in a child and reads what each of its clients saw, in
  // order. A run given a data folder's name opens that folder again.
  std::vector<Outcome> signInRounds(const std::string& kind, uint16_t port, const std::string& caFile,
                                    const std::string& password, const std::string& dataName = "") {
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
    if (child <= 0) return {Outcome()};
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kind << ": child status " << status;
    std::vector<Outcome> rounds;
    const std::string text = readText(c.resultFile);
    for (size_t begin = 0; begin < text.size();) {
      size_t end = text.find(kRoundEnd, begin);
      if (end == std::string::npos) end = text.size();
      rounds.push_back(Outcome::parse(text.substr(begin, end - begin)));
      begin = end + std::strlen(kRoundEnd);
    }
    if (rounds.empty()) rounds.emplace_back();
    return rounds;
  }
  Outcome signIn(const std::string& kind, uint16_t port, const std::string& caFile, const std::string& password,
                 const std::string& dataName = "") {
    return signInRounds(kind, port, caFile, password, dataName).front();
  }

  void startWithPassword(zrtest::ServiceProcess& service) {
    startService(service);
    m_password = zrtest::printedPassword(service.stdoutText());
    ASSERT_FALSE(m_password.empty());
  }

  std::string m_password;
};

ZR_THREADED_SUITE(ZrSdkClientSignInTest);

TEST_F(ZrSdkClientSignInTest, AFreshClientSignsInAndWrongPasswordsAndDeadPortsAreReported) {
  zrtest::ServiceProcess service;
  startWithPassword(service);
  const std::string& password = m_password;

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
  EXPECT_TRUE(sawStatus(good, kConnected)) << good.text();
  EXPECT_FALSE(sawStatus(good, kAuthenticationFailed)) << good.text();
  expectOnlyProcessThreadsLeft(good);
  EXPECT_EQ(good.callbacksAfterDelete, 0);

  // The replica opened again knows its user from the saved login and
  // signs in as before.
  const Outcome again = signIn("good", service.tlsPort(), service.caFile(), password, "good");
  EXPECT_EQ(again.sessions, 1) << again.text();
  EXPECT_EQ(again.sessionUserId, userId);
  EXPECT_TRUE(sawStatus(again, kConnected)) << again.text();

  const Outcome wrong = signIn("wrong", service.tlsPort(), service.caFile(), password + "x");
  EXPECT_EQ(wrong.sessions, 0);
  EXPECT_TRUE(sawStatus(wrong, kAuthenticationFailed)) << wrong.text();
  EXPECT_FALSE(sawStatus(wrong, kConnected)) << wrong.text();
  expectOnlyProcessThreadsLeft(wrong);
  EXPECT_EQ(wrong.callbacksAfterDelete, 0);

  const Outcome dead = signIn("dead", unusedPort(), service.caFile(), password);
  EXPECT_EQ(dead.sessions, 0);
  EXPECT_TRUE(sawStatus(dead, kServiceUnreachable) || sawStatus(dead, kNoNetwork) || sawStatus(dead, kConnectionLost))
      << dead.text();
  expectOnlyProcessThreadsLeft(dead);
  EXPECT_EQ(dead.callbacksAfterDelete, 0);

  expectCleanStop(service);
}

// A host that deletes its client and makes another in the same process
// (on the same data folder) signs in again, and the second client's end
// leaves no more behind than the first one's did.
TEST_F(ZrSdkClientSignInTest, ASecondClientInTheSameProcessSignsInAgain) {
  zrtest::ServiceProcess service;
  startWithPassword(service);

  const std::vector<Outcome> rounds = signInRounds("twice", service.tlsPort(), service.caFile(), m_password);
  ASSERT_EQ(rounds.size(), 2u);
  for (const Outcome& round : rounds) {
    EXPECT_EQ(round.sessions, 1) << round.text();
    EXPECT_EQ(round.sessionUser, zrtest::kServiceTestUser);
    EXPECT_TRUE(sawStatus(round, kConnected)) << round.text();
    EXPECT_EQ(round.deleteReturned, 1);
    EXPECT_EQ(round.callbacksAfterDelete, 0);
    expectOnlyProcessThreadsLeft(round);
  }
  EXPECT_EQ(rounds[1].threadsLeft.size(), rounds[0].threadsLeft.size()) << rounds[0].text() << rounds[1].text();

  expectCleanStop(service);
}

// A host that deletes its client and makes the next one for another user
// (on that user's data folder) in the same process: the second client
// asks for its own credentials and signs in as the second user, not as
// the first.
TEST_F(ZrSdkClientSignInTest, ANextClientForAnotherUserSignsInAsThatUser) {
  zrtest::ServiceProcess service;
  startWithPassword(service);
  expectCleanStop(service);
  ASSERT_NO_FATAL_FAILURE(addUser(zrtest::kOtherUser, zrtest::kOtherPassword));
  startService(service);

  const std::vector<Outcome> rounds = signInRounds("switch", service.tlsPort(), service.caFile(), m_password);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[0].sessionUser, zrtest::kServiceTestUser) << rounds[0].text();
  EXPECT_EQ(rounds[1].sessions, 1) << rounds[1].text();
  EXPECT_EQ(rounds[1].sessionUser, zr::toNarrow(zrtest::kOtherUser)) << rounds[1].text();
  EXPECT_NE(rounds[1].sessionUserId, rounds[0].sessionUserId);
  EXPECT_TRUE(sawStatus(rounds[1], kAuthenticationRequired)) << rounds[1].text();
  EXPECT_TRUE(sawStatus(rounds[1], kConnected)) << rounds[1].text();

  expectCleanStop(service);
}

// The host never answers the request for credentials: deleting the client
// ends the wait (the login fails) and returns; nothing is called after.
TEST_F(ZrSdkClientSignInTest, DeletingAClientWhoseRequestForCredentialsIsUnansweredReturns) {
  zrtest::ServiceProcess service;
  startWithPassword(service);

  const Outcome unanswered = signIn("unanswered", service.tlsPort(), service.caFile(), m_password);
  EXPECT_TRUE(sawStatus(unanswered, kAuthenticationRequired)) << unanswered.text();
  EXPECT_EQ(unanswered.sessions, 0);
  EXPECT_EQ(unanswered.deleteReturned, 1) << unanswered.text();
  EXPECT_EQ(unanswered.callbacksAfterDelete, 0);
  expectOnlyProcessThreadsLeft(unanswered);

  expectCleanStop(service);
}

// The threads the process has: id and name.
using ThreadList = std::map<std::string, std::string>;

// One client's life as the desktop program would live it, from creation to
// deletion, recorded in outcome; the threads it left are those not in
// before once it was deleted. False when deleting it did not return (the
// caller must not go on).
bool runClient(const Case& c, const ThreadList& before, Outcome& outcome) {
  std::unique_ptr<ZR::ZrThreadNotificationPolicy> policy(ZR::ZrFactory::createManualNotificationPolicy(nullptr));
  EXPECT_NE(policy, nullptr);
  if (policy == nullptr) return true;
  HostJournal journal;
  std::unique_ptr<ZR::ZrManualAuthHandler> auth(ZR::ZrFactory::createManualAuthHandler());
  std::unique_ptr<ZR::ZrAuthInfo> credentials(ZR::ZrFactory::createAuthInfo());
  credentials->setDomain(zrtest::kServiceDomain);
  credentials->setUserName(zr::fromNarrow(c.user).c_str());
  credentials->setPassword(zr::fromNarrow(c.password).c_str());
  std::unique_ptr<ZR::ZrClient> client(ZR::ZrFactory::createClient(policy.get()));
  EXPECT_NE(client, nullptr);
  if (client == nullptr) return true;
  client->setAuthHandler(auth.get());
  client->setSessionListener(&journal);
  client->addConnectionListener(&journal);
  client->setStatusListener(&journal);
  client->setSsl(true, zr::fromSystemPath(c.caFile).c_str());
  // "localhost": the name the service's certificate holds.
  client->setServer(L"localhost", c.port, true, L"nimbulark-test", 1, 0, L"Linux", L"");
  client->setDataDirectory(zr::fromSystemPath(c.dataDir).c_str());
  EXPECT_EQ(client->start(), 0);

  // Credentials go in once each time they are asked for, unless the case
  // is the host that never answers.
  const bool answers = c.kind != "unanswered";
  size_t answered = 0;
  auto settled = [&] {
    policy->processNotifications();
    const std::vector<int> statuses = journal.statuses();
    size_t asked = 0;
    for (const int status : statuses) asked += status == kAuthenticationRequired ? 1 : 0;
    for (; answers && answered < asked; ++answered) auth->setCredentials(credentials.get());
    Outcome now;
    journal.fill(now);
    // The first metadata sync is waited for too.
    if (c.kind == "good" || c.kind == "twice" || c.kind == "switch") {
      return now.sessions > 0 && journal.saw(kConnected) && journal.syncedOnce();
    }
    if (c.kind == "wrong") return journal.saw(kAuthenticationFailed);
    if (c.kind == "unanswered") return asked > 0;
    return journal.saw(kServiceUnreachable) || journal.saw(kNoNetwork) || journal.saw(kConnectionLost);
  };
  EXPECT_TRUE(zrtest::waitUntil(settled)) << c.kind;
  journal.fill(outcome);

  // The client is deleted on a thread of its own, so that a delete that
  // waits for ever is seen (and reported) rather than waited for.
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    client.reset();
    deleted.store(true);
  });
  outcome.deleteReturned = zrtest::waitUntil([&] { return deleted.load(); }) ? 1 : 0;
  if (outcome.deleteReturned == 0) {
    deleter.detach();
    return false;
  }
  deleter.join();
  const int callbacks = journal.callbacks();
  for (int i = 0; i < 4; ++i) policy->processNotifications();
  outcome.callbacksAfterDelete = journal.callbacks() - callbacks;

  // A thread of the client's own may still be on its way out when the
  // client's end has returned, and one just joined stays listed until the
  // kernel has reaped it: they are given the bound to go. One that stays
  // is reported below.
  (void)zrtest::waitUntil([&] {
    for (const auto& [id, name] : threadsNow()) {
      if (before.count(id) == 0 && !isProcessThread(name)) return false;
    }
    return true;
  });
  outcome.threadsLeft.clear();
  for (const auto& [id, name] : threadsNow()) {
    if (before.count(id) == 0) outcome.threadsLeft.push_back(name);
  }
  return true;
}

// The child: one client (two, one after the other, for "twice"; for
// "switch" the second is the other user's, on a data folder of its own).
TEST(ZrSdkClientSignInChild, DISABLED_Run) {
  const char* text = std::getenv(kCaseVariable);
  ASSERT_NE(text, nullptr);
  const Case c = Case::parse(text);
  Case other = c;
  other.user = zr::toNarrow(zrtest::kOtherUser);
  other.password = zrtest::kOtherPassword;
  other.dataDir = c.dataDir + "-other";
  const ThreadList before = threadsNow();
  const int rounds = c.kind == "twice" || c.kind == "switch" ? 2 : 1;
  std::string results;
  for (int round = 0; round < rounds; ++round) {
    Outcome outcome;
    const bool ended = runClient(c.kind == "switch" && round == 1 ? other : c, before, outcome);
    results += outcome.text() + kRoundEnd;
    if (!ended) {
      // A client stuck in its end: the results go out and the process ends
      // here, since nothing would return.
      std::ofstream(c.resultFile) << results;
      std::_Exit(0);
    }
  }
  std::ofstream(c.resultFile) << results;
}

}  // namespace
}  // namespace zrsdkclientsignin_test
