// Tests of the sync manager: configuration, start and stop, manual start,
// the sync-counter check, restarts and the channel triggers. The local
// replica and the "service" are two local volumes; restarts run on a manual
// pool the tests pump by hand.

#include "syncmanager/zrsyncmanager.h"
#include "platform/zrmutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audit/zrauditdump.h"
#include "collection/zrcollection.h"
#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "diffsync/zrdiffsyncmanager.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "login/zrloginmanager.h"
#include "login/zrloginstatusupdatelistener.h"
#include "response/zrdatastorecounter.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "share/zrreceivedshareinfo.h"
#include "syncmanager/zrsharedfoldersyncset.h"
#include "syncmanager/zrsyncmanagertestsupport.h"
#include "syncmanager/zrsyncset.h"
#include "task/zrmanualtaskmanager.h"
#include "task/zrtask.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "upload/zrchidrecord.h"
#include "upload/zrclientfiletransferfailurereporter.h"
#include "upload/zrfileuploadqueue.h"

namespace zrsyncmanager_test {
namespace {

using zrlocalvolumetest::MemStore;
using zrlocalvolumetest::openSeeded;
using zrlocalvolumetest::prepareTypes;
using zrlocalvolumetest::superUser;
using zrlocalvolumetest::VolumeRig;

using namespace zrsyncmanagertest;

// Its working path is /zr/30, which the expected log lines further down spell out.
constexpr int32_t kOtherBucket = 30;

// What the manager did to its sync sets, in order.
class SetJournal {
 public:
  // Locked because a set may be started or stopped on a pool thread while the test reads the
  // entries.
  void add(std::wstring entry) {
    ZrMutexLock lock(m_mutex);
    m_entries.push_back(std::move(entry));
  }
  std::vector<std::wstring> entries() {
    ZrMutexLock lock(m_mutex);
    return m_entries;
  }

 private:
  ZrMutex m_mutex;
  std::vector<std::wstring> m_entries;
};

// A set whose syncers only leave a line such as "start 30" or "stop 30" in the journal, so the
// manager can run its sets without any transfer. Starting and stopping still go through the base
// class, which writes the log lines that many tests count.
class RecordingSyncSet : public ZrSyncSet {
 public:
  RecordingSyncSet(ZrSyncHost* host, const ZrDsId& path, uint32_t volumeId, bool isPublic, SetJournal* journal)
      : ZrSyncSet(host, path, volumeId, isPublic), m_journal(journal) {}
  void startSyncers() override {
    std::wstring entry = L"start ";
    entry += std::to_wstring(getBucketId());
    m_journal->add(entry);
  }
  void notifyInitialSyncComplete(ZrVolumeSyncer*) override {}
  void stopSyncers() override {
    std::wstring entry = L"stop ";
    entry += std::to_wstring(getBucketId());
    m_journal->add(entry);
  }

 private:
  // Borrowed from the rig, and used as late as the last stopSyncers() call, so the journal has to
  // outlive the set.
  SetJournal* m_journal;
};

// Counts the "sync" events.
class SyncEventCounter : public ZrPlatformEventListener {
 public:
  // Counts from construction on. Events posted before are missed, so tests create the counter
  // ahead of the start they want to observe.
  SyncEventCounter() { startListening(); }
  ~SyncEventCounter() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override { return event->getName() == L"sync"; }
  // Events are delivered on another thread, hence the atomic count and the waitUntil() calls
  // around count().
  void handle(ZrPlatformEvent*) override { m_count.fetch_add(1); }
  int count() const { return m_count.load(); }

 private:
  std::atomic<int> m_count{0};
};

// The login statuses the login manager passes on.
class LoginStatuses : public ZrLoginStatusUpdateListener {
 public:
  void loginStatus(int32_t status) override {
    ZrMutexLock lock(m_mutex);
    m_statuses.push_back(status);
  }
  // Returns a copy made under the lock, so the caller can compare it while further statuses come
  // in.
  std::vector<int32_t> statuses() {
    ZrMutexLock lock(m_mutex);
    return m_statuses;
  }

 private:
  ZrMutex m_mutex;
  std::vector<int32_t> m_statuses;
};

// Looks for part anywhere within a line, so an expected text also matches when the log line
// carries more around it.
bool contains(const std::vector<std::wstring>& lines, const std::wstring& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::wstring& l) { return l.find(part) != l.npos; });
}

constexpr wchar_t kServerConfig[] =
    L"<config><sync_manager><sync_server hostname='sync.example' port='443' ssl='true'/></sync_manager></config>";
// The public buckets 40 and 41 give a manager a second set beside the user's own.
constexpr wchar_t kServerWithPublicBucket40[] =
    L"<config><public_bucket id='40'/><sync_manager><sync_server hostname='sync.example' port='443' "
    L"ssl='true'/></sync_manager></config>";
constexpr wchar_t kServerWithPublicBucket41[] =
    L"<config><public_bucket id='41'/><sync_manager><sync_server hostname='sync.example' port='443' "
    L"ssl='true'/></sync_manager></config>";

// A local replica, a service volume, and a sync manager over both.
class SyncManagerRig {
 public:
  // With manualRestarts the manager queues its restarts on m_restarts, where they wait until a
  // test calls runRestartTask(). Without it the option stays unset and restarts are left to the
  // manager's default; tests about the lifecycle alone use that form.
  explicit SyncManagerRig(bool manualRestarts = true) {
    prepareTypes();
    // Answers to the service's counter read and platform events run there.
    ZrThreadTaskManager::getDefault()->start();
    m_pool.start();
    openSeeded(m_local, m_localStore, kLocalVolumeId, false, {});
    openSeeded(m_service, m_serviceStore, kServiceVolumeId, true, {});
    // The manager takes as its replica the local volume mounted at the root path. Without this
    // mount lifecycleStart() throws, as one test below shows.
    m_volumes.mountVolume(ZrDsId(L"/"), m_local.volume.get());
    m_serviceSession = std::make_unique<ZrDatastoreSession>(m_service.volume.get(), &m_pool);
    m_serviceSession->open(superUser());
    m_localSession = std::make_unique<ZrDatastoreSession>(m_local.volume.get(), &m_pool);
    m_localSession->open(superUser());
    // Lets a test see what the manager sends through the login manager, such as the status for a
    // refused sync.
    m_local.logins.registerLogStatusListner(&m_loginStatuses);

    ZrSyncManager::Options options;
    options.loginManager = &m_local.logins;
    options.volumeManager = &m_volumes;
    if (manualRestarts) options.restartTaskManager = &m_restarts;
    options.serviceVolume = m_service.volume.get();
    // Plays the service's compare-and-increment: it returns the new value, or 0 when nothing was
    // changed. With a stored 5, an expected 5 writes and returns 6, while an expected 4 returns 0.
    // A missing counter reads as 0, so an expected 0 creates it with 1.
    options.incrServerCounterIfEqual = [this](const ZrDsId& path, int64_t expected) -> int64_t {
      // Counted before anything can fail, so refused attempts are included.
      ++m_serverIncrements;
      // The hook runs while the manager is still waiting for this answer, so a test can act in the
      // middle of the counter check.
      if (m_onServerIncrement) m_onServerIncrement();
      if (m_failServerIncrement) return 0;
      if (counterValue(*m_serviceSession, path) != expected) return 0;
      writeCounter(*m_serviceSession, path, expected + 1);
      return expected + 1;
    };
    // A queue that never starts and a differential sync that is off: these
    // tests schedule no uploads, and leave the process's own alone.
    ZrFileUploadQueue::Options queueOptions;
    queueOptions.makeSession = [this](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(m_service.volume.get(), callbacks);
    };
    queueOptions.hasSyncConfiguration = [] { return false; };
    m_uploadQueue = std::make_unique<ZrFileUploadQueue>(std::move(queueOptions));
    // The manager gets a bare pointer here, and again for the differential sync; the rig keeps
    // both objects and must destroy them after the manager.
    options.uploadQueue = m_uploadQueue.get();
    ZrDiffSyncManager::Options diffOptions;
    diffOptions.makeSession = [this](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(m_service.volume.get(), callbacks);
    };
    diffOptions.getFileReference = [](ZrFileRefListener&, const ZrDsId&, const std::wstring&, const std::wstring&,
                                      uint32_t, bool, int32_t*, bool) { return false; };
    diffOptions.userId = [] { return kUserBucket; };
    // The event arrives as an owning pointer, so a receiver that ignores it still has to delete
    // it.
    diffOptions.postEvent = [](ZrDiffTransferStatusEvent* event) { delete event; };
    m_diff = std::make_unique<ZrDiffSyncManager>(std::move(diffOptions));
    options.diffSyncManager = m_diff.get();
    options.makeUploadFailureReporter = [] {
      ZrClientFailureReporter::Options reporterOptions;
      reporterOptions.userId = [] { return kUserBucket; };
      return std::make_unique<ZrClientFileTransferFailureReporter>(L"upload", std::move(reporterOptions));
    };
    manager = std::make_unique<ZrSyncManager>(std::move(options));
    // The sets this factory makes write to the rig's journal. The factory's last flag is ignored.
    manager->setSyncSetFactory([this](ZrSyncHost* host, const ZrDsId& path, uint32_t volumeId, bool isPublic, bool) {
      return std::make_unique<RecordingSyncSet>(host, path, volumeId, isPublic, &journal);
    });
  }
  // The manager goes first because it holds bare pointers to the queue, the differential sync, the
  // volumes and the logins. The sessions follow before the volumes they work on, and the pool
  // stops last because the sessions were opened with it.
  ~SyncManagerRig() {
    manager.reset();
    m_uploadQueue.reset();
    m_diff.reset();
    m_local.logins.unregisterLogStatusListner(&m_loginStatuses);
    m_localSession.reset();
    m_serviceSession.reset();
    m_volumes.stop();
    m_local.volume.reset();
    m_service.volume.reset();
    m_pool.stop();
  }

  // Has to come before lifecycleStart(), which does nothing on a manager without a configuration.
  // The default names a server and no public bucket.
  void configure(const std::wstring& xml = kServerConfig) {
    ZrXmlFileParser<ZrConfigElement> parser;
    manager->configure(parser.parseString(xml));
  }

  // The path depends on the user's bucket and on the local volume id, so two users of one replica
  // have separate counters. This one lives in the replica, its counterpart from serverCounter() on
  // the service.
  ZrDsId clientCounter(int32_t bucket = kUserBucket) {
    ZrDsId path;
    ZrDsIdManager::instance()->getClientSyncCounterDsId(path, bucket, kLocalVolumeId);
    return path;
  }
  ZrDsId serverCounter() {
    ZrDsId path;
    ZrDsIdManager::instance()->getServerSyncCounterDsId(path, kUserBucket, kLocalVolumeId);
    return path;
  }
  // A 0 means "leave alone", not "write 0": setCounters(3, 0) writes the replica's counter and
  // leaves the service without one, or with the one it had.
  void setCounters(int64_t client, int64_t server) {
    if (client != 0) writeCounter(*m_localSession, clientCounter(), client);
    if (server != 0) writeCounter(*m_serviceSession, serverCounter(), server);
  }
  int64_t clientValue(int32_t bucket = kUserBucket) { return counterValue(*m_localSession, clientCounter(bucket)); }
  // The rig's user signs out and another signs in, as the next client of a
  // process does.
  void switchUser(int32_t bucket) {
    m_local.logins.forgetUser();
    ZrLoginInfo login;
    login.setUserName(L"bob");
    login.setUserId(bucket);
    m_local.logins.loginStatus(login, 0);
  }
  // Reads through the service's session; 0 stands for no counter.
  int64_t serverValue() { return counterValue(*m_serviceSession, serverCounter()); }

  // Runs the next restart-pool task; false when there is none.
  bool runRestartTask() {
    // The emptiness check and the run are made under one hold of the pool's lock. A task is run
    // even if its delay is not over: the counter table runs one that would be due in about 10 s.
    std::unique_lock<ZrTaskLock> lock(m_restarts.getLock());
    if (m_restarts.isQueueEmpty()) return false;
    m_restarts.executeTask();
    return true;
  }
  size_t queuedRestartTasks() {
    std::unique_lock<ZrTaskLock> lock(m_restarts.getLock());
    return m_restarts.queueSize();
  }
  // An empty queue also gives zero, so a test that expects a delay has to compare with a lower
  // bound.
  ACE_Time_Value firstRestartDelay() {
    std::unique_lock<ZrTaskLock> lock(m_restarts.getLock());
    return m_restarts.isQueueEmpty() ? ACE_Time_Value::zero : m_restarts.firstTask()->timeUntilDue();
  }
  std::vector<int32_t> loginStatuses() { return m_loginStatuses.statuses(); }

  int m_serverIncrements = 0;
  // Makes the service's increment fail without changing its counter. It can be switched back
  // between a start and the restart that repeats the check.
  bool m_failServerIncrement = false;
  // Runs in the service's counter increment (set before the start).
  std::function<void()> m_onServerIncrement;
  // Declared before the manager, whose sets write to it.
  SetJournal journal;
  std::unique_ptr<ZrSyncManager> manager;

 private:
  // Gives 0 when the object cannot be read and -1 when something other than a counter lies at the
  // path, so a wrong type is not mistaken for a missing counter.
  static int64_t counterValue(ZrDatastoreSession& session, const ZrDsId& path) {
    std::unique_ptr<ZrDatastoreObject> object;
    if (session.getObject(object, path) != ZrVolume::OK) return 0;
    auto* counter = dynamic_cast<ZrDatastoreCounter*>(object.get());
    return counter == nullptr ? -1 : counter->getValue();
  }
  // Returns void because ASSERT_EQ can be used only in functions that do. A failed save therefore
  // ends this helper and not the test that called it.
  static void writeCounter(ZrDatastoreSession& session, const ZrDsId& path, int64_t value) {
    ZrDatastoreCounter counter;
    counter.setDsId(path);
    counter.setValue(value);
    ASSERT_EQ(session.saveObject(counter), ZrVolume::OK);
  }

  // As members are destroyed from the last to the first, the stores outlive the rigs opened on
  // them.
  MemStore m_localStore;
  MemStore m_serviceStore;
  VolumeRig m_local;
  VolumeRig m_service;
  ZrVolumeManager m_volumes{false};
  ZrThreadTaskManager m_pool{L"SyncManagerTestPool"};
  NoOwner m_owner;
  ZrManualTaskManager m_restarts{&m_owner};
  std::unique_ptr<ZrDatastoreSession> m_serviceSession;
  std::unique_ptr<ZrDatastoreSession> m_localSession;
  std::unique_ptr<ZrFileUploadQueue> m_uploadQueue;
  std::unique_ptr<ZrDiffSyncManager> m_diff;
  LoginStatuses m_loginStatuses;
};

// The sync sets' logger: "Start syncing <path>" / "Stop syncing <path>" show
// which sets the manager started and stopped. (The test volumes keep no
// bucket change ids, so a started set then asks for its own restart.)
ZrLogger* syncSetLog() { return zrGetLogger(L"datastore.sync.syncset"); }

ZR_THREADED_SUITE(ZrSyncManagerTest);

// ---- Configuration ----

TEST(ZrSyncManagerTest, ConfigurationTable) {
  // One row per configuration text. A row with throws set needs no expected values beyond that,
  // since the loop moves on after checking that the manager stayed unconfigured.
  struct Case {
    const wchar_t* xml;
    bool throws;
    bool configured;
    const wchar_t* host;
    uint16_t port;
    bool ssl;
    int32_t publicBucket;
  };
  // A public bucket alone does not make a manager configured; a server does. The sync_manager
  // element requires a sync_server with both hostname and port, while a missing ssl attribute
  // means false. An empty bucket id reads like -1, which stands for no public bucket.
  const Case cases[] = {
      {L"<c><public_bucket id='5'/></c>", false, false, L"", 0, false, 5},
      {L"<c><public_bucket id=''/></c>", false, false, L"", 0, false, -1},
      {L"<c><public_bucket id='-1'/></c>", false, false, L"", 0, false, -1},
      {L"<c><sync_manager><sync_server hostname='h' port='443' ssl='true'/></sync_manager></c>", false, true, L"h", 443,
       true, -1},
      {L"<c><sync_manager><sync_server hostname='h' port='80'/></sync_manager></c>", false, true, L"h", 80, false, -1},
      {L"<c><sync_manager/></c>", true, false, L"", 0, false, -1},
      {L"<c><sync_manager><sync_server port='80'/></sync_manager></c>", true, false, L"", 0, false, -1},
      {L"<c><sync_manager><sync_server hostname='h'/></sync_manager></c>", true, false, L"", 0, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.xml);
    // A new manager for each row, so that no setting carries over from the row before.
    ZrSyncManager manager;
    ZrXmlFileParser<ZrConfigElement> parser;
    ZrConfigElement* root = parser.parseString(c.xml);
    if (c.throws) {
      EXPECT_THROW(manager.configure(root), ZrException);
      EXPECT_FALSE(manager.isConfigured());
      continue;
    }
    manager.configure(root);
    EXPECT_EQ(manager.isConfigured(), c.configured);
    EXPECT_EQ(manager.getServerAddress().getHost(), c.host);
    EXPECT_EQ(manager.getServerAddress().getPort(), c.port);
    EXPECT_EQ(manager.getServerAddress().isSsl(), c.ssl);
    EXPECT_EQ(manager.getPublicBucketId(), c.publicBucket);
    // No public bucket shows in two ways that have to agree: the id -1 and an empty path.
    EXPECT_EQ(manager.getPublicBucketPath().isEmpty(), c.publicBucket == -1);
    if (c.publicBucket != -1) {
      EXPECT_EQ(manager.getPublicBucketPath(), workingPathOf(c.publicBucket));
    }
  }
}

TEST(ZrSyncManagerTest, ConfiguredPublicBucketWinsOverTheSdks) {
  ZrSyncManager manager;
  // As long as no configuration has named a public bucket, the setter decides, and -1 takes the
  // bucket away again.
  manager.setPublicBucketId(9);
  EXPECT_EQ(manager.getPublicBucketPath(), workingPathOf(9));
  manager.setPublicBucketId(-1);
  EXPECT_TRUE(manager.getPublicBucketPath().isEmpty());

  ZrXmlFileParser<ZrConfigElement> parser;
  manager.configure(parser.parseString(L"<c><public_bucket id='-1'/></c>"));
  // The configuration's -1 counts as a decision, not as a gap to fill, so the 9 is ignored and the
  // path stays empty.
  manager.setPublicBucketId(9);
  EXPECT_EQ(manager.getPublicBucketId(), -1);
  EXPECT_TRUE(manager.getPublicBucketPath().isEmpty());
}

// ---- Lifecycle ----

TEST(ZrSyncManagerTest, LifecycleStartNeedsConfigurationAndALocalVolume) {
  {
    // The rig is not configured here. That is no error: the start writes a log line and returns,
    // leaving the manager stopped and without sets.
    SyncManagerRig rig;
    zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
    rig.manager->lifecycleStart();
    EXPECT_FALSE(rig.manager->isRunning());
    EXPECT_TRUE(contains(log.lines(), L"start() - not configured"));
    EXPECT_EQ(rig.manager->syncSetCount(), 0u);
  }
  {
    prepareTypes();
    // Built without the rig because the rig mounts a volume. A configured manager with no volume
    // at the root path throws, in contrast to the unconfigured one above.
    ZrVolumeManager noVolumes(false);
    ZrLoginManager logins;
    ZrSyncManager::Options options;
    options.volumeManager = &noVolumes;
    options.loginManager = &logins;
    ZrSyncManager manager(std::move(options));
    ZrXmlFileParser<ZrConfigElement> parser;
    manager.configure(parser.parseString(kServerConfig));
    zrtest::LogCapture log(managerLog(), ZR_LOG_ERROR);
    EXPECT_THROW(manager.lifecycleStart(), ZrException);
    // The exception must leave the manager stopped, not half started.
    EXPECT_FALSE(manager.isRunning());
    EXPECT_TRUE(contains(log.lines(), L"Cannot configure Sync Manager - no local volume mounted at root path."));
    noVolumes.stop();
  }
}

TEST(ZrSyncManagerTest, FirstStartSyncsAndStartAndStopAreIdempotent) {
  SyncManagerRig rig;
  // Created before the start so that the event of the start is counted.
  SyncEventCounter events;
  rig.configure();
  zrtest::LogCapture log(managerLog(), ZR_LOG_INFO);
  rig.manager->lifecycleStart();

  EXPECT_TRUE(rig.manager->isRunning());
  EXPECT_TRUE(rig.manager->areCountersChecked());
  EXPECT_TRUE(rig.manager->isSyncAllowed());
  EXPECT_EQ(rig.clientValue(), 1);  // made on the first run
  // On a first run the replica only gets its own counter; the service's is not touched.
  EXPECT_EQ(rig.m_serverIncrements, 0);
  EXPECT_TRUE(rig.manager->getSyncStatus().m_syncActive);
  EXPECT_TRUE(zrtest::waitUntil([&] { return events.count() == 1; }));
  ASSERT_EQ(rig.manager->syncSetCount(), 1u);  // the user's bucket, no public one
  EXPECT_NE(rig.manager->findSyncSet(kUserBucket), nullptr);
  // The bucket is listed from the start, with false until its downloads are reported complete.
  EXPECT_EQ(rig.manager->getBucketSynced(), (std::map<int32_t, bool>{{kUserBucket, false}}));
  ASSERT_NE(rig.manager->getLocalSession(), nullptr);
  ASSERT_NE(rig.manager->getRemoteSession(), nullptr);

  // A second start while running and a second stop while stopped must do nothing: the log lines
  // counted below would otherwise appear twice.
  rig.manager->start();
  rig.manager->stop();
  rig.manager->stop();
  EXPECT_FALSE(rig.manager->isRunning());
  EXPECT_EQ(rig.manager->getLocalSession(), nullptr);
  // Copied before the last start, so that start's own line is not in the counts.
  const std::vector<std::wstring> lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Starting sync manager"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Stopping sync manager"), 1);

  // A stopped manager starts again; the counters are not checked twice.
  rig.manager->start();
  EXPECT_TRUE(rig.manager->isRunning());
  // Another check with a counter of 1 in the replica would have left traces; it is still 1.
  EXPECT_EQ(rig.clientValue(), 1);
}

TEST(ZrSyncManagerTest, LifecycleStopStopsAndDisablesRestarts) {
  SyncManagerRig rig(false);
  rig.configure();
  rig.manager->lifecycleStart();
  ASSERT_TRUE(rig.manager->isRunning());
  rig.manager->lifecycleStop();
  EXPECT_FALSE(rig.manager->isRunning());

  zrtest::LogCapture log(managerLog(), ZR_LOG_INFO);
  // Delay 0 asks for a restart as soon as possible, and it is still turned down: after
  // lifecycleStop() nothing may bring the manager back except a new lifecycleStart().
  rig.manager->restartWithDelay(workingPathOf(kOtherBucket), 0);
  EXPECT_FALSE(rig.manager->isRestartScheduled(workingPathOf(kOtherBucket)));
  EXPECT_TRUE(contains(log.messages(), L"restartWithDelay: skip restart of path " +
                                           workingPathOf(kOtherBucket).getPath() + L" because restart is disabled."));
}

TEST(ZrSyncManagerTest, TheNextClientOfTheProcessChecksItsReplicasCountersAgain) {
  // A client made again in the process may bring another replica: its own
  // counters decide whether it syncs, not the earlier client's verdict.
  SyncManagerRig rig(false);
  // Equal counters allow syncing and both move on by one, so the replica ends at 6.
  rig.setCounters(5, 5);
  rig.configure();
  rig.manager->lifecycleStart();
  ASSERT_TRUE(rig.manager->isSyncAllowed());
  ASSERT_EQ(rig.clientValue(), 6);
  rig.manager->lifecycleStop();

  // Behind the service now: refused.
  rig.setCounters(4, 6);
  rig.manager->lifecycleStart();
  EXPECT_TRUE(rig.manager->areCountersChecked());
  EXPECT_FALSE(rig.manager->isSyncAllowed());
  // A refusal leaves the replica's counter as it was.
  EXPECT_EQ(rig.clientValue(), 4);
  rig.manager->lifecycleStop();

  // Level with it again: allowed, the replica's counter moves on.
  rig.setCounters(6, 6);
  rig.manager->lifecycleStart();
  EXPECT_TRUE(rig.manager->isSyncAllowed());
  // From 6 and 6 the replica goes to 7. A verdict kept from the refused start would have left it
  // at 6.
  EXPECT_EQ(rig.clientValue(), 7);
}

// The next client of the process works for another user: the first user's
// bucket is neither kept nor synced, and the new user's counters are
// checked. The same user's next start keeps its set.
TEST(ZrSyncManagerTest, ALifecycleStartForAnotherUserDropsTheFirstUsersSets) {
  SyncManagerRig rig(false);
  rig.configure();
  rig.manager->lifecycleStart();
  // Kept to compare addresses: the same user's next start must find this very set, not a new one
  // for the same bucket.
  ZrSyncSet* const first = rig.manager->findSyncSet(kUserBucket);
  ASSERT_NE(first, nullptr);
  rig.manager->lifecycleStop();
  rig.manager->lifecycleStart();
  EXPECT_EQ(rig.manager->findSyncSet(kUserBucket), first);
  rig.manager->lifecycleStop();

  rig.switchUser(kOtherBucket);
  rig.manager->lifecycleStart();
  EXPECT_TRUE(rig.manager->isRunning());
  EXPECT_EQ(rig.manager->findSyncSet(kUserBucket), nullptr);
  EXPECT_NE(rig.manager->findSyncSet(kOtherBucket), nullptr);
  // One set in total, so the first user's set was dropped and not merely joined by the second.
  EXPECT_EQ(rig.manager->syncSetCount(), 1u);
  EXPECT_EQ(rig.manager->getBucketSynced(), (std::map<int32_t, bool>{{kOtherBucket, false}}));
  // Checked for the new user: its counter was made.
  EXPECT_EQ(rig.clientValue(kOtherBucket), 1);
  rig.manager->lifecycleStop();
}

TEST(ZrSyncManagerTest, AddSyncPathMakesOneSetPerBucket) {
  SyncManagerRig rig;
  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  // The manager is neither configured nor running, yet the set is registered. A second request for
  // the same path is dropped with a log line.
  rig.manager->addSyncPath(workingPathOf(kOtherBucket), false, false);
  rig.manager->addSyncPath(workingPathOf(kOtherBucket), false, false);
  EXPECT_EQ(rig.manager->syncSetCount(), 1u);
  EXPECT_TRUE(
      contains(log.messages(), L"addSyncPath - path already being synced: " + workingPathOf(kOtherBucket).getPath()));
  // Not running: nothing started.
  EXPECT_TRUE(rig.journal.entries().empty());

  // Without a factory no set is made.
  rig.manager->setSyncSetFactory(nullptr);
  rig.manager->addSyncPath(workingPathOf(kUserBucket), false, true);
  EXPECT_EQ(rig.manager->syncSetCount(), 1u);
}

TEST(ZrSyncManagerTest, ManualStartAddsSetsUnlessTheCountersRefused) {
  {
    SyncManagerRig rig;
    rig.configure(kServerWithPublicBucket40);
    // Asked for before the start, so that lifecycleStart() checks the counters but adds no set.
    // manualStart() then adds two, the user's and that of public bucket 40.
    rig.manager->requestManualStart();
    rig.manager->lifecycleStart();  // checks the counters: first run
    ASSERT_TRUE(rig.manager->areCountersChecked());
    EXPECT_EQ(rig.manager->syncSetCount(), 0u);
    rig.manager->manualStart();
    EXPECT_EQ(rig.manager->syncSetCount(), 2u);
    EXPECT_NE(rig.manager->findSyncSet(40), nullptr);
    // An allowed manual start sends no login status; the refused one at the end of this test does.
    EXPECT_TRUE(rig.loginStatuses().empty());
  }
  {
    SyncManagerRig rig;
    rig.configure();
    rig.manager->requestManualStart();
    // With no verdict yet there is nothing to refuse, so the set is made.
    rig.manager->manualStart();  // before any check
    EXPECT_EQ(rig.manager->syncSetCount(), 1u);
  }
  {
    SyncManagerRig rig;
    // The replica's 4 is behind the service's 6, so the check refuses. manualStart() then adds no
    // set and reports the refusal to the login listeners instead.
    rig.setCounters(4, 6);
    rig.configure();
    rig.manager->requestManualStart();
    rig.manager->lifecycleStart();
    ASSERT_TRUE(rig.manager->areCountersChecked());
    ASSERT_FALSE(rig.manager->isSyncAllowed());
    rig.manager->manualStart();
    EXPECT_EQ(rig.manager->syncSetCount(), 0u);
    EXPECT_EQ(rig.loginStatuses(), std::vector<int32_t>{ZrSyncManager::kSyncNotAllowedLoginStatus});
  }
}

// A manual start is what one client asked for: the process's next client,
// which did not, syncs its user's bucket from its start.
TEST(ZrSyncManagerTest, AManualStartRequestEndsWithItsClient) {
  SyncManagerRig rig(false);
  rig.configure();
  rig.manager->requestManualStart();
  rig.manager->lifecycleStart();
  // The request holds the sets back during the start; they come with manualStart().
  ASSERT_EQ(rig.manager->syncSetCount(), 0u);
  rig.manager->manualStart();
  ASSERT_NE(rig.manager->findSyncSet(kUserBucket), nullptr);
  rig.manager->lifecycleStop();

  rig.switchUser(kOtherBucket);
  rig.manager->lifecycleStart();
  // Nobody called manualStart() for this user. The set exists because the earlier request ended
  // with lifecycleStop().
  EXPECT_NE(rig.manager->findSyncSet(kOtherBucket), nullptr);
  EXPECT_EQ(rig.manager->syncSetCount(), 1u);
  rig.manager->lifecycleStop();
}

// ---- Sync counters ----

TEST(ZrSyncManagerTest, SyncCounterCheckTable) {
  // A client value of 0 likewise means that the replica has no counter. The last four fields are
  // what must hold after one start.
  struct Case {
    const char* name;
    int64_t client;
    int64_t server;  // 0: none on the service
    bool failServerIncrement;
    bool checked;
    bool allowed;
    int64_t clientAfter;
    int64_t serverAfter;
    bool tooLarge;
  };
  // Equal values move both on: 5 and 5 become 6 and 6. A replica ahead keeps its value while the
  // service gains one: 7 and 5 become 7 and 6. A replica behind, 4 against 6, is refused and
  // nothing changes. A missing service counter ends one below the replica's, 2 for 3. If it cannot
  // be made, the check stays undecided and both values remain.
  const Case cases[] = {
      {"first run", 0, 9, false, true, true, 1, 9, false},
      {"equal", 5, 5, false, true, true, 6, 6, false},
      {"server one behind", 7, 5, false, true, true, 7, 6, false},
      {"server far behind", 8, 5, false, true, true, 8, 6, true},
      {"replica behind the service", 4, 6, false, true, false, 4, 6, false},
      {"no server counter yet", 3, 0, false, true, true, 3, 2, false},
      {"server counter cannot be made", 3, 0, true, false, false, 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncManagerRig rig;
    rig.setCounters(c.client, c.server);
    // Has to be set before the start, which is when the increment is asked for.
    rig.m_failServerIncrement = c.failServerIncrement;
    rig.configure();
    zrtest::LogCapture log(managerLog(), ZR_LOG_INFO);
    rig.manager->lifecycleStart();

    EXPECT_EQ(rig.manager->areCountersChecked(), c.checked);
    EXPECT_EQ(rig.manager->isSyncAllowed(), c.allowed);
    // What listeners are told follows the verdict: syncing is shown as active only where it is
    // allowed.
    EXPECT_EQ(rig.manager->getSyncStatus().m_syncActive, c.allowed);
    EXPECT_EQ(rig.clientValue(), c.clientAfter);
    EXPECT_EQ(rig.serverValue(), c.serverAfter);
    // A lead of 3, as in 8 against 5, is logged but still syncs; a lead of 2 is not mentioned.
    EXPECT_EQ(contains(log.lines(), L"clientSyncCounterVal too large."), c.tooLarge);
    // Refused and undecided both mean not allowed. Only a finished check with a negative result is
    // a refusal, and only that writes the message about the replica being behind.
    const bool refused = c.checked && !c.allowed;
    EXPECT_EQ(contains(log.messages(),
                       L"local replica is behind the service (client sync counter 4 < server sync "
                       L"counter 6): it will not sync until it is reset"),
              refused);
    // Undecided: a restart of the working path is due in 10 s; the check
    // runs again with it.
    EXPECT_EQ(rig.manager->isRestartScheduled(workingPathOf(kUserBucket)), !c.checked);
    if (!c.checked) {
      // Some of the 10 s have already passed when the test asks, so the bound is 9.
      EXPECT_GT(rig.firstRestartDelay(), ACE_Time_Value(9));
      // The service answers again. Running the queued task by hand repeats the check without
      // waiting for the delay.
      rig.m_failServerIncrement = false;
      ASSERT_TRUE(rig.runRestartTask());
      EXPECT_TRUE(rig.manager->areCountersChecked());
      EXPECT_TRUE(rig.manager->isSyncAllowed());
    }
    // A refused replica's check is final: a new start changes nothing.
    if (refused) {
      // A plain stop and start keeps the verdict. A lifecycleStop() followed by lifecycleStart()
      // would check again, as the test of the process's next client shows.
      rig.manager->stop();
      rig.manager->start();
      EXPECT_FALSE(rig.manager->isSyncAllowed());
      EXPECT_EQ(rig.clientValue(), c.clientAfter);
      EXPECT_EQ(rig.serverValue(), c.serverAfter);
    }
  }
}

// ---- Restarts ----

TEST(ZrSyncManagerTest, RestartsAreScheduledOncePerPath) {
  SyncManagerRig rig;
  const ZrDsId working = workingPathOf(kUserBucket);
  const ZrDsId other = workingPathOf(kOtherBucket);
  const ZrDsId third = workingPathOf(kOtherBucket + 1);
  zrtest::LogCapture log(managerLog(), ZR_LOG_INFO);

  // The second request for a path that is already waiting is dropped, so one task is queued.
  rig.manager->restartWithDelay(other, 5);
  rig.manager->restartWithDelay(other, 5);
  EXPECT_EQ(rig.queuedRestartTasks(), 1u);
  EXPECT_TRUE(contains(log.messages(), L"restartWithDelay: skip restart of path " + other.getPath() +
                                           L" because it's already scheduled."));

  // The working path joins the queue although another path is waiting, which makes two tasks. From
  // then on a new path is turned down, because restarting the working path restarts the manager as
  // a whole.
  rig.manager->restartWorkingPath();
  rig.manager->restartWithDelay(third, 0);
  EXPECT_EQ(rig.queuedRestartTasks(), 2u);
  EXPECT_FALSE(rig.manager->isRestartScheduled(third));
  EXPECT_TRUE(contains(log.messages(), L"restartWithDelay: skip restart of path " + third.getPath() +
                                           L" because restart of working path is already scheduled."));
  // The working path itself is not held back by another path's restart.
  EXPECT_TRUE(rig.manager->isRestartScheduled(working));
}

TEST(ZrSyncManagerTest, RestartOfTheWorkingPathRestartsTheManager) {
  SyncManagerRig rig;
  rig.configure();
  rig.manager->lifecycleStart();
  ASSERT_TRUE(rig.manager->isRunning());
  rig.manager->restartWorkingPath();
  ASSERT_EQ(rig.queuedRestartTasks(), 1u);

  // Captures from here on, so the "Starting" line of the first start cannot be taken for that of
  // the restart.
  zrtest::LogCapture log(managerLog(), ZR_LOG_INFO);
  ASSERT_TRUE(rig.runRestartTask());
  const std::vector<std::wstring> lines = log.messages();
  const auto stopping = std::find(lines.begin(), lines.end(), L"Stopping sync manager");
  const auto starting = std::find(lines.begin(), lines.end(), L"Starting sync manager");
  ASSERT_NE(stopping, lines.end());
  ASSERT_NE(starting, lines.end());
  // Both iterators point into the same vector, so their order is the order in which the lines were
  // logged.
  EXPECT_LT(stopping, starting);
  EXPECT_TRUE(rig.manager->isRunning());
  // The mark has to be gone once the task ran; if it stayed, later restarts of the path would be
  // skipped as already scheduled.
  EXPECT_FALSE(rig.manager->isRestartScheduled(workingPathOf(kUserBucket)));
  // The path may be scheduled again.
  rig.manager->restartWorkingPath();
  EXPECT_TRUE(rig.manager->isRestartScheduled(workingPathOf(kUserBucket)));
}

TEST(ZrSyncManagerTest, RestartOfAnotherPathRestartsItsSet) {
  SyncManagerRig rig;
  rig.configure();
  rig.manager->lifecycleStart();
  // The manager is running but not connected, so the set is added without being started.
  rig.manager->addSyncPath(workingPathOf(kOtherBucket), false, false);
  rig.manager->restartWithDelay(workingPathOf(kOtherBucket), 0);
  // A path without a set is still queued. That no set exists comes out when the task runs, as an
  // error line.
  rig.manager->restartWithDelay(workingPathOf(kOtherBucket + 1), 0);  // no set
  zrtest::LogCapture log(managerLog(), ZR_LOG_ERROR);
  zrtest::LogCapture sets(syncSetLog(), ZR_LOG_INFO);
  // The two tasks run one by one on the test's thread, so the log is complete when the second call
  // returns.
  ASSERT_TRUE(rig.runRestartTask());
  ASSERT_TRUE(rig.runRestartTask());
  EXPECT_TRUE(rig.manager->isRunning());  // the manager itself went on
  const std::vector<std::wstring> lines = sets.messages();
  const auto stopping = std::find(lines.begin(), lines.end(), L"Stop syncing /zr/30");
  const auto starting = std::find(lines.begin(), lines.end(), L"Start syncing /zr/30");
  ASSERT_NE(stopping, lines.end());
  ASSERT_NE(starting, lines.end());
  // The set has to be stopped before it is started again.
  EXPECT_LT(stopping, starting);
  EXPECT_TRUE(contains(log.lines(), L"unable to find syncset for path " + workingPathOf(kOtherBucket + 1).getPath()));
}

// ---- Triggers ----

TEST(ZrSyncManagerTest, ChannelStatesConnectOrRestart) {
  SyncManagerRig rig;
  SyncEventCounter events;
  rig.configure(kServerWithPublicBucket41);
  rig.manager->lifecycleStart();
  ASSERT_TRUE(rig.manager->isSyncAllowed());
  // Waits out the event of the start, so that the next count of 2 belongs to the opened channel.
  ASSERT_TRUE(zrtest::waitUntil([&] { return events.count() == 1; }));

  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  zrtest::LogCapture sets(syncSetLog(), ZR_LOG_INFO);
  // Opening the channel is what starts the sets of an allowed manager: the user's bucket 12 and
  // the public bucket 41, once each.
  rig.manager->channelStatusChanged(ZrSyncManager::kChannelOpen);
  EXPECT_TRUE(rig.manager->isConnected());
  EXPECT_TRUE(rig.manager->getSyncStatus().m_connected);
  EXPECT_TRUE(zrtest::waitUntil([&] { return events.count() == 2; }));
  EXPECT_EQ(countWith(sets.messages(), L"Start syncing /zr/12"), 1u);
  EXPECT_EQ(countWith(sets.messages(), L"Start syncing /zr/41"), 1u);

  // A repeated open is logged but must not start the sets again, so the total stays at 2.
  rig.manager->channelStatusChanged(ZrSyncManager::kChannelOpen);
  EXPECT_TRUE(contains(log.messages(), L"File channel connected"));
  EXPECT_EQ(countWith(sets.messages(), L"Start syncing"), 2u);

  // Scheduled now, or skipped when a set's failed start scheduled one. A set
  // whose start fails on its own pool may add a line at any time, so only
  // the lower bound is exact.
  const std::wstring workingRestart = L"restart of path /zr/12";
  rig.manager->channelStatusChanged(3);  // creating: nothing
  // Counted just before the channel closes, so that the comparison afterwards covers the closing
  // and not earlier restarts of the same path.
  const size_t before = countWith(log.messages(), workingRestart);
  rig.manager->channelStatusChanged(ZrSyncManager::kChannelClosed);
  EXPECT_GE(countWith(log.messages(), workingRestart), before + 1);
  EXPECT_TRUE(rig.manager->isRestartScheduled(workingPathOf(kUserBucket)));

  // A new set of a connected, allowed manager starts at once.
  rig.manager->addSyncPath(workingPathOf(kOtherBucket), false, false);
  EXPECT_EQ(countWith(sets.messages(), L"Start syncing /zr/30"), 1u);

  // Stopping drops the connection and says so.
  rig.manager->stop();
  EXPECT_FALSE(rig.manager->isConnected());
  // Start, first open and stop make three. The restart still waiting in the manual pool adds none,
  // because this test does not run it.
  EXPECT_TRUE(zrtest::waitUntil([&] { return events.count() == 3; }));
}

// A channel that opens while the counters are checked (syncing not allowed
// yet) starts the sets once the check allows syncing: a replica opened again
// whose channel was quick would otherwise never sync.
TEST(ZrSyncManagerTest, AChannelOpenedDuringTheCounterCheckStartsTheSetsOnceAllowed) {
  SyncManagerRig rig;
  // Equal counters make the check ask the service for an increment, and the hook below hangs on
  // that request.
  rig.setCounters(5, 5);
  rig.configure();
  // Calls back into the manager while its own counter check is under way, so the check must not
  // hold anything that channelStatusChanged() would wait for.
  rig.m_onServerIncrement = [&rig] { rig.manager->channelStatusChanged(ZrSyncManager::kChannelOpen); };
  zrtest::LogCapture sets(syncSetLog(), ZR_LOG_INFO);
  rig.manager->lifecycleStart();
  // Makes sure that the hook ran, and ran once; the rest of the test would mean nothing otherwise.
  ASSERT_EQ(rig.m_serverIncrements, 1);
  ASSERT_TRUE(rig.manager->isSyncAllowed());
  EXPECT_TRUE(rig.manager->isConnected());
  // Exactly one start: the opened channel is neither lost nor acted on a second time after the
  // check.
  EXPECT_EQ(countWith(sets.messages(), L"Start syncing /zr/12"), 1u);
}

// A listener that joins late asks for the current status: it comes as a
// "sync" event from the status group, with nothing changed.
TEST(ZrSyncManagerTest, StatusRefreshPostsTheCurrentStatus) {
  SyncManagerRig rig(false);
  SyncEventCounter events;
  // Works on a manager that is neither configured nor started, since it only repeats the current
  // status.
  rig.manager->postSyncStatusRefresh();
  EXPECT_TRUE(zrtest::waitUntil([&] { return events.count() == 1; }));
}

TEST(ZrSyncManagerTest, PasswordChangeRestartsOnlyWhenConnected) {
  SyncManagerRig rig;
  rig.configure();
  rig.manager->lifecycleStart();
  zrtest::LogCapture log(managerLog(), ZR_LOG_INFO);
  const std::wstring restarting = L"Restarting main channel due to password has been changed.";
  // Without a connection there is no channel to renew, so nothing is scheduled.
  rig.manager->loginStatusUpdate(ZrSyncManager::kPasswordChangedLoginStatus);
  EXPECT_FALSE(rig.manager->isRestartScheduled(workingPathOf(kUserBucket)));
  rig.manager->channelStatusChanged(ZrSyncManager::kChannelOpen);
  // Connected now, but with another status: both conditions are needed. The next call meets both
  // and schedules the one restart.
  rig.manager->loginStatusUpdate(0);
  EXPECT_EQ(countWith(log.messages(), restarting), 0u);
  rig.manager->loginStatusUpdate(ZrSyncManager::kPasswordChangedLoginStatus);
  EXPECT_EQ(countWith(log.messages(), restarting), 1u);
  EXPECT_TRUE(rig.manager->isRestartScheduled(workingPathOf(kUserBucket)));
}

// ---- Audit ----

TEST(ZrSyncManagerTest, AuditWritesStateWithoutUploadOrDownloads) {
  SyncManagerRig rig;
  rig.configure();
  // Leaves one scheduled restart behind, which the audit shows as an attribute named after the
  // path.
  rig.manager->restartWithDelay(workingPathOf(kOtherBucket), 5);
  zrtest::TempDir dir;
  {
    // The inner block destroys the dump before the file is read, so that its output is complete by
    // then.
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(dir.wpath("audit.xml")));
    rig.manager->performAudit(dump);
  }
  std::ifstream in(dir.path("audit.xml"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string audit = text.str();
  // The manager was configured but not started, hence volume 0 and running 0. The whole element is
  // compared as one string, so the order of the attributes counts as well.
  EXPECT_NE(audit.find("<sync_manager volume=\"0\" configured=\"1\" running=\"0\" connected=\"0\" "
                       "restart_enabled=\"1\" manual_start_req=\"0\" restart_scheduled_/zr/30=\"1\">"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find("<server_addr host=\"sync.example\" port=\"443\" ssl=\"1\" />"), std::string::npos) << audit;
  EXPECT_NE(audit.find("<sync_status upload_bandwidth=\"0\""), std::string::npos) << audit;
  // Neither download sets nor any "active" attribute may appear for a manager without sets.
  EXPECT_EQ(audit.find("download_set"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("active="), std::string::npos) << audit;
}

// ---- Shared folders ----

constexpr int32_t kSharingBucket = 77;
// A second sharing bucket. Some tests leave it without a set, to tell a removal made at once from
// one that waits for a set's downloads.
constexpr int32_t kOtherSharingBucket = 88;

// Objects of the local replica through the running manager's local session.
class ReplicaObjects {
 public:
  // Takes the session the manager has at this moment. A stopped manager has none, so the object
  // must be made while the manager runs and not be used after a stop.
  explicit ReplicaObjects(ZrSyncManager& manager) : m_session(manager.getLocalSession()) {}

  // A new folder (member of parent's "filefolder" when given) in the bucket.
  ZrDsId folder(int32_t bucket, const std::wstring& name, const ZrDsId& parent = ZrDsId(),
                const std::wstring& vector = L"filefolder") {
    // A ZrCollection is what makes the object a folder; file() saves a plain ZrDatastoreObject in
    // the same way.
    ZrCollection object;
    return save(object, bucket, name, parent, vector);
  }
  ZrDsId file(int32_t bucket, const std::wstring& name, const ZrDsId& parent,
              const std::wstring& vector = L"filefolder") {
    ZrDatastoreObject object;
    return save(object, bucket, name, parent, vector);
  }
  // A read that succeeds without delivering an object counts as not there.
  bool exists(const ZrDsId& path) {
    std::unique_ptr<ZrDatastoreObject> object;
    return m_session->getObject(object, path) == ZrVolume::OK && object != nullptr;
  }
  // The received-share record of the folder, as the service writes it.
  ZrDsId share(const ZrDsId& folder, uint32_t mask, bool hidden, int32_t syncStatus = -1) {
    // The record's id is built from the user's bucket and the shared folder's bucket and unique
    // part. Sharing the same folder again therefore writes to the same record, which is how the
    // tests withdraw or hide a share. A mask of 0 stands for a withdrawn share.
    ZrReceivedShareInfo info;
    ZrDsId dsId;
    ZrDsIdManager::instance()->getRecvShareInfoDsId(dsId, kUserBucket, L"sharefolder_perms",
                                                    ZrDsId::findBucketId(folder), folder.getUniquePart());
    info.setDsId(dsId);
    info.getPermissionsSet().setPermission(L"filefolder", mask);
    info.setHidden(hidden);
    info.setSyncStatus(syncStatus);
    info.addMembership(L"share_recv_info", folder, 0, false);
    EXPECT_EQ(m_session->saveObject(info), ZrVolume::OK);
    return info.getDsId();
  }
  // Stores a recorded change id as a finished sync would leave it.
  void seedChid(const ZrDsId& path, int64_t chid) {
    ZrChidRecord record;
    record.setDsId(path);
    record.setChid(chid);
    EXPECT_EQ(m_session->saveObject(record), ZrVolume::OK);
  }
  // -1 when there is none.
  int64_t chidAt(const ZrDsId& path) {
    std::unique_ptr<ZrDatastoreObject> object;
    if (m_session->getObject(object, path) != ZrVolume::OK) return -1;
    // An object of another type gives -1 too, so a test cannot mistake it for a recorded change
    // id.
    auto* record = dynamic_cast<ZrChidRecord*>(object.get());
    return record == nullptr ? -1 : record->getChid();
  }
  std::unique_ptr<ZrReceivedShareInfo> shareRecord(const ZrDsId& path) {
    std::unique_ptr<ZrDatastoreObject> object;
    if (m_session->getObject(object, path) != ZrVolume::OK) return nullptr;
    // Passes ownership of the object on as the more specific type, ready to be handed to
    // handleShareInfoUpdate().
    return std::unique_ptr<ZrReceivedShareInfo>(dynamic_cast<ZrReceivedShareInfo*>(object.release()));
  }

 private:
  ZrDsId save(ZrDatastoreObject& object, int32_t bucket, const std::wstring& name, const ZrDsId& parent,
              const std::wstring& vector) {
    // Only the bucket's working path is set before the save. The object's own id is there
    // afterwards, so the id is read from the object and not put together by hand.
    object.setDsId(workingPathOf(bucket));
    object.setName(name);
    if (!parent.isEmpty()) object.addMembership(vector, parent, 0, false);
    EXPECT_EQ(m_session->saveObject(object), ZrVolume::OK) << name;
    return object.getDsId();
  }

  ZrDatastoreSession* const m_session;
};

// A running manager whose sets are real shared-folder sets for other
// buckets (no channel: nothing starts syncing).
struct SharesRig {
  SharesRig() {
    rig.configure();
    rig.manager->lifecycleStart();
  }
  // Null means that the bucket has no set or one of another kind, while an empty map is a
  // shared-folder set without folders. The map is a copy, from each folder to its sync status.
  std::unique_ptr<std::map<ZrPath, int32_t>> foldersOf(int32_t bucket) {
    auto* set = dynamic_cast<ZrSharedFolderSyncSet*>(rig.manager->findSyncSet(bucket));
    if (set == nullptr) return nullptr;
    return std::make_unique<std::map<ZrPath, int32_t>>(set->getFolders());
  }
  SyncManagerRig rig;
};

TEST(ZrSyncManagerTest, RemoveFolderObjectsTakesTheSubtreeButKeepsOtherSharedFolders) {
  SharesRig shares;
  ASSERT_TRUE(shares.rig.manager->isRunning());
  ReplicaObjects replica(*shares.rig.manager);
  // The tree under top: file, sub with subfile, kept with keptfile, and buried, which hangs on top
  // through "graveyard" instead of "filefolder". The file outside has no parent.
  const ZrDsId top = replica.folder(kSharingBucket, L"top");
  const ZrDsId file = replica.file(kSharingBucket, L"file", top);
  const ZrDsId buried = replica.file(kSharingBucket, L"buried", top, L"graveyard");
  const ZrDsId sub = replica.folder(kSharingBucket, L"sub", top);
  const ZrDsId subFile = replica.file(kSharingBucket, L"subfile", sub);
  const ZrDsId kept = replica.folder(kSharingBucket, L"kept", top);
  const ZrDsId keptFile = replica.file(kSharingBucket, L"keptfile", kept);
  const ZrDsId outside = replica.file(kSharingBucket, L"outside", ZrDsId());

  // Too deep: nothing is removed.
  EXPECT_FALSE(shares.rig.manager->removeFolderObjects(top, 80, 1, {kept}, ZrSyncManager::kMaxRemovalDepth));
  // At the depth limit the call fails before it touches anything, even the folder it was asked to
  // remove.
  EXPECT_TRUE(replica.exists(top));

  // The same call at depth 0 succeeds. The kept folder is neither removed nor entered, so its file
  // stays as well, while the member in the graveyard goes with the rest.
  EXPECT_TRUE(shares.rig.manager->removeFolderObjects(top, 80, 1, {kept}, 0));
  for (const ZrDsId& gone : {top, file, buried, sub, subFile}) EXPECT_FALSE(replica.exists(gone)) << gone.getPath();
  for (const ZrDsId& stays : {kept, keptFile, outside}) EXPECT_TRUE(replica.exists(stays)) << stays.getPath();

  // An empty folder takes only itself.
  const ZrDsId empty = replica.folder(kSharingBucket, L"empty");
  EXPECT_TRUE(shares.rig.manager->removeFolderObjects(empty, 80, 1, {}, 0));
  // No members is not a failure: the call returns true and the folder itself is gone.
  EXPECT_FALSE(replica.exists(empty));
  EXPECT_TRUE(replica.exists(outside));
}

TEST(ZrSyncManagerTest, ActiveSharesMakeSetsAndWithdrawnOnesWaitOrGoOnceTheBucketIsSynced) {
  SharesRig shares;
  ZrSyncManager& manager = *shares.rig.manager;
  ReplicaObjects replica(manager);
  const ZrDsId first = replica.folder(kSharingBucket, L"first");
  const ZrDsId firstFile = replica.file(kSharingBucket, L"firstfile", first);
  const ZrDsId second = replica.folder(kSharingBucket, L"second");
  const ZrDsId gone = replica.folder(kOtherSharingBucket, L"gone");
  const ZrDsId goneFile = replica.file(kOtherSharingBucket, L"gonefile", gone);
  const ZrDsId goneToo = replica.folder(kOtherSharingBucket, L"gonetoo");
  const ZrDsId ownFolder = replica.folder(kUserBucket, L"own");

  // Reads the saved record back and hands it to the manager, the way an answer of the share query
  // would reach it.
  auto update = [&](const ZrDsId& record) { manager.handleShareInfoUpdate(replica.shareRecord(record)); };
  // A non-zero mask on a visible share makes it active. The record's sync status goes into the
  // set's map: 1 for this folder, the default -1 for the next.
  update(replica.share(first, 1, false, 1));
  update(replica.share(second, 3, false));
  // A share of one's own folder makes no set.
  update(replica.share(ownFolder, 1, false));
  ASSERT_NE(shares.foldersOf(kSharingBucket), nullptr);
  EXPECT_EQ(*shares.foldersOf(kSharingBucket), (std::map<ZrPath, int32_t>{{first, 1}, {second, -1}}));
  // The user's own bucket keeps its ordinary set even though one of its folders is shared.
  EXPECT_EQ(dynamic_cast<ZrSharedFolderSyncSet*>(manager.findSyncSet(kUserBucket)), nullptr);
  EXPECT_EQ(manager.getBucketSynced().count(kSharingBucket), 1U);

  // Withdrawn and hidden before the first pass is over: they wait. Both of
  // bucket 88 (no set) go with one removal of the bucket at the end of it.
  const ZrDsId goneShare = replica.share(gone, 0, false, 1);
  update(goneShare);
  update(replica.share(goneToo, 1, true, 1));
  // Withdrawn by mask 0 and hidden by the flag are treated alike, and the list keeps the order of
  // arrival.
  EXPECT_EQ(manager.getPendingSharedFolders(), (std::vector<ZrDsId>{gone, goneToo}));
  // The record said 1. It is put back to 0 while the folder waits, so that a folder shared again
  // later is not taken for one already synced.
  EXPECT_EQ(replica.shareRecord(goneShare)->getSyncStatus(), 0);
  EXPECT_TRUE(replica.exists(goneFile));

  // Ends the first pass over the shares. Bucket 88 has no set whose downloads could be waited for,
  // so its folders are removed right away, together with their members.
  manager.handleShareInfoUpdatesComplete();
  EXPECT_TRUE(manager.isShareInfoComplete());
  EXPECT_TRUE(manager.getPendingSharedFolders().empty());
  for (const ZrDsId& path : {gone, goneFile, goneToo}) EXPECT_FALSE(replica.exists(path)) << path.getPath();

  // Hidden after the first pass while the bucket's downloads are not done:
  // it leaves the set, its objects stay for now.
  update(replica.share(second, 1, true));
  // Leaving the set and removing the objects are separate steps; here only the first has happened,
  // since the bucket's downloads are still unfinished.
  EXPECT_EQ(*shares.foldersOf(kSharingBucket), (std::map<ZrPath, int32_t>{{first, 1}}));
  EXPECT_TRUE(replica.exists(second));

  // Once the bucket is synced a withdrawn folder goes at once.
  manager.notifySyncSetSyncStatusChange(ZrBucketSyncEvent(kSharingBucket, false, true, true));
  // The event's completed downloads turn the bucket's entry to true, and from then on withdrawals
  // need not wait.
  EXPECT_TRUE(manager.getBucketSynced().at(kSharingBucket));
  update(replica.share(first, 0, false));
  // The set outlives its last folder: the map is empty, but foldersOf() still finds it.
  EXPECT_TRUE(shares.foldersOf(kSharingBucket)->empty());
  EXPECT_FALSE(replica.exists(first));
  EXPECT_FALSE(replica.exists(firstFile));

  // A stop deletes the shared-folder sets.
  manager.stop();
  EXPECT_EQ(manager.findSyncSet(kSharingBucket), nullptr);
  // The bucket also leaves the synced map, so a later start cannot rely on an old "synced" entry.
  EXPECT_EQ(manager.getBucketSynced().count(kSharingBucket), 0U);
}

TEST(ZrSyncManagerTest, TheShareQueryFindsTheSharesAfterTheMainBucketsFirstPass) {
  SharesRig shares;
  ZrSyncManager& manager = *shares.rig.manager;
  ReplicaObjects replica(manager);
  const ZrDsId folder = replica.folder(kSharingBucket, L"shared");
  // Saved without telling the manager, so only the query can find it.
  const ZrDsId record = replica.share(folder, 1, false);

  manager.postSyncSharedFolders(workingPathOf(kSharingBucket));  // not the working path: nothing
  manager.postSyncSharedFolders(workingPathOf(kUserBucket));
  // The query answers on the restart pool, which the test runs.
  ASSERT_TRUE(zrtest::waitUntil([&] {
    shares.rig.runRestartTask();
    return manager.isShareInfoComplete();
  }));
  ASSERT_NE(shares.foldersOf(kSharingBucket), nullptr);
  // The set's only source is the query's answer, as no update was handed over by hand.
  EXPECT_EQ(shares.foldersOf(kSharingBucket)->count(folder), 1U);

  // The status the shared-folder syncer writes lands in the record.
  EXPECT_TRUE(manager.setShareInfoSyncStatus(folder, 1));
  EXPECT_EQ(replica.shareRecord(record)->getSyncStatus(), 1);
  // The folder has no received-share record, so there is nowhere to write the status and the call
  // returns false.
  EXPECT_FALSE(manager.setShareInfoSyncStatus(replica.folder(kSharingBucket, L"unshared"), 1));
  manager.stop();
  // A stop ends the knowledge of the shares; the next run has to go through its own first pass.
  EXPECT_FALSE(manager.isShareInfoComplete());
}

TEST(ZrSyncManagerTest, ResetSyncChidsPutsTheRecordedChangeIdsOfSharedAndOwnBucketsBackTo1) {
  SharesRig shares;
  ZrSyncManager& manager = *shares.rig.manager;
  // Priority 0 selects the record for the bucket as a whole, any other value the separate record
  // kept for that priority.
  auto chidPath = [](int32_t bucket, uint32_t priority) {
    ZrDsId path;
    if (priority == 0) {
      ZrDsIdManager::instance()->getSyncChidDsId(path, static_cast<uint32_t>(bucket));
    } else {
      ZrDsIdManager::instance()->getSyncChidDsId(path, static_cast<uint32_t>(bucket), priority);
    }
    return path;
  };
  {
    ReplicaObjects replica(manager);
    // The share is what makes bucket 77 count as a sharing bucket. Bucket 88 gets a change id but
    // no share, so the reset passes it by.
    replica.share(replica.folder(kSharingBucket, L"shared"), 1, false);
    replica.seedChid(chidPath(kSharingBucket, 0), 900);
    replica.seedChid(chidPath(kOtherSharingBucket, 0), 600);  // no share: stays
    replica.seedChid(chidPath(kUserBucket, 0), 800);
    replica.seedChid(chidPath(kUserBucket, 5000), 700);
    replica.seedChid(chidPath(kUserBucket, 3000), 0);  // nothing recorded: stays
  }
  manager.resetSyncChids();
  ASSERT_TRUE(manager.isRunning());
  // Made anew after the reset, because the earlier helper holds the session pointer from before
  // it.
  ReplicaObjects replica(manager);
  // The recorded 900 goes back to 1, not to 0, and the record itself stays in place.
  EXPECT_EQ(replica.chidAt(chidPath(kSharingBucket, 0)), 1);
  EXPECT_EQ(replica.chidAt(chidPath(kOtherSharingBucket, 0)), 600);
  EXPECT_EQ(replica.chidAt(chidPath(kUserBucket, 0)), 1);
  EXPECT_EQ(replica.chidAt(chidPath(kUserBucket, 5000)), 1);
  // No record was seeded for this priority, and the reset must not create one: -1 means still
  // absent.
  EXPECT_EQ(replica.chidAt(chidPath(kUserBucket, 4000)), -1);
  EXPECT_EQ(replica.chidAt(chidPath(kUserBucket, 3000)), 0);
}

TEST(ZrSyncManagerTest, FoldersWithdrawnDuringTheFirstPassGoWhenTheirBucketsDownloadsAreComplete) {
  SharesRig shares;
  ZrSyncManager& manager = *shares.rig.manager;
  ReplicaObjects replica(manager);
  const ZrDsId active = replica.folder(kSharingBucket, L"active");
  const ZrDsId withdrawn = replica.folder(kSharingBucket, L"withdrawn");
  const ZrDsId withdrawnFile = replica.file(kSharingBucket, L"withdrawnfile", withdrawn);
  // Still reachable through a folder of the replica: it stays.
  const ZrDsId holder = replica.folder(kSharingBucket, L"holder");
  // Shared in its own right and also a member of holder, which is not being withdrawn.
  const ZrDsId moved = replica.folder(kSharingBucket, L"moved", holder);
  auto update = [&](const ZrDsId& record) { manager.handleShareInfoUpdate(replica.shareRecord(record)); };
  // Gives the bucket its set. Without an active folder there would be none, and the withdrawn
  // folders would go as soon as the share pass ends.
  update(replica.share(active, 1, false));
  update(replica.share(withdrawn, 0, false));
  update(replica.share(moved, 0, false));
  // The share pass is over, but unlike a bucket without a set this one still has downloads to wait
  // for, so both folders stay pending.
  manager.handleShareInfoUpdatesComplete();
  // The bucket has a set: its folders wait for its downloads.
  EXPECT_EQ(manager.getPendingSharedFolders(), (std::vector<ZrDsId>{withdrawn, moved}));
  EXPECT_TRUE(replica.exists(withdrawnFile));

  // Another bucket's news changes nothing.
  manager.notifySyncSetSyncStatusChange(ZrBucketSyncEvent(kOtherSharingBucket, false, true, true));
  EXPECT_EQ(manager.getPendingSharedFolders().size(), 2U);
  // The bucket is still in progress and its uploads are not complete; the completed downloads
  // alone release the pending folders.
  manager.notifySyncSetSyncStatusChange(ZrBucketSyncEvent(kSharingBucket, true, false, true));
  // The list is emptied for both folders, including the one whose objects are kept.
  EXPECT_TRUE(manager.getPendingSharedFolders().empty());
  EXPECT_FALSE(replica.exists(withdrawn));
  EXPECT_FALSE(replica.exists(withdrawnFile));
  // Withdrawing the share does not remove what holder still contains.
  EXPECT_TRUE(replica.exists(moved));
  // The active folder of the same bucket is untouched by the clean-up around it.
  EXPECT_TRUE(replica.exists(active));
}

}  // namespace
}  // namespace zrsyncmanager_test
