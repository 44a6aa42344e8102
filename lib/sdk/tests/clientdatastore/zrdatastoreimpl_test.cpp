// The client's datastore: the connection status codes it reports for login
// outcomes (by the table, some only while no user is known), user changes,
// sync events (a change of state only) and quota events; the proxy that
// goes with an ended client; and open, which reports 104 for a missing
// server or data directory, an unknown cache database kind or a
// configuration file that does not parse, and with an override file leaves
// the rest to that file and creates the session once the lifecycle has
// started. Opens run in a child process each: the core's lifecycle runs
// once per process.

#include "clientdatastore/zrdatastoreimpl.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/zrconnectionlistener.h"
#include "api/zrsession.h"
#include "api/zrsessionlistener.h"
#include "api/zrsyncerrorlistener.h"
#include "clientdatastore/zrconnectionstatus.h"
#include "clientdatastore/zrloginstatustable.h"
#include "clientsession/zrsessionimpl.h"
#include "constants/zrstartupconstants.h"
#include "event/zrplatformevents.h"
#include "event/zrsyncstatus.h"
#include "handshake/zrcapability.h"
#include "handshake/zrredirectinfo.h"
#include "login/zrloginhandler.h"
#include "login/zrlogininfo.h"
#include "login/zrloginmanager.h"
#include "notify/zrmanualnotificationpolicy.h"
#include "protocol/zrconnectionmanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrspawnself.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "update/zrupdatemanager.h"

namespace zrdatastoreimpl_test {
namespace {

using ZRIMPL::ZrConnectionStatus;
using ZRIMPL::ZrDatastoreImpl;

constexpr char kOpenCaseVariable[] = "ZR_SDK_OPEN_CASE";
constexpr char kOpenDirVariable[] = "ZR_SDK_OPEN_DIR";

class StatusJournal : public ZR::ZrConnectionListener {
 public:
  void connectionStatusChanged(int status) override { codes.push_back(status); }
  std::vector<int> codes;
};

class SessionJournal : public ZR::ZrSessionListener {
 public:
  void sessionCreated(ZR::ZrSession* session) override { sessions.push_back(session); }
  void sessionEnded(int) override {}
  std::vector<ZR::ZrSession*> sessions;
};

class QuotaJournal : public ZR::ZrSyncErrorListener {
 public:
  void readOnlyFileChanged(const wchar_t*) override {}
  void ownerOverQuota(int ownerId, const wchar_t* name, bool flag) override {
    owners.push_back(ownerId);
    names.push_back(name);
    flags.push_back(flag);
  }
  std::vector<int> owners;
  std::vector<std::wstring> names;
  std::vector<bool> flags;
};

void drain(ZR::ZrThreadNotificationPolicy& policy) {
  for (int i = 0; i < 8 && policy.processNotifications() > 0; ++i) {
  }
  (void)policy.processNotifications();
}

ZrSyncEvent syncEvent(bool connected) {
  ZrSyncStatus status;
  status.m_connected = connected;
  return ZrSyncEvent(status);
}

class ZrDatastoreImplTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZrThreadTaskManager::getDefault()->start(); }

  void SetUp() override {
    m_datastore = std::make_unique<ZrDatastoreImpl>(&m_policy);
    m_datastore->addConnectionListener(&m_journal);
  }

  ZRIMPL::ZrManualNotificationPolicy m_policy{nullptr};
  StatusJournal m_journal;
  std::unique_ptr<ZrDatastoreImpl> m_datastore;
};

ZR_THREADED_SUITE(ZrDatastoreImplTest);

TEST(ZrLoginStatusTableTest, EachLoginStatusHasItsCode) {
  struct Case {
    int32_t status;
    bool progress;
    int code;
    bool onlyWithoutUser;
  };
  const Case cases[] = {
      {0, true, ZrConnectionStatus::kNone, false},
      {1, true, ZrConnectionStatus::kAuthenticationFailed, false},
      {2, true, ZrConnectionStatus::kAuthenticationFailed, false},
      {3, true, ZrConnectionStatus::kAccountDisabled, false},
      {4, false, ZrConnectionStatus::kServiceUnreachable, true},
      {5, false, ZrConnectionStatus::kServiceUnreachable, true},
      {6, true, ZrConnectionStatus::kUpgradeRequired, false},
      {7, true, ZrConnectionStatus::kAddressUnverified, false},
      {8, false, ZrConnectionStatus::kConnectionLost, true},
      {9, false, ZrConnectionStatus::kProxyError, false},
      {10, false, ZrConnectionStatus::kProxyError, false},
      {11, false, ZrConnectionStatus::kProxyError, false},
      {12, false, ZrConnectionStatus::kMetadataMismatch, false},
      {13, false, ZrConnectionStatus::kServiceUnreachable, true},
      {-1, false, ZrConnectionStatus::kServiceUnreachable, true},
  };
  for (const Case& c : cases) {
    const auto outcome = ZRIMPL::ZrLoginStatusTable::outcomeOf(c.status);
    EXPECT_EQ(outcome.marksLoginProgress, c.progress) << c.status;
    EXPECT_EQ(outcome.code, c.code) << c.status;
    EXPECT_EQ(outcome.onlyWithoutUserId, c.onlyWithoutUser) << c.status;
  }
}

TEST_F(ZrDatastoreImplTest, LoginStatusesReportTheirCodesAndSomeOnlyWithoutAUser) {
  ASSERT_EQ(ZrLoginManager::instance()->getUserId(), ZrLoginManager::kNoBucket);
  for (const int32_t status : {0, 2, 8, 9, 12, 99}) m_datastore->notifyLoginStatus(status);
  EXPECT_EQ(m_journal.codes, (std::vector<int>{102, 109, 108, 112, 100}));

  // A user becomes known (the login manager tells its handler, which
  // reports nothing for a success).
  m_journal.codes.clear();
  ZrLoginInfo login;
  login.setUserName(L"someone@nimbulark.test");
  login.setUserId(42);
  ZrLoginManager::instance()->onLoginStatus(login, ZrLoginHandler::kStatusSucceeded);
  ASSERT_EQ(ZrLoginManager::instance()->getUserId(), 42);
  for (const int32_t status : {8, 99, 1, 3}) m_datastore->notifyLoginStatus(status);
  EXPECT_EQ(m_journal.codes, (std::vector<int>{102, 111}));
}

TEST_F(ZrDatastoreImplTest, ACredentialRequestReportsTwoAndUserChangesReport115) {
  ZrLoginInfo login;
  EXPECT_FALSE(m_datastore->getCredentials(login, L"nimbulark.com"));  // no handler yet
  EXPECT_TRUE(m_datastore->checkUserId(ZrLoginInfo::kNoUserId, 7));
  EXPECT_TRUE(m_datastore->checkUserId(7, 7));
  EXPECT_FALSE(m_datastore->checkUserId(7, 8));
  ZrCapability protocol(ZrCapability::kProtocolKey, L"protocol", ZrVersion());
  protocol.setUpdateStatus(ZrCapability::OK);
  m_datastore->checkCapability(protocol);
  protocol.setUpdateStatus(ZrCapability::MANDATORY);
  m_datastore->checkCapability(protocol);
  EXPECT_EQ(m_journal.codes, (std::vector<int>{2, 115, 106}));
}

TEST_F(ZrDatastoreImplTest, SyncEventsReportOnlyChangesOfTheConnection) {
  for (const bool connected : {true, true, false, false, true}) {
    ZrSyncEvent event = syncEvent(connected);
    ASSERT_TRUE(m_datastore->accepts(&event));
    m_datastore->handle(&event);
  }
  EXPECT_EQ(m_journal.codes, (std::vector<int>{0, 1, 0}));
}

TEST_F(ZrDatastoreImplTest, QuotaAndWipeEventsReachTheirListeners) {
  QuotaJournal quota;
  m_datastore->setSyncErrorListener(&quota);
  ZrSharedFolderQuotaEvent over(L"Team folder", 17, true);
  ZrDataWipedEvent wiped;
  ZrFileSystemScanEvent other;
  EXPECT_FALSE(m_datastore->accepts(&other));
  m_datastore->handle(&over);
  m_datastore->handle(&wiped);
  EXPECT_EQ(quota.owners, std::vector<int>{17});
  EXPECT_EQ(quota.names, std::vector<std::wstring>{L"Team folder"});
  EXPECT_EQ(quota.flags, std::vector<bool>{true});
  EXPECT_EQ(m_journal.codes, std::vector<int>{ZrConnectionStatus::kDataWiped});
}

// A new replica's login for its volume id runs before the replica is
// mounted: the login's questions find no replica, and nothing throws.
TEST_F(ZrDatastoreImplTest, WithoutAMountedReplicaTheLoginFindsNoGenerationAndNoRedirect) {
  EXPECT_EQ(m_datastore->getMetadataGeneration(), ZrDatastoreImpl::kNoMetadataGeneration);
  m_datastore->setMetadataGeneration(7);
  EXPECT_EQ(m_datastore->getMetadataGeneration(), ZrDatastoreImpl::kNoMetadataGeneration);
  ZrRedirectInfo where;
  EXPECT_FALSE(m_datastore->loadRedirectInfo(where));
  EXPECT_FALSE(m_datastore->storeRedirectInfo(where));
}

// The connection manager outlives the client: the proxy, with its
// credentials, is the ended client's, and the process's next client (maybe
// another user's, which set none) must not connect through it.
TEST_F(ZrDatastoreImplTest, AnEndedClientLeavesNoProxyToTheNextOne) {
  ZrConnectionManager* connections = ZrConnectionManager::instance();
  m_datastore->setProxy(L"proxy.example", 3128, L"alice", L"secret", L"corp");
  ASSERT_TRUE(connections->isProxyConfigured());
  m_datastore.reset();
  EXPECT_FALSE(connections->isProxyConfigured());
  EXPECT_FALSE(connections->getStartWithProxy());

  ZrDatastoreImpl next(&m_policy);
  EXPECT_FALSE(connections->isProxyConfigured());
}

TEST_F(ZrDatastoreImplTest, OpenWithoutServerOrDataDirectoryReports104AndOpensNothing) {
  m_datastore->open(nullptr, L"host", 443, true, L"c", ZR::ZrVersion(2, 0), L"os", L"", nullptr);
  m_datastore->open(L"/tmp", L"", 443, true, L"c", ZR::ZrVersion(2, 0), L"os", L"", nullptr);
  m_datastore->open(L"/tmp", L"host", 0, true, L"c", ZR::ZrVersion(2, 0), L"os", L"", nullptr);
  EXPECT_EQ(m_journal.codes, (std::vector<int>{104, 104, 104}));
  EXPECT_FALSE(m_datastore->isOpened());
  EXPECT_EQ(m_datastore->getSession(), nullptr);
}

// ---- Opens, one per child process ----

// Runs the child case in a child process over a data directory of its own;
// the child's assertions decide its exit status.
void runOpenCase(const std::string& name, const std::string& overrideConf, const std::string& conf) {
  zrtest::TempDir dir;
  if (!overrideConf.empty()) zrtest::writeFile(dir.path("sdk_override.conf"), overrideConf);
  if (!conf.empty()) zrtest::writeFile(dir.path("sdk.conf"), conf);
  // Left open to others, as an umask of 022 would make them.
  ::chmod(dir.path("").c_str(), 0755);
  if (!overrideConf.empty()) ::chmod(dir.path("sdk_override.conf").c_str(), 0644);
  const std::string caseText = name + ":" + dir.path("");
  const pid_t child = zrtest::spawnSelfTest("ZrDatastoreOpenChild.DISABLED_Run", kOpenCaseVariable, caseText, {});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << name;
  EXPECT_EQ(WEXITSTATUS(status), 0) << name << ": the child's expectations failed (see its output)";
}

TEST(ZrDatastoreOpenTest, AnUnknownCacheDatabaseKindReports104AndNoSession) { runOpenCase("badkind", "", ""); }

TEST(ZrDatastoreOpenTest, AConfigurationThatDoesNotParseReports104) { runOpenCase("badconf", "", "<config><broken"); }

TEST(ZrDatastoreOpenTest, AnOverrideFileConfiguresTheCoreAndTheSessionFollowsTheLifecycle) {
  // A volume with an id of its own that needs no service to open (a client
  // replica's first open asks the service for the user's quota record).
  runOpenCase("override",
              "<config><volume_manager><local_volume mount_point='/' id='7' server='true'><database type='MemDb'/>"
              "</local_volume></volume_manager></config>",
              "");
}

// The update manager compares the service's required version with the
// program's whole version, not with the host's major and minor alone (2.0
// here, which any required 2.0 revision would pass).
TEST(ZrDatastoreOpenTest, AutomaticUpdateChecksAgainstTheProgramsWholeVersion) {
  runOpenCase("autoupdate",
              "<config><volume_manager><local_volume mount_point='/' id='7' server='true'><database type='MemDb'/>"
              "</local_volume></volume_manager></config>",
              "");
}

// The child: one open of the case named in the environment.
TEST(ZrDatastoreOpenChild, DISABLED_Run) {
  const char* text = std::getenv(kOpenCaseVariable);
  ASSERT_NE(text, nullptr);
  const std::string caseText = text;
  const std::string name = caseText.substr(0, caseText.find(':'));
  const std::wstring dir = zr::fromSystemPath(caseText.substr(caseText.find(':') + 1));
  ZrThreadTaskManager::getDefault()->start();
  ZRIMPL::ZrManualNotificationPolicy policy(nullptr);
  StatusJournal journal;
  SessionJournal sessions;
  {
    ZrDatastoreImpl datastore(&policy);
    datastore.addConnectionListener(&journal);
    datastore.addSessionListener(&sessions);
    if (name == "badkind") datastore.setCacheDatabaseKind(2);
    // No check comes due while the child runs.
    if (name == "autoupdate") datastore.setAutoUpdate(L"https://updates.invalid/version.xml", 0, 86400);
    datastore.open(dir.c_str(), L"127.0.0.1", 1, false, L"sdk-test", ZR::ZrVersion(2, 0), L"Linux", L"", nullptr);
    drain(policy);
    if (name == "override") {
      EXPECT_TRUE(journal.codes.empty());
      ASSERT_TRUE(datastore.isOpened());
      ASSERT_NE(datastore.getSession(), nullptr);
      EXPECT_EQ(sessions.sessions, std::vector<ZR::ZrSession*>{datastore.getSession()});
      // Throttling set twice alike is one change of the connection manager.
      datastore.setThrottlePercent(80);
      datastore.setThrottlePercent(80);
      EXPECT_EQ(datastore.getThrottleChangeCount(), 1);
      // The data directory and the files in it are the user's alone.
      struct stat folder {};
      struct stat file {};
      ASSERT_EQ(::stat(zr::toSystemPath(dir).c_str(), &folder), 0);
      ASSERT_EQ(::stat((zr::toSystemPath(dir) + "/sdk_override.conf").c_str(), &file), 0);
      EXPECT_EQ(folder.st_mode & 077, 0u);
      EXPECT_EQ(file.st_mode & 077, 0u);
    } else if (name == "autoupdate") {
      ASSERT_TRUE(datastore.isOpened());
      EXPECT_EQ(ZrUpdateManager::instance()->getCurrentVersion().toString(), zr::clientVersion().toString());
    } else {
      EXPECT_EQ(journal.codes, std::vector<int>{ZrConnectionStatus::kConfigurationError});
      EXPECT_FALSE(datastore.isOpened());
      EXPECT_EQ(datastore.getSession(), nullptr);
      EXPECT_TRUE(sessions.sessions.empty());
    }
  }
  // The child's verdict is its exit status.
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace zrdatastoreimpl_test
