// The client: start refuses a missing handler, server or data directory
// (in that order) and then opens nothing; the factory makes a client only
// for the library's own policies; connection notices queued on a manual
// policy reach the host only while the client lives.

#include "client/zrclientimpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api/zrauthhandler.h"
#include "api/zrauthinfo.h"
#include "api/zrconnectionlistener.h"
#include "api/zrfactory.h"
#include "api/zrthreadnotificationpolicy.h"
#include "clientdatastore/zrdatastoreimpl.h"
#include "clientsession/zrsessionimpl.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "event/zrsyncstatus.h"
#include "log/zrlog.h"
#include "notify/zrmanualnotificationpolicy.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "update/zrdownloadedfile.h"
#include "update/zrupdatehandler.h"
#include "update/zrupdatemanager.h"

namespace zrclientimpl_test {
namespace {

class NoCredentials : public ZR::ZrAuthHandler {
 public:
  bool authRequested(ZR::ZrAuthInfo*) override { return false; }
};

class StatusJournal : public ZR::ZrConnectionListener {
 public:
  void connectionStatusChanged(int status) override { codes.push_back(status); }
  std::vector<int> codes;
};

// A policy of the host's own making.
class ForeignPolicy : public ZR::ZrThreadNotificationPolicy {
 public:
  int processNotifications() override { return 0; }
  bool isEnabled() override { return true; }
  void setEnabled(bool) override {}
};

void drain(ZR::ZrThreadNotificationPolicy& policy) {
  // Each call runs what is due; the serial group hands its next task over
  // as the last one ends.
  for (int i = 0; i < 8 && policy.processNotifications() > 0; ++i) {
  }
  (void)policy.processNotifications();
}

void postSyncEvent(bool connected) {
  ZrSyncStatus status;
  status.m_connected = connected;
  ZrPlatformEventManager::instance()->postEvent(new ZrSyncEvent(status));
}

class ZrClientImplTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZrThreadTaskManager::getDefault()->start(); }

  ZRIMPL::ZrManualNotificationPolicy m_policy{nullptr};
  NoCredentials m_credentials;
};

ZR_THREADED_SUITE(ZrClientImplTest);

TEST_F(ZrClientImplTest, StartRefusesMissingSettingsInOrderAndOpensNothing) {
  struct Case {
    bool handler;
    const wchar_t* host;
    int port;
    const wchar_t* dataDir;
    int expected;
  };
  const Case cases[] = {
      {false, nullptr, 0, nullptr, ZRIMPL::ZrClientImpl::kNoAuthHandler},
      {false, L"host", 443, L"/tmp/data", ZRIMPL::ZrClientImpl::kNoAuthHandler},
      {true, nullptr, 443, L"/tmp/data", ZRIMPL::ZrClientImpl::kNoServer},
      {true, L"host", 0, L"/tmp/data", ZRIMPL::ZrClientImpl::kNoServer},
      {true, L"", 443, nullptr, ZRIMPL::ZrClientImpl::kNoServer},
      {true, L"host", 443, nullptr, ZRIMPL::ZrClientImpl::kNoDataDirectory},
      {true, L"host", 443, L"", ZRIMPL::ZrClientImpl::kNoDataDirectory},
  };
  for (const Case& c : cases) {
    ZRIMPL::ZrClientImpl client(&m_policy);
    if (c.handler) client.setAuthHandler(&m_credentials);
    client.setServer(c.host, c.port, true, L"sdk-test", 2, 0, L"Linux", L"");
    client.setDataDirectory(c.dataDir);
    EXPECT_EQ(client.start(), c.expected) << (c.host ? c.host : L"(null)") << " " << c.port;
    EXPECT_EQ(client.getOpenCount(), 0);
    EXPECT_FALSE(client.getDatastore()->isOpened());
  }
}

TEST_F(ZrClientImplTest, FactoryMakesClientsAndSessionsOnlyForTheLibrarysPolicies) {
  ForeignPolicy foreign;
  EXPECT_EQ(ZR::ZrFactory::createClient(&foreign), nullptr);
  EXPECT_EQ(ZR::ZrFactory::createSession(&foreign), nullptr);
  EXPECT_EQ(ZR::ZrFactory::createClient(nullptr), nullptr);
  std::unique_ptr<ZR::ZrClient> client(ZR::ZrFactory::createClient(&m_policy));
  EXPECT_NE(dynamic_cast<ZRIMPL::ZrClientImpl*>(client.get()), nullptr);
}

TEST_F(ZrClientImplTest, ConnectionNoticesReachTheHostOnlyWhileTheClientLives) {
  StatusJournal journal;
  {
    auto client = std::make_unique<ZRIMPL::ZrClientImpl>(&m_policy);
    client->addConnectionListener(&journal);
    postSyncEvent(true);
    drain(m_policy);
    ASSERT_EQ(journal.codes, std::vector<int>{0});
    // Queued, not yet delivered, when the host lets the client go.
    postSyncEvent(false);
    client.reset();
  }
  drain(m_policy);
  EXPECT_EQ(journal.codes, std::vector<int>{0});
}

// The update manager keeps the client's update adapter after the client,
// and an update found later goes to it: the session the client gave it
// (its datastore's, which ends with the client) is no longer there.
TEST_F(ZrClientImplTest, AnUpdateFoundAfterTheClientEndedFindsNoSession) {
  zrtest::LogCapture log(zrGetLogger(L"libclient.UpdateHandler"), ZR_LOG_DEBUG3);
  ZRIMPL::ZrSessionImpl session(ZrThreadTaskManager::getDefault(), 0);
  ::ZrUpdateHandler* kept = nullptr;
  {
    ZRIMPL::ZrClientImpl client(&m_policy);
    client.setUpdateHandler(nullptr);
    client.setAutoUpdate(L"https://updates.invalid/version.xml", 0, 0);
    client.sessionCreated(&session);
    kept = ZrUpdateManager::instance()->getUpdateHandler();
  }
  ASSERT_NE(kept, nullptr);
  ZrDownloadedFile installer;
  kept->handleDownloadComplete(installer);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Skipping upgrade because session isnt created yet"));
  ZrUpdateManager::instance()->setUpdateHandler(nullptr);
  delete kept;  // the manager never frees the adapters it was given
}

}  // namespace
}  // namespace zrclientimpl_test
