// The sync manager's file transfers: download requests and their
// cancellation, upload scheduling through a real upload queue, and the idle
// time-outs of the two file channels (driven by hand). The channels are
// real client channels that never connect, so requests stay with them and
// the tests play the channel's part in reporting outcomes.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "diffsync/zrdiffsyncmanager.h"
#include "dsid/zrdsidmanager.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrfilechannel.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "platform/zrmutex.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrstorageprovider.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "syncmanager/zrsyncmanager.h"
#include "syncmanager/zrsyncmanagertestsupport.h"
#include "task/zrmanualtaskmanager.h"
#include "task/zrthreadtaskmanager.h"
#include "task/zrweakhandle.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "transfer/zrclientsyncdownloadfailure.h"
#include "upload/zrclientfiletransferfailurereporter.h"
#include "upload/zrfileuploadqueue.h"
#include "url/zrurl.h"
#include "volume/zrvolume.h"

namespace zrsyncmanagertransfers_test {
namespace {

using zrlocalvolumetest::MemStore;
using zrlocalvolumetest::openSeeded;
using zrlocalvolumetest::prepareTypes;
using zrlocalvolumetest::superUser;
using zrlocalvolumetest::VolumeRig;

using namespace zrsyncmanagertest;

constexpr wchar_t kKey[] = L"!7_1";
constexpr wchar_t kConfig[] =
    L"<config><sync_manager><sync_server hostname='sync.example' port='443'/></sync_manager></config>";

// Counts the events of one name ("file_upload_failed" unless told).
class TrUploadFailedEvents : public ZrPlatformEventListener {
 public:
  explicit TrUploadFailedEvents(std::wstring name = L"file_upload_failed") : m_name(std::move(name)) {
    startListening();
  }
  ~TrUploadFailedEvents() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override { return event->getName() == m_name; }
  void handle(ZrPlatformEvent*) override {
    ZrMutexLock lock(m_mutex);
    ++m_count;
  }
  int count() {
    ZrMutexLock lock(m_mutex);
    return m_count;
  }

 private:
  const std::wstring m_name;
  ZrMutex m_mutex;
  int m_count = 0;
};

ZrDsId groupPath(const std::wstring& name) {
  ZrDsId working;
  ZrDsIdManager::instance()->getWorkingDsId(working, kUserBucket);
  std::wstring text = working.getPath();
  text += L"/tr_";
  text += name;
  return ZrDsId(text);
}

std::wstring pathIdText(const std::wstring& name, const std::wstring& key = kKey) {
  std::wstring text = groupPath(name).getPath();
  text += L"/";
  text += key;
  return text;
}

// What a version of a test group is.
struct TrVersion {
  std::wstring key;
  bool local = false;
  bool onServer = true;
  bool requested = true;
  uint32_t priority = 0;
  bool deferred = false;
};

std::unique_ptr<ZrFileGroup> makeGroup(const std::wstring& name, const std::vector<TrVersion>& versions) {
  auto group = std::make_unique<ZrFileGroup>();
  group->setDsId(groupPath(name));
  group->setName(name + L".txt");
  group->setFullySynced(true);
  for (const TrVersion& v : versions) {
    ZrFileInfo info;
    info.setTotalSize(10);
    info.setHaveLocalCopy(v.local);
    info.setPresentOnServer(v.onServer);
    info.setDownloadRequested(v.requested);
    info.setUploadPriority(v.priority);
    info.setDeferUpload(v.deferred);
    info.setStorageKey(L"fssync://" + name);
    group->addGlobalFile(info, v.key);
  }
  group->setLastKey(versions.empty() ? std::wstring() : versions.back().key);
  return group;
}

// A version waiting for its upload.
std::unique_ptr<ZrFileGroup> uploadGroup(const std::wstring& name, uint32_t priority, bool deferred = false) {
  return makeGroup(name, {{kKey, true, false, false, priority, deferred}});
}

// Serves every "fssync://" key with one stored file, so the queue hashes
// each version it hands out.
class OneFileProvider : public ZrStorageProvider {
 public:
  explicit OneFileProvider(std::string file) : ZrStorageProvider(L"OneFile", L"fssync://"), m_file(std::move(file)) {}

  bool exists(const std::wstring&) override { return true; }
  int32_t createStorageKey(ZrFileGroup&, const std::wstring&, ZrDatastoreSession*, std::wstring&, std::wstring&,
                           const ZrFileHash*) override {
    return ZrStorageException::kNotSupported;
  }
  int32_t createReadTxn(const std::wstring&, int64_t offset, std::unique_ptr<ZrURLStorageTxn>& txn) override {
    txn = std::make_unique<ZrURLStorageTxn>(ZrURL(L"file://" + zr::fromNarrow(m_file)), true, offset, -1);
    return ZrStorageException::kSuccess;
  }
  int32_t createWriteTxn(const std::wstring&, const std::wstring&, int64_t, int64_t,
                         std::unique_ptr<ZrURLStorageTxn>&) override {
    return ZrStorageException::kNotSupported;
  }
  int32_t remove(const std::wstring&) override { return ZrStorageException::kNotSupported; }

 private:
  const std::string m_file;
};

// A local replica at "/", a service volume, a real upload queue (every
// version's key reads one stored file) and a running sync manager whose
// channels never connect and whose idle time-outs wait on a manual pool.
class TransferRig {
 public:
  TransferRig() {
    prepareTypes();
    zrtest::writeFile(m_dir.file("stored"), "ten bytes.");
    m_storage.registerProvider(std::make_unique<OneFileProvider>(m_dir.file("stored")));
    ZrThreadTaskManager::getDefault()->start();
    m_pool.start();
    openSeeded(m_local, m_localStore, kLocalVolumeId, false, {});
    openSeeded(m_service, m_serviceStore, kServiceVolumeId, true, {});
    m_volumes.mountVolume(ZrDsId(L"/"), m_local.volume.get());
    m_session = std::make_unique<ZrDatastoreSession>(m_local.volume.get(), &m_pool);
    m_session->open(superUser());

    // The queue's ready query looks at the (empty) service volume: the
    // tests hand it the groups, which the replica would report as not
    // synced yet.
    ZrFileUploadQueue::Options queueOptions;
    queueOptions.makeSession = [this](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(m_service.volume.get(), callbacks);
    };
    queueOptions.hasSyncConfiguration = [] { return true; };
    queueOptions.storage = &m_storage;
    queue = std::make_unique<ZrFileUploadQueue>(std::move(queueOptions));

    // Never started: no version is eligible for differential sync.
    ZrDiffSyncManager::Options diffOptions;
    diffOptions.makeSession = [this](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(m_volumes, callbacks);
    };
    diffOptions.storage = &m_storage;
    diffOptions.getFileReference = [](ZrFileRefListener&, const ZrDsId&, const std::wstring&, const std::wstring&,
                                      uint32_t, bool, int32_t*, bool) { return false; };
    diffOptions.userId = [] { return kUserBucket; };
    diffOptions.postEvent = [](ZrDiffTransferStatusEvent* event) { delete event; };
    m_diff = std::make_unique<ZrDiffSyncManager>(std::move(diffOptions));

    ZrSyncManager::Options options;
    options.loginManager = &m_local.logins;
    options.volumeManager = &m_volumes;
    options.restartTaskManager = &m_restarts;
    options.serviceVolume = m_service.volume.get();
    options.incrServerCounterIfEqual = [](const ZrDsId&, int64_t expected) -> int64_t { return expected + 1; };
    options.uploadQueue = queue.get();
    options.diffSyncManager = m_diff.get();
    options.idleTaskManager = &m_idle;
    options.connectFileChannel = [](ZrFileChannel&, const ZrServerAddress&) {};
    options.makeUploadFailureReporter = [this] {
      ZrClientFailureReporter::Options reporterOptions;
      reporterOptions.makeSession = [this] {
        auto session = std::make_shared<ZrDatastoreSession>(m_local.volume.get(), ZrThreadTaskManager::getDefault());
        session->open(superUser());
        return session;
      };
      reporterOptions.userId = [] { return kUserBucket; };
      return std::make_unique<ZrClientFileTransferFailureReporter>(L"upload", std::move(reporterOptions));
    };
    manager = std::make_unique<ZrSyncManager>(std::move(options));
    ZrXmlFileParser<ZrConfigElement> parser;
    manager->configure(parser.parseString(kConfig));
  }
  ~TransferRig() {
    manager.reset();
    queue.reset();
    m_diff.reset();
    m_session.reset();
    m_volumes.stop();
    m_local.volume.reset();
    m_service.volume.reset();
    m_pool.stop();
  }

  // Starts the manager, then the queue with uploads enabled.
  void start() {
    manager->lifecycleStart();
    ASSERT_TRUE(manager->isRunning());
    queue->start();
    queue->enableUploads();
  }

  // Saves the group into the replica and hands it to the queue as its
  // ready query would.
  void offer(std::unique_ptr<ZrFileGroup> group) {
    ASSERT_EQ(m_session->saveObject(*group), ZrVolume::OK);
    // The replica's save marks it not synced; the service has its record.
    group->setFullySynced(true);
    queue->handleUpdate(std::move(group));
  }

  // Saves the group into the replica only, as the sync of its record from
  // the service would.
  void store(ZrFileGroup& group) { ASSERT_EQ(m_session->saveObject(group), ZrVolume::OK); }

  // Idle time-outs waiting on the manual pool.
  size_t idleTasks() {
    std::unique_lock<ZrTaskLock> lock(m_idle.getLock());
    return m_idle.queueSize();
  }
  // Runs the first idle time-out (whatever its due time); false when none.
  bool runIdleTask() {
    std::unique_lock<ZrTaskLock> lock(m_idle.getLock());
    if (m_idle.isQueueEmpty()) return false;
    m_idle.executeTask();
    return true;
  }

  // Waits until the manager's active upload is the one given (the queue
  // may hear of an ended upload a moment later).
  bool settled(const std::wstring& activeText) {
    return zrtest::waitUntil([&] { return manager->getActiveUpload().getPath() == activeText; });
  }

  std::unique_ptr<ZrFileUploadQueue> queue;
  std::unique_ptr<ZrSyncManager> manager;

 private:
  zrtest::TempDir m_dir;
  MemStore m_localStore;
  MemStore m_serviceStore;
  VolumeRig m_local;
  VolumeRig m_service;
  ZrVolumeManager m_volumes{false};
  ZrStorageManager m_storage;
  ZrThreadTaskManager m_pool{L"TransferTestPool"};
  NoOwner m_owner;
  ZrManualTaskManager m_restarts{&m_owner};
  ZrManualTaskManager m_idle{&m_owner};
  std::unique_ptr<ZrDatastoreSession> m_session;
  std::unique_ptr<ZrDiffSyncManager> m_diff;
};

ZR_THREADED_SUITE(ZrSyncManagerTransfersTest);

// ---- Downloads ----

TEST(ZrSyncManagerTransfersTest, EachNewRequestedVersionIsRequestedOnce) {
  TransferRig rig;
  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  // Not running: dropped.
  rig.manager->handleDownloadRequest(makeGroup(L"g", {{L"k1"}}));
  EXPECT_TRUE(rig.manager->getDownloadSet().empty());
  EXPECT_EQ(rig.manager->getDownloadChannel(), nullptr);

  rig.start();
  // k1 and k2 are candidates; k3 is local, k4 not requested, k5 not on the
  // service.
  rig.manager->handleDownloadRequest(
      makeGroup(L"g", {{L"k1"}, {L"k2"}, {L"k3", true}, {L"k4", false, true, false}, {L"k5", false, false, true}}));
  EXPECT_EQ(rig.manager->getDownloadSet(),
            (std::set<ZrDsId>{ZrDsId(pathIdText(L"g", L"k1")), ZrDsId(pathIdText(L"g", L"k2"))}));
  ZrFileChannel* channel = rig.manager->getDownloadChannel();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(countWith(log.lines(), L"handleDownloadRequest: inserting pathid "), 2u);

  // A repeat with one more version asks only for the new one, on the same
  // channel; a repeat of known versions asks for nothing.
  log.clear();
  rig.manager->handleDownloadRequest(makeGroup(L"g", {{L"k1"}, {L"k2"}, {L"k6"}}));
  rig.manager->handleDownloadRequest(makeGroup(L"g", {{L"k1"}, {L"k6"}}));
  EXPECT_EQ(rig.manager->getDownloadSet().size(), 3u);
  EXPECT_EQ(rig.manager->getDownloadChannel(), channel);
  const std::vector<std::wstring> lines = log.lines();
  EXPECT_EQ(countWith(lines, L"handleDownloadRequest: inserting pathid "), 1u);
  EXPECT_EQ(countWith(lines, L" already in download set"), 4u);
  EXPECT_EQ(countWith(lines, L"handleDownloadRequest: no new requested files"), 1u);
}

TEST(ZrSyncManagerTransfersTest, CancelForgetsFinishedVersionsAndCutsRunningOnes) {
  TransferRig rig;
  rig.start();
  rig.manager->handleDownloadRequest(makeGroup(L"g", {{L"k1"}, {L"k2"}}));
  rig.manager->handleDownloadRequest(makeGroup(L"h", {{L"k1"}}));
  ZrFileChannel* first = rig.manager->getDownloadChannel();
  ASSERT_EQ(rig.manager->getDownloadSet().size(), 3u);

  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  zrtest::LogCapture closes(managerLog(), ZR_LOG_DEBUG2);
  // k1 arrived (local now), k2 is still missing: k1 is complete, k2 is cut
  // by a fresh channel.
  rig.manager->cancelDownload(*makeGroup(L"g", {{L"k1", true}, {L"k2"}}));
  EXPECT_EQ(rig.manager->getDownloadSet(), (std::set<ZrDsId>{ZrDsId(pathIdText(L"h", L"k1"))}));
  ZrFileChannel* second = rig.manager->getDownloadChannel();
  EXPECT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(countWith(log.lines(), L"cancelDownload: download complete: "), 1u);
  EXPECT_EQ(countWith(log.lines(), L"cancelDownload: found active download with key k2"), 1u);
  EXPECT_EQ(rig.idleTasks(), 0u);  // h is still downloading

  // A locally present version that was never requested is not a download.
  log.clear();
  rig.manager->cancelDownload(*makeGroup(L"x", {{L"k1", true}}));
  EXPECT_EQ(countWith(log.lines(), L"cancelDownload: no active downloads found in group"), 1u);

  // The last completion schedules one idle time-out; a later cancel that
  // finds nothing adds none.
  rig.manager->cancelDownload(*makeGroup(L"h", {{L"k1", true}}));
  EXPECT_TRUE(rig.manager->getDownloadSet().empty());
  EXPECT_EQ(rig.manager->getDownloadChannel(), second);
  EXPECT_EQ(rig.idleTasks(), 1u);
  rig.manager->cancelDownload(*makeGroup(L"h", {{L"k1", true}}));
  EXPECT_EQ(rig.idleTasks(), 1u);

  // A new request cancels the time-out and keeps the channel.
  rig.manager->handleDownloadRequest(makeGroup(L"h", {{L"k2"}}));
  EXPECT_EQ(rig.idleTasks(), 0u);
  EXPECT_EQ(rig.manager->getDownloadChannel(), second);

  // Idle again: the time-out closes the channel.
  rig.manager->cancelDownload(*makeGroup(L"h", {{L"k2", true}}));
  ASSERT_EQ(rig.idleTasks(), 1u);
  EXPECT_TRUE(rig.runIdleTask());
  EXPECT_EQ(rig.manager->getDownloadChannel(), nullptr);
  // Two channels were closed: the one cut and the idle one.
  EXPECT_TRUE(zrtest::waitUntil(
      [&] { return countWith(closes.lines(), L"ZrCloseFileChannelTask - channel not connected") == 2u; }));
}

// Cutting a running download replaces the channel under the other
// downloads it held, sent or not: each of them is reported failed to the
// file cache manager, which clears its request or retries it, so that its
// syncer's report takes it out of the download set and can ask for it again.
TEST(ZrSyncManagerTransfersTest, ACutChannelFailsEveryDownloadItHeld) {
  TransferRig rig;
  rig.start();
  ZrMutex noticesLock;
  std::set<std::pair<std::wstring, int32_t>> notices;
  ZrFileCacheManager* cacheManager = ZrFileCacheManager::instance();
  auto previous =
      cacheManager->setDownloadFailedObserver([&](const ZrDsId& path, const std::wstring& key, int32_t status) {
        ZrMutexLock lock(noticesLock);
        notices.emplace(path.getPath() + L"/" + key, status);
      });
  auto seen = [&] {
    ZrMutexLock lock(noticesLock);
    return notices;
  };
  // The channel never connects: both requests wait unsent on it.
  rig.manager->handleDownloadRequest(makeGroup(L"g", {{L"k1"}}));
  rig.manager->handleDownloadRequest(makeGroup(L"h", {{L"k1"}}));
  rig.manager->cancelDownload(*makeGroup(L"g", {{L"k1"}}));

  const std::set<std::pair<std::wstring, int32_t>> want = {
      {pathIdText(L"g", L"k1"), ZrFileChannel::kChannelClosedStatus},
      {pathIdText(L"h", L"k1"), ZrFileChannel::kChannelClosedStatus}};
  EXPECT_TRUE(zrtest::waitUntil([&] { return seen() == want; })) << seen().size() << " notice(s)";
  cacheManager->setDownloadFailedObserver(std::move(previous));
}

TEST(ZrSyncManagerTransfersTest, DownloadFailuresGoThroughTheReporterOnlyWithASession) {
  TransferRig rig;
  zrtest::LogCapture log(managerLog(), ZR_LOG_INFO);
  zrtest::LogCapture reporterLog(zrGetLogger(L"datastore.client_failure_simple_reporter"), ZR_LOG_DEBUG2);
  rig.manager->reportSyncDownloadFailure(
      std::make_unique<ZrClientSyncDownloadFailure>(groupPath(L"f"), L"refused", false));
  EXPECT_EQ(countWith(log.lines(), L"Skip saving failure object because no remote session. dsid = "), 1u);

  rig.start();
  rig.manager->reportSyncDownloadFailure(
      std::make_unique<ZrClientSyncDownloadFailure>(groupPath(L"f"), L"refused", false));
  // The save's outcome is the reporter's, logged under its name.
  EXPECT_TRUE(zrtest::waitUntil([&] { return countWith(reporterLog.lines(), L"SyncDownloadReporter - ") == 1u; }));
  EXPECT_EQ(countWith(log.lines(), L"Skip saving failure object"), 1u);
}

// ---- Uploads ----

TEST(ZrSyncManagerTransfersTest, UploadsOneAtATimeAndAHigherPriorityPreempts) {
  TransferRig rig;
  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  rig.start();
  // Nothing ready and no channel yet: no idle time-out.
  EXPECT_TRUE(zrtest::waitUntil([&] { return countWith(log.lines(), L"serviceUpload: no available uploads") >= 1u; }));
  EXPECT_EQ(rig.idleTasks(), 0u);
  EXPECT_EQ(rig.manager->getUploadChannel(), nullptr);

  rig.offer(uploadGroup(L"a", 3));
  ASSERT_TRUE(rig.settled(pathIdText(L"a")));
  ZrFileChannel* first = rig.manager->getUploadChannel();
  ASSERT_NE(first, nullptr);

  // A lower priority waits behind the active upload; a deferred version is
  // never uploaded.
  rig.offer(uploadGroup(L"b", 1));
  rig.offer(uploadGroup(L"d", 99, true));
  EXPECT_TRUE(zrtest::waitUntil([&] { return rig.queue->isQueued(ZrPath(pathIdText(L"b"))); }));
  EXPECT_TRUE(zrtest::waitUntil([&] { return countWith(log.lines(), L"serviceUpload: upload already active") >= 1u; }));
  EXPECT_EQ(rig.manager->getActiveUpload().getPath(), pathIdText(L"a"));

  // A higher priority takes over on a fresh channel.
  rig.offer(uploadGroup(L"c", 9));
  ASSERT_TRUE(rig.settled(pathIdText(L"c")));
  ZrFileChannel* second = rig.manager->getUploadChannel();
  EXPECT_NE(second, first);
  EXPECT_EQ(countWith(log.lines(), L"preemptActiveUpload: " + pathIdText(L"a")), 1u);

  // The old channel's late answer is ignored; the current one completes c,
  // then a, then b follow one at a time.
  rig.manager->uploadCompleted(groupPath(L"a"), kKey, first);
  EXPECT_TRUE(
      zrtest::waitUntil([&] { return countWith(log.lines(), L"from channel that is no longer active") == 1u; }));
  EXPECT_EQ(rig.manager->getActiveUpload().getPath(), pathIdText(L"c"));
  for (const wchar_t* name : {L"c", L"a", L"b"}) {
    ASSERT_TRUE(rig.settled(pathIdText(name))) << name;
    rig.manager->uploadCompleted(groupPath(name), kKey, rig.manager->getUploadChannel());
    EXPECT_TRUE(zrtest::waitUntil([&] { return rig.queue->isCompleted(ZrPath(pathIdText(name))); })) << name;
    EXPECT_EQ(countWith(log.lines(), L"Completed upload of " + pathIdText(name) + L" in "), 1u) << name;
  }
  ASSERT_TRUE(rig.settled(L""));
  EXPECT_FALSE(rig.queue->isCompleted(ZrPath(pathIdText(L"d"))));

  // Idle now: one time-out for the upload channel, however often the queue
  // asks; it closes the channel.
  EXPECT_TRUE(zrtest::waitUntil([&] { return rig.idleTasks() == 1u; }));
  rig.manager->continueUpload();
  EXPECT_TRUE(zrtest::waitUntil([&] { return countWith(log.lines(), L"serviceUpload: no available uploads") >= 3u; }));
  EXPECT_EQ(rig.idleTasks(), 1u);
  EXPECT_TRUE(rig.runIdleTask());
  EXPECT_EQ(rig.manager->getUploadChannel(), nullptr);
}

// The queue drops a version once the echo of its record shows it on the
// service, which may come before the channel's answer: that upload is done,
// not displaced, and keeps its channel; one the service does not hold yet
// still gives way to the new front.
TEST(ZrSyncManagerTransfersTest, AnActiveUploadTheReplicaShowsOnTheServiceKeepsItsChannel) {
  TransferRig rig;
  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  rig.start();
  rig.offer(uploadGroup(L"a", 1));
  ASSERT_TRUE(rig.settled(pathIdText(L"a")));
  ZrFileChannel* channel = rig.manager->getUploadChannel();
  ASSERT_NE(channel, nullptr);
  rig.offer(uploadGroup(L"b", 1));
  EXPECT_TRUE(zrtest::waitUntil([&] { return rig.queue->isQueued(ZrPath(pathIdText(L"b"))); }));

  // a's record comes back from the service, present there; then another
  // file is queued, which has the manager look at the front (b).
  std::unique_ptr<ZrFileGroup> echoed = makeGroup(L"a", {{kKey, true, true, false, 1}});
  rig.store(*echoed);
  rig.queue->handleFailTestSpec(std::move(echoed));
  EXPECT_FALSE(rig.queue->isQueued(ZrPath(pathIdText(L"a"))));
  rig.offer(uploadGroup(L"c", 1));
  EXPECT_TRUE(zrtest::waitUntil([&] {
    return countWith(log.lines(), L"serviceUpload: " + pathIdText(L"a") + L" is on the service already") >= 1u;
  }));
  EXPECT_EQ(rig.manager->getActiveUpload().getPath(), pathIdText(L"a"));
  EXPECT_EQ(rig.manager->getUploadChannel(), channel);

  // The channel's answer completes a and starts b on the same channel.
  rig.manager->uploadCompleted(groupPath(L"a"), kKey, channel);
  ASSERT_TRUE(rig.settled(pathIdText(L"b")));
  EXPECT_EQ(rig.manager->getUploadChannel(), channel);
  EXPECT_EQ(countWith(log.lines(), L"Completed upload of " + pathIdText(L"a") + L" in "), 1u);
  EXPECT_EQ(countWith(log.lines(), L"preemptActiveUpload: "), 0u);

  // b leaves the queue without reaching the service (its version is
  // deferred now): the next file queued has it give way to c.
  std::unique_ptr<ZrFileGroup> deferred = uploadGroup(L"b", 1, true);
  rig.store(*deferred);
  rig.queue->handleFailTestSpec(std::move(deferred));
  rig.offer(uploadGroup(L"d", 1));
  ASSERT_TRUE(rig.settled(pathIdText(L"c")));
  EXPECT_NE(rig.manager->getUploadChannel(), channel);
  EXPECT_EQ(countWith(log.lines(), L"preemptActiveUpload: " + pathIdText(L"b")), 1u);
  EXPECT_EQ(countWith(log.lines(), L"preemptActiveUpload: "), 1u);
}

TEST(ZrSyncManagerTransfersTest, UploadFailuresAreFatalPlainOrRetried) {
  TransferRig rig;
  TrUploadFailedEvents events;
  TrUploadFailedEvents refusals(L"file_upload_refused");
  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  rig.start();
  struct Case {
    const wchar_t* name;
    int32_t status;
    bool fatal;
    bool newChannel;
    const wchar_t* logged;
  };
  // The retried case is last: its version comes back after its delay.
  const Case cases[] = {
      {L"fatal", 3, true, false, L" status=3fatal=1 retry=0"},
      {L"quota", ZrSyncManager::kPushQuotaExceeded, false, false, L" status=1fatal=0 retry=0"},
      {L"retry", ZrSyncManager::kPushRetry, false, true, L" status=4fatal=0 retry=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.offer(uploadGroup(c.name, 5));
    ASSERT_TRUE(rig.settled(pathIdText(c.name)));
    ZrFileChannel* channel = rig.manager->getUploadChannel();
    // An answer for another version than the active one changes nothing.
    rig.manager->uploadFailed(kKey, groupPath(L"other"), c.status, channel);
    rig.manager->uploadFailed(kKey, groupPath(c.name), c.status, channel);
    ASSERT_TRUE(rig.settled(L""));
    EXPECT_EQ(countWith(log.lines(), L"handleFileUploadFailure: completed file does not match active file"),
              static_cast<size_t>(&c - cases + 1));
    std::wstring line = groupPath(c.name).getPath();
    line += L":";
    line += kKey;
    line += c.logged;
    EXPECT_EQ(countWith(log.lines(), line), 1u);
    // The active upload ends before the queue is told.
    if (c.fatal) {
      EXPECT_TRUE(zrtest::waitUntil([&] { return rig.queue->hasFailedFatally(ZrPath(pathIdText(c.name))); }));
    } else {
      EXPECT_FALSE(rig.queue->hasFailedFatally(ZrPath(pathIdText(c.name))));
    }
    EXPECT_EQ(rig.manager->getUploadChannel() != channel, c.newChannel);
  }
  EXPECT_TRUE(zrtest::waitUntil([&] { return events.count() == 1; }));
  // The fatal and the quota refusal are not tried again: the engine hears
  // of each once; the retried upload is no refusal.
  EXPECT_TRUE(zrtest::waitUntil([&] { return refusals.count() == 2; }));
  EXPECT_EQ(rig.queue->retryCount(ZrPath(pathIdText(L"retry"))), 1);
  EXPECT_EQ(rig.manager->getUploadFailureReporter()->getTypeText(), L"upload");
}

TEST(ZrSyncManagerTransfersTest, IdleTimeOutLeavesABusyChannelAndCancelEndsOnlyTheActiveUpload) {
  TransferRig rig;
  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  rig.start();
  rig.offer(uploadGroup(L"a", 3));
  ASSERT_TRUE(rig.settled(pathIdText(L"a")));
  ZrFileChannel* channel = rig.manager->getUploadChannel();

  // A time-out that comes due while an upload runs leaves the channel.
  rig.manager->closeIdleFileChannel(channel, channel->getExistenceHandle());
  EXPECT_EQ(countWith(log.lines(), L"closeIdleFileChannel: upload channel currently active"), 1u);
  EXPECT_EQ(rig.manager->getUploadChannel(), channel);
  // A time-out whose channel is gone leaves the channel that now has its
  // address alone, busy or not.
  const wchar_t* const kNoMatch = L"closeIdleFileChannel: channel to be closed does not match any current channels";
  const size_t noMatchBefore = countWith(log.lines(), kNoMatch);
  rig.manager->closeIdleFileChannel(channel, ZrWeakHandle());
  EXPECT_EQ(countWith(log.lines(), kNoMatch), noMatchBefore + 1);
  EXPECT_EQ(countWith(log.lines(), L"closeIdleFileChannel: upload channel currently active"), 1u);
  EXPECT_EQ(rig.manager->getUploadChannel(), channel);

  // Cancelling another version does nothing; cancelling the active one
  // cuts it on a fresh channel and asks the queue again (a is still its
  // front, so it starts over).
  rig.manager->cancelFileToUpload(groupPath(L"b"), kKey);
  rig.manager->cancelFileToUpload(groupPath(L"a"), kKey);
  EXPECT_TRUE(zrtest::waitUntil([&] { return countWith(log.lines(), L"initiateUpload. path = ") == 2u; }));
  EXPECT_EQ(countWith(log.lines(), L"cancelActiveUpload: "), 1u);
  EXPECT_NE(rig.manager->getUploadChannel(), channel);
  EXPECT_EQ(rig.manager->getActiveUpload().getPath(), pathIdText(L"a"));

  // A stop closes the channel and forgets the upload.
  rig.manager->stop();
  EXPECT_EQ(rig.manager->getUploadChannel(), nullptr);
  EXPECT_TRUE(rig.manager->getActiveUpload().isEmpty());
  EXPECT_EQ(countWith(log.lines(), L"closing uploadfile chan "), 1u);
}

}  // namespace
}  // namespace zrsyncmanagertransfers_test
