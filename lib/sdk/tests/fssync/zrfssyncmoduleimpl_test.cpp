// The sync-engine module: the latest module is the process's instance;
// start needs a session on one of the library's task policies; the status
// adapter hands the application only the events of its listener's root;
// root operations and downloads do nothing before start.

#include "fssync/zrfssyncmoduleimpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/zrfactory.h"
#include "api/zrfssyncdownloadprogresslistener.h"
#include "api/zrfssyncstatusevent.h"
#include "api/zrfssyncstatuslistener.h"
#include "api/zrsession.h"
#include "api/zrthreadnotificationpolicy.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "fssync/zrfssyncstatuslisteneradapter.h"
#include "notify/zrmanualnotificationpolicy.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace zrfssyncmoduleimpl_test {
namespace {

// A session that names a policy and nothing else.
class PolicySession : public ZR::ZrSession {
 public:
  explicit PolicySession(ZR::ZrThreadNotificationPolicy* policy) : m_policy(policy) {}
  ::ZrDatastoreSession* getDatastoreSession() override { return nullptr; }
  int saveRecord(ZR::ZrRecord*) override { return 1; }
  bool removeRecord(const wchar_t*) override { return true; }
  ZR::ZrThreadNotificationPolicy* getNotificationPolicy() override { return m_policy; }
  std::wstring hashWithPassword(const wchar_t*) override { return {}; }
  const wchar_t* getUserName() override { return L""; }
  const wchar_t* getDisplayName() override { return L""; }
  int getUserId() override { return -1; }

 private:
  // Borrowed, not owned: the policy has to outlive the session, so the tests declare it first or
  // take the fixture's.
  ZR::ZrThreadNotificationPolicy* const m_policy;
};

// Derives straight from the public interface, so there is no task manager behind it for notices to
// be queued on. It reports itself enabled, so a refusal cannot come from that flag.
class ForeignPolicy : public ZR::ZrThreadNotificationPolicy {
 public:
  int processNotifications() override { return 0; }
  bool isEnabled() override { return true; }
  void setEnabled(bool) override {}
};

// Keeps the text and status of each delivered event at the same index of two vectors, so a test
// can check order and content together.
class RootStatusJournal : public ZR::ZrFsSyncStatusListener {
 public:
  explicit RootStatusJournal(std::wstring path) : m_path(std::move(path)) {}
  // The pointer stays valid for the journal's lifetime because m_path is const.
  const wchar_t* getPath() override { return m_path.c_str(); }
  void handleStatusEvent(ZR::ZrFsSyncStatusEvent* event) override {
    // This is the event's text, not its root id: an event posted with "/home/u/A" for root
    // "/7/root-a" is journaled as "/home/u/A".
    texts.push_back(event->getPath());
    statuses.push_back(event->getStatus());
  }
  std::vector<std::wstring> texts;
  std::vector<int> statuses;

 private:
  const std::wstring m_path;
};

class DownloadJournal : public ZR::ZrFsSyncDownloadProgressListener {
 public:
  void downloadProgress(const wchar_t*, bool) override { ++calls; }
  int calls = 0;
};

// A positive result means that notices are left over, so the loop calls again, at most eight
// times, which keeps a notice that reposts itself from hanging the test. One more call follows in
// every case: if the first returns 0, the policy is drained twice in total.
void drain(ZR::ZrThreadNotificationPolicy& policy) {
  for (int i = 0; i < 8 && policy.processNotifications() > 0; ++i) {
  }
  (void)policy.processNotifications();
}

// The remaining count comes back to the listener as getStatus, and the text as getPath.
void postRootStatus(const std::wstring& text, const std::wstring& rootId, int32_t remaining) {
  ZrPlatformEventManager::instance()->postEvent(new ZrFsSyncStatusEvent(text, ZrPath(rootId, L'/'), remaining));
}

class ZrFsSyncModuleImplTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZrThreadTaskManager::getDefault()->start(); }

  // Without a helper nobody is told that work waits, so notices run only when a test drains the
  // policy. Each test gets a fresh one, and it outlives the modules and sessions local to the test
  // body.
  ZRIMPL::ZrManualNotificationPolicy m_policy{nullptr};
};

ZR_THREADED_SUITE(ZrFsSyncModuleImplTest);

TEST_F(ZrFsSyncModuleImplTest, TheLatestModuleIsTheInstance) {
  std::unique_ptr<ZR::ZrFsSyncModule> first(ZR::ZrFactory::createFsSyncModule());
  std::unique_ptr<ZR::ZrFsSyncModule> second(ZR::ZrFactory::createFsSyncModule());
  EXPECT_EQ(ZRIMPL::ZrFsSyncModuleImpl::getInstance(), second.get());
  second.reset();
  // The instance does not fall back to the first module, although that one is still alive.
  EXPECT_EQ(ZRIMPL::ZrFsSyncModuleImpl::getInstance(), nullptr);
}

TEST_F(ZrFsSyncModuleImplTest, StartNeedsASessionOnATaskPolicy) {
  ZRIMPL::ZrFsSyncModuleImpl module;
  ForeignPolicy foreign;
  PolicySession foreignSession(&foreign);
  EXPECT_EQ(module.start(&foreignSession), ZR::ZrModule::kModuleRefused);
  EXPECT_EQ(module.start(nullptr), ZR::ZrModule::kModuleRefused);
  EXPECT_FALSE(module.isReady());
  EXPECT_EQ(module.getStatusAdapter(), nullptr);
  // The same module is used again on purpose: a refused start must not prevent a later good one.
  PolicySession session(&m_policy);
  EXPECT_EQ(module.start(&session), ZR::ZrModule::kModuleOk);
  EXPECT_TRUE(module.isReady());
  EXPECT_NE(module.getStatusAdapter(), nullptr);
  EXPECT_EQ(module.stop(), ZR::ZrModule::kModuleOk);
  EXPECT_FALSE(module.isReady());
}

TEST_F(ZrFsSyncModuleImplTest, OnlyTheListenersRootReachesIt) {
  ZRIMPL::ZrFsSyncModuleImpl module;
  PolicySession session(&m_policy);
  ASSERT_EQ(module.start(&session), ZR::ZrModule::kModuleOk);
  RootStatusJournal journal(L"/7/root-a");
  module.getStatusAdapter()->setListener(&journal);
  // Of the four events the first and last match. The second names another root, and the third lies
  // below the listener's root, which shows that the root id is compared whole and not as a prefix.
  // The last has an empty text and status 0 and is still delivered.
  postRootStatus(L"/home/u/A", L"/7/root-a", 3);
  postRootStatus(L"/home/u/B", L"/7/root-b", 2);
  postRootStatus(L"/home/u/A/x", L"/7/root-a/x", 1);
  postRootStatus(L"", L"/7/root-a", 0);
  EXPECT_TRUE(journal.texts.empty());  // delivered when the policy is drained
  drain(m_policy);
  EXPECT_EQ(journal.texts, (std::vector<std::wstring>{L"/home/u/A", L""}));
  EXPECT_EQ(journal.statuses, (std::vector<int>{3, 0}));

  // Another listener's unregistration leaves this one; its own ends it.
  RootStatusJournal other(L"/7/root-a");
  // The other listener has the same path, so removal must go by the listener itself and not by its
  // root.
  module.unregisterStatusListener(&other);
  postRootStatus(L"/home/u/A", L"/7/root-a", 5);
  // Draining before the unregistration delivers status 5 while the journal is still registered;
  // status 4, posted afterwards, must not appear.
  drain(m_policy);
  module.unregisterStatusListener(&journal);
  postRootStatus(L"/home/u/A", L"/7/root-a", 4);
  drain(m_policy);
  EXPECT_EQ(journal.statuses, (std::vector<int>{3, 0, 5}));
}

TEST_F(ZrFsSyncModuleImplTest, RootOperationsAndDownloadsNeedAStartedModule) {
  ZRIMPL::ZrFsSyncModuleImpl module;
  RootStatusJournal journal(L"/7/root-a");
  DownloadJournal downloads;
  // The listeners are real, so the empty journals at the end show that calls made before start are
  // dropped, not kept until the module runs.
  module.stopSyncingRoot(L"/7/root-a", L"/home/u/A", &journal);
  module.deleteRoot(L"/7/root-a", &journal);
  EXPECT_FALSE(module.downloadFile(L"/7/file", &downloads));
  // Starts as null so that a write through the reference would show.
  wchar_t* pending = nullptr;
  EXPECT_FALSE(module.isAnyRootPendingStopSync(pending));
  EXPECT_EQ(pending, nullptr);
  PolicySession session(&m_policy);
  ASSERT_EQ(module.start(&session), ZR::ZrModule::kModuleOk);
  EXPECT_FALSE(module.downloadFile(L"/7/file", nullptr));
  // Runs whatever the calls above might have queued; without it the empty journals would prove
  // nothing.
  drain(m_policy);
  EXPECT_TRUE(journal.statuses.empty());
  EXPECT_EQ(downloads.calls, 0);
}

TEST_F(ZrFsSyncModuleImplTest, ADownloadIsCompleteWhenThePathExists) {
  // Never started: the answer depends on the path alone, and a null path counts as not complete.
  ZRIMPL::ZrFsSyncModuleImpl module;
  EXPECT_TRUE(module.isFileDownloadComplete(L"/"));  // a directory counts
  EXPECT_FALSE(module.isFileDownloadComplete(L"/nonexistent/zr-sdk-test"));
  EXPECT_FALSE(module.isFileDownloadComplete(nullptr));
}

TEST_F(ZrFsSyncModuleImplTest, TheEngineDatabaseDumpMakesItsFolderAndSkipsAPathItCannotWrite) {
  ZRIMPL::ZrFsSyncModuleImpl module;
  zrtest::TempDir dir;
  // Neither "audit" nor "fsdb" exists in the new directory, so the dump has to create two levels.
  const std::string dump = dir.path("audit/fsdb/fsdb.xml");
  module.dumpFsDb(nullptr, zr::fromSystemPath(dump));
  const std::string text = zrtest::readFile(dump);
  EXPECT_NE(text.find("<fsdb>"), std::string::npos) << text;
  // A module without a session still writes its reconciliation element, with chid 0.
  EXPECT_NE(text.find("<reconciliation chid=\"0\" />"), std::string::npos) << text;
  // A path below a file cannot be made: nothing is written, nothing thrown.
  zrtest::writeFile(dir.path("plain"), "x");
  module.dumpFsDb(nullptr, zr::fromSystemPath(dir.path("plain/fsdb.xml")));
  // The file standing in the way keeps its content.
  EXPECT_EQ(zrtest::readFile(dir.path("plain")), "x");
}

}  // namespace
}  // namespace zrfssyncmoduleimpl_test
