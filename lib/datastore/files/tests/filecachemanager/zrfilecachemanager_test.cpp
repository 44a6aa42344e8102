// The file cache manager over a local volume in memory, the local storage
// provider over a temporary folder and the manual clock: configuration and
// saved limits, references to cached versions, the download queue with its
// one active download, pre-emption and cancellation, retries on the clock,
// completions and failures as the file channel reports them, and eviction
// of deleted and uploaded versions.

#include "filecachemanager/zrfilecachemanager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "filecache/zrfilecache.h"
#include "filecachemanager/zrcachelimit.h"
#include "filecachemanager/zrfileref.h"
#include "filecachemanager/zrfilereflistener.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupfields.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "localvolume/zrpostconflictresolutioncallback.h"
#include "login/zrauthtoken.h"
#include "object/zrobject.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrobserved.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "upload/zrclientfiletransferfailurereporter.h"
#include "util/zrclock.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"

namespace zrfilecachemanager_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kVolumeId = 7;
constexpr wchar_t kKey[] = L"!7_1";
constexpr wchar_t kCache[] = L"small_file";
constexpr wchar_t kOtherCache[] = L"large_file";
constexpr int64_t kSize = 10;
constexpr uint32_t kLow = 100;
constexpr uint32_t kHigh = 200;

ZrDsId groupPath(const std::wstring& name) { return ZrDsId(L"/zr/12/fcm_" + name); }

// Records what reaches it: each reference is kept (so its cache count
// stays taken) until the test lets go.
class Listener : public ZrFileRefListener {
 public:
  Listener() : ZrFileRefListener(nullptr) {}
  ~Listener() override { shutdown(); }
  void handleReference(std::unique_ptr<ZrFileRef> fileRef) override {
    observed.update([&] { refs.push_back(std::move(fileRef)); });
  }
  void handleError(std::unique_ptr<ZrObject>, const wchar_t* message) override {
    observed.update([&] { errors.push_back(message); });
  }
  bool waitRefs(size_t count) {
    return observed.waitFor([&] { return refs.size() >= count; });
  }
  bool waitErrors(size_t count) {
    return observed.waitFor([&] { return errors.size() >= count; });
  }
  zrtest::Observed observed;
  std::vector<std::unique_ptr<ZrFileRef>> refs;
  std::vector<std::wstring> errors;
};

class ZrFileCacheManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    ZrThreadTaskManager::getDefault()->start();
    std::filesystem::create_directories(m_dir.path("data"));
    auto provider = std::make_unique<ZrLocalStorageProvider>();
    provider->addFileServer(ZrPath(m_dir.wpath("data")));
    m_storage.registerProvider(std::move(provider));
    openSeeded(m_rig, m_store, kVolumeId, false, {});
    m_volumes.mountVolume(ZrDsId(L"/"), m_rig.volume.get());
    m_session = std::make_unique<ZrDatastoreSession>(m_volumes, ZrThreadTaskManager::getDefault());
    m_session->open(superUser());
  }
  void TearDown() override {
    // No delivery runs once the listeners are shut down; their references
    // go back before the manager does.
    for (Listener* listener : {&m_first, &m_second}) {
      listener->shutdown();
      listener->observed.update([&] { listener->refs.clear(); });
    }
    stopManager();
    m_session->close();
    m_volumes.stop();
    m_rig.volume.reset();
  }

  std::unique_ptr<ZrFileCacheManager> makeManager() {
    ZrFileCacheManager::Options options;
    options.makeSession = [this](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(m_volumes, callbacks);
    };
    options.storage = &m_storage;
    options.makeReporter = [] { return nullptr; };
    return std::make_unique<ZrFileCacheManager>(std::move(options));
  }
  // An enabled, started manager with both caches limited to limit bytes.
  ZrFileCacheManager& startManager(int64_t limit = 1000) {
    m_manager = makeManager();
    m_manager->setEnabled(true);
    m_manager->start();
    m_manager->setCacheLimit(kCache, limit);
    m_manager->setCacheLimit(kOtherCache, limit);
    return *m_manager;
  }
  void stopManager() {
    if (!m_manager) return;
    m_manager->stop();
    m_manager->cleanup();
    m_manager.reset();
  }

  // Saves a group with one version of kSize bytes on the server.
  void saveGroup(const std::wstring& name, const std::wstring& key = kKey, bool onServer = true) {
    ZrFileGroup group;
    group.setDsId(groupPath(name));
    group.setName(name + L".txt");
    ZrFileInfo info;
    info.setTotalSize(kSize);
    info.setPresentOnServer(onServer);
    group.addGlobalFile(info, key);
    group.setLastKey(key);
    ASSERT_EQ(m_session->saveObject(group), ZrVolume::OK);
  }
  std::unique_ptr<ZrFileGroup> readGroup(const std::wstring& name) {
    std::unique_ptr<ZrDatastoreObject> object;
    EXPECT_EQ(m_session->getObject(object, groupPath(name)), ZrVolume::OK);
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    if (group == nullptr) return nullptr;
    object.release();
    return std::unique_ptr<ZrFileGroup>(group);
  }
  ZrFileInfo version(const std::wstring& name, const std::wstring& key = kKey) {
    std::unique_ptr<ZrFileGroup> group = readGroup(name);
    const ZrFileInfo* info = group ? group->getFileInfoByKey(key.c_str()) : nullptr;
    EXPECT_NE(info, nullptr);
    return info != nullptr ? *info : ZrFileInfo();
  }
  std::wstring active() { return m_manager->getActiveDownload().getPath(); }
  static std::wstring pathOf(const std::wstring& name, const std::wstring& key = kKey) {
    return groupPath(name).getPath() + L"/" + key;
  }

  // What the file channel does when the active download's bytes are in:
  // the file under the version's storage key, the version marked local,
  // then the completion call.
  void completeDownload(const std::wstring& name, const std::wstring& key = kKey) {
    std::unique_ptr<ZrFileGroup> group = readGroup(name);
    ASSERT_NO_FATAL_FAILURE(storeLocalCopy(*group, key));
    m_manager->notifyDownloadComplete(key, std::move(group));
  }
  // The version's bytes written under its storage key and the version
  // marked local in group (not saved).
  static void storeLocalCopy(ZrFileGroup& group, const std::wstring& key = kKey) {
    ZrFileInfo* info = group.getFileInfoByKey(key.c_str());
    ASSERT_NE(info, nullptr);
    ASSERT_FALSE(info->getStorageKey().empty());
    ZrPath path;
    ZrStorageManager::storageKeyToPath(path, info->getStorageKey());
    std::filesystem::create_directories(std::filesystem::path(zr::toNarrow(path.getPath())).parent_path());
    std::ofstream(zr::toNarrow(path.getPath())) << std::string(kSize, 'x');
    info->setHaveLocalCopy(true);
    info->setLocalSize(kSize);
  }
  // A request of the group's version whose resumable download fails for
  // now: the listener hears the failure, and a retry is due on the clock.
  void requestFailingForNow(const std::wstring& name, Listener& listener) {
    ASSERT_TRUE(m_manager->getFileReference(&listener, groupPath(name), kKey, kCache, kLow, true, nullptr, false));
    m_manager->notifyDownloadFailed(kKey, readGroup(name), false, 5);
    ASSERT_TRUE(listener.waitErrors(1));
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_clockOverride{m_clock};
  zrtest::TempDir m_dir;
  ZrStorageManager m_storage;
  MemStore m_store;
  VolumeRig m_rig;
  ZrVolumeManager m_volumes{false};
  std::unique_ptr<ZrDatastoreSession> m_session;
  std::unique_ptr<ZrFileCacheManager> m_manager;
  Listener m_first;
  Listener m_second;
};

ZR_THREADED_SUITE(ZrFileCacheManagerTest);

// ---- Configuration, limits, clean-up ----

TEST_F(ZrFileCacheManagerTest, ConfigurationReadsTheFileCacheElement) {
  struct Case {
    const wchar_t* xml;
    bool enabled;
    int64_t interval;
    int64_t maxTime;
  };
  const Case cases[] = {
      {L"<config/>", false, 43200, 432000},
      {L"<config><file_cache enabled=\"true\"/></config>", true, 43200, 432000},
      {L"<config><file_cache><cleanup interval_secs=\"60\" max_time_secs=\"0\"/></file_cache></config>", false, 60, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ZrFileCacheManager> manager = makeManager();
    ZrXmlFileParser<ZrConfigElement> parser;
    manager->configure(parser.parseString(c.xml));
    EXPECT_EQ(manager->isEnabled(), c.enabled) << c.xml;
    EXPECT_EQ(manager->getIntervalSecs(), c.interval) << c.xml;
    EXPECT_EQ(manager->getMaxTimeSecs(), c.maxTime) << c.xml;
  }
}

TEST_F(ZrFileCacheManagerTest, SavedLimitsComeBackAtStartWithoutBeingSavedAgain) {
  startManager(5000);
  std::unique_ptr<ZrDatastoreObject> object;
  ASSERT_EQ(m_session->getObject(object, ZrFileCacheManager::cacheLimitDsId(kCache)), ZrVolume::OK);
  auto* saved = dynamic_cast<ZrCacheLimit*>(object.get());
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->getName(), kCache);
  EXPECT_EQ(saved->getLimit(), 5000);
  EXPECT_EQ(saved->getAccessFlags(), ZrCacheLimit::kCacheLimitAccessFlags);
  const int64_t changeId = saved->getChangeId();
  stopManager();

  m_manager = makeManager();
  m_manager->setEnabled(true);
  m_manager->start();
  EXPECT_EQ(m_manager->getCache(kCache).getLimit(), 5000);
  ASSERT_EQ(m_session->getObject(object, ZrFileCacheManager::cacheLimitDsId(kCache)), ZrVolume::OK);
  EXPECT_EQ(object->getChangeId(), changeId);
  // A cache named for the first time has no limit yet.
  EXPECT_EQ(m_manager->getCache(L"mapped_file").getLimit(), ZrFileCache::kNoLimit);
}

TEST_F(ZrFileCacheManagerTest, CleanupRunsAnHourAfterStartThenEveryInterval) {
  // The clock's wall time is now, so the file's birth is "now" for it.
  m_clock.setWallMillis(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  ZrXmlFileParser<ZrConfigElement> parser;
  m_manager = makeManager();
  m_manager->configure(
      parser.parseString(L"<config><file_cache enabled=\"true\"><cleanup interval_secs=\"600\" max_time_secs=\"1800\"/>"
                         L"</file_cache></config>"));
  m_manager->start();
  m_manager->setCacheLimit(kCache, 1000);
  saveGroup(L"old");
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"old"), kKey, kCache, kLow, false, nullptr, false));
  completeDownload(L"old");
  ASSERT_TRUE(m_first.waitRefs(1));
  m_first.refs.clear();
  ZrFileCache& cache = m_manager->getCache(kCache);
  ASSERT_TRUE(cache.isCached(groupPath(L"old"), kKey));

  // At 3599 s nothing has run; the first clean-up (at 3600 s) evicts the
  // version older than 1800 s.
  m_clock.advance(std::chrono::seconds(3599));
  EXPECT_TRUE(cache.isCached(groupPath(L"old"), kKey));
  m_clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(zrtest::waitUntil([&] { return !cache.isCached(groupPath(L"old"), kKey); }));
}

// ---- References and the queue ----

TEST_F(ZrFileCacheManagerTest, StartResumesMarkedDownloadsAndCachesThoseFoundOnDisk) {
  // The cache's limit is kept from an earlier run. One resumable download
  // never began; the other's bytes were all in when the process ended.
  startManager();
  stopManager();
  saveGroup(L"resume");
  std::unique_ptr<ZrFileGroup> resume = readGroup(L"resume");
  ZrFileInfo* waiting = resume->getFileInfoByKey(kKey);
  waiting->setResumableDownloadRequested(true);
  waiting->setCacheName(kCache);
  ASSERT_EQ(m_session->saveObject(*resume), ZrVolume::OK);
  const ZrPath file(m_dir.wpath("data/ondisk.!7_1"));
  std::ofstream(zr::toNarrow(file.getPath())) << std::string(kSize, 'd');
  std::wstring storageKey;
  ZrStorageManager::makeLocalStorageKey(file, storageKey);
  saveGroup(L"ondisk");
  std::unique_ptr<ZrFileGroup> ondisk = readGroup(L"ondisk");
  ZrFileInfo* done = ondisk->getFileInfoByKey(kKey);
  done->setResumableDownloadRequested(true);
  done->setDownloadRequested(true);
  done->setCacheName(kCache);
  done->setHaveLocalCopy(true);
  done->setLocalSize(kSize);
  done->setStorageKey(storageKey);
  ASSERT_EQ(m_session->saveObject(*ondisk), ZrVolume::OK);

  m_manager = makeManager();
  m_manager->setEnabled(true);
  m_manager->start();
  EXPECT_EQ(active(), pathOf(L"resume"));
  EXPECT_TRUE(version(L"resume").isDownloadRequested());
  EXPECT_TRUE(m_manager->getCache(kCache).isCached(groupPath(L"ondisk"), kKey));
  const ZrFileInfo cached = version(L"ondisk");
  EXPECT_FALSE(cached.isResumableDownloadRequested());
  EXPECT_FALSE(cached.isDownloadRequested());
}

TEST_F(ZrFileCacheManagerTest, TheNextRunOfTheSameManagerResumesTheDownloadActiveAtItsStop) {
  // A client closed and opened again in one process: the download active
  // when the first run stopped is asked for again by the second, and the
  // queue moves on from it.
  startManager();
  saveGroup(L"a");
  saveGroup(L"b");
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"a"), kKey, kCache, kLow, true, nullptr, false));
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"b"), kKey, kCache, kLow, false, nullptr, false));
  ASSERT_EQ(active(), pathOf(L"a"));
  m_manager->stop();
  m_manager->cleanup();
  EXPECT_EQ(active(), L"");
  EXPECT_FALSE(m_manager->hasPendingDownloads());

  m_manager->start();
  EXPECT_EQ(active(), pathOf(L"a"));
  EXPECT_TRUE(version(L"a").isDownloadRequested());
  ASSERT_TRUE(m_manager->getFileReference(&m_second, groupPath(L"b"), kKey, kCache, kLow, false, nullptr, false));
  completeDownload(L"a");
  EXPECT_TRUE(zrtest::waitUntil([&] { return active() == pathOf(L"b"); }));
  EXPECT_TRUE(version(L"b").isDownloadRequested());
}

// Records the versions taken out of the download queue the status shows.
class QueueEvents : public ZrPlatformEventListener {
 public:
  QueueEvents() : ZrPlatformEventListener(ZrThreadTaskManager::getDefault()) { startListening(); }
  ~QueueEvents() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override { return dynamic_cast<ZrFileTransferStatusEvent*>(event) != nullptr; }
  void handle(ZrPlatformEvent* event) override {
    const auto& status = *dynamic_cast<ZrFileTransferStatusEvent*>(event);
    if (status.m_status != ZrFileTransferStatusEvent::kDownloadRemovedFromQueue) return;
    observed.update([&] { removed.push_back(status.m_groupPath + L"/" + status.m_key); });
  }
  zrtest::Observed observed;
  std::vector<std::wstring> removed;
};

// The end of a run takes every download out of the queue the status shows,
// the active one too: one not asked for again by the next run would stay
// listed as downloading for good.
TEST_F(ZrFileCacheManagerTest, TheEndOfARunTakesTheActiveDownloadOutOfTheShownQueue) {
  startManager();
  saveGroup(L"a");
  saveGroup(L"b");
  QueueEvents events;
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"a"), kKey, kCache, kLow, false, nullptr, false));
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"b"), kKey, kCache, kLow, false, nullptr, false));
  ASSERT_EQ(active(), pathOf(L"a"));
  m_manager->stop();
  m_manager->cleanup();
  ASSERT_TRUE(events.observed.waitFor([&] { return events.removed.size() >= 2; }));
  std::sort(events.removed.begin(), events.removed.end());
  EXPECT_EQ(events.removed, (std::vector<std::wstring>{pathOf(L"a"), pathOf(L"b")}));
}

TEST_F(ZrFileCacheManagerTest, DownloadsOneAtATimeAndHandsEachListenerItsOwnReference) {
  startManager();
  saveGroup(L"a");
  saveGroup(L"b");
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"a"), kKey, kCache, kLow, false, nullptr, false));
  ASSERT_TRUE(m_manager->getFileReference(&m_second, groupPath(L"a"), kKey, kCache, kLow, false, nullptr, false));
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"b"), kKey, kCache, kLow, false, nullptr, false));
  EXPECT_EQ(active(), pathOf(L"a"));
  EXPECT_TRUE(m_manager->hasPendingDownloads());
  const ZrFileInfo marked = version(L"a");
  EXPECT_TRUE(marked.isDownloadRequested());
  EXPECT_EQ(marked.getCacheName(), kCache);
  EXPECT_FALSE(marked.getStorageKey().empty());
  EXPECT_FALSE(version(L"b").isDownloadRequested());
  // Nothing cached yet: the cache only promised the active download's bytes.
  EXPECT_EQ(m_manager->getCache(kCache).getLockedBytes(), kSize);

  completeDownload(L"a");
  ASSERT_TRUE(m_first.waitRefs(1));
  ASSERT_TRUE(m_second.waitRefs(1));
  EXPECT_NE(m_first.refs[0]->getGroup(), m_second.refs[0]->getGroup());
  ZrFileCache& cache = m_manager->getCache(kCache);
  EXPECT_EQ(cache.getReferenceCount(groupPath(L"a"), kKey), 2);
  EXPECT_FALSE(version(L"a").isDownloadRequested());
  EXPECT_EQ(active(), pathOf(L"b"));

  // Cached now: a new request is answered at once with one more count, and
  // getCachedFileReference takes one too.
  Listener third;
  ASSERT_TRUE(m_manager->getFileReference(&third, groupPath(L"a"), kKey, kCache, kLow, false, nullptr, false));
  ASSERT_TRUE(third.waitRefs(1));
  std::unique_ptr<ZrFileRef> ref;
  bool referenced = false;
  ASSERT_TRUE(m_manager->getCachedFileReference(groupPath(L"a"), ref, kKey, referenced));
  EXPECT_TRUE(referenced);
  EXPECT_EQ(cache.getReferenceCount(groupPath(L"a"), kKey), 4);
  ref.reset();
  third.refs.clear();
  m_first.refs.clear();
  m_second.refs.clear();
  EXPECT_EQ(cache.getReferenceCount(groupPath(L"a"), kKey), 0);
  // A version whose download runs is never handed out as cached.
  EXPECT_FALSE(m_manager->getCachedFileReference(groupPath(L"b"), ref, kKey, referenced));
}

TEST_F(ZrFileCacheManagerTest, ALocalCopyAskedForInAnotherCacheIsCountedWhereItsReferenceGivesItBack) {
  startManager();
  ZrFileCache& cache = m_manager->getCache(kCache);
  ZrFileCache& other = m_manager->getCache(kOtherCache);
  // "cached": downloaded into kCache. "pending": a local file whose cache
  // let it go while it waits for its upload.
  saveGroup(L"cached");
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"cached"), kKey, kCache, kLow, false, nullptr, false));
  completeDownload(L"cached");
  ASSERT_TRUE(m_first.waitRefs(1));
  m_first.observed.update([&] { m_first.refs.clear(); });
  saveGroup(L"pending", kKey, false);
  const ZrPath file(m_dir.wpath("data/pending.!7_1"));
  std::ofstream(zr::toNarrow(file.getPath())) << std::string(kSize, 'p');
  std::wstring storageKey;
  ZrStorageManager::makeLocalStorageKey(file, storageKey);
  std::unique_ptr<ZrFileGroup> pending = readGroup(L"pending");
  ZrFileInfo* local = pending->getFileInfoByKey(kKey);
  local->setHaveLocalCopy(true);
  local->setLocalSize(kSize);
  local->setStorageKey(storageKey);
  local->setCacheName(ZrFileCacheManager::kCachePendingUpload);
  ASSERT_EQ(m_session->saveObject(*pending), ZrVolume::OK);

  struct Case {
    const wchar_t* name;
    const wchar_t* asked;
    ZrFileCache* counting;  // where the reader's count must be
  };
  const Case cases[] = {{L"cached", kOtherCache, &cache}, {L"pending", kCache, &cache}};
  for (const Case& c : cases) {
    Listener reader;
    ASSERT_TRUE(m_manager->getFileReference(&reader, groupPath(c.name), kKey, c.asked, kLow, false, nullptr, false))
        << c.name;
    ASSERT_TRUE(reader.waitRefs(1)) << c.name;
    // While it is read the file cannot be evicted ...
    EXPECT_EQ(c.counting->getReferenceCount(groupPath(c.name), kKey), 1) << c.name;
    reader.observed.update([&] { reader.refs.clear(); });
    // ... and once given back no count is left behind in any cache.
    EXPECT_EQ(c.counting->getReferenceCount(groupPath(c.name), kKey), 0) << c.name;
    EXPECT_LE(other.getReferenceCount(groupPath(c.name), kKey), 0) << c.name;
  }
  // The re-added local copy belongs to the cache that took it.
  EXPECT_EQ(version(L"pending").getCacheName(), kCache);
}

// A reference gives back only the count taken for it: one handed out
// without a count must not drop another reader's, which would leave the
// file evictable while that reader still has it.
TEST_F(ZrFileCacheManagerTest, AReferenceGivesBackOnlyTheCountTakenForIt) {
  startManager();
  ZrFileCache& cache = m_manager->getCache(kCache);
  // A cached version asked for outside any cache while a reader holds it:
  // the new reference is counted where its record says the file is.
  saveGroup(L"cached");
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"cached"), kKey, kCache, kLow, false, nullptr, false));
  completeDownload(L"cached");
  ASSERT_TRUE(m_first.waitRefs(1));
  Listener outside;
  ASSERT_TRUE(m_manager->getFileReference(&outside, groupPath(L"cached"), kKey, ZrFileCacheManager::kCacheNone, kLow,
                                          false, nullptr, false));
  ASSERT_TRUE(outside.waitRefs(1));
  EXPECT_EQ(cache.getReferenceCount(groupPath(L"cached"), kKey), 2);
  outside.observed.update([&] { outside.refs.clear(); });
  EXPECT_EQ(cache.getReferenceCount(groupPath(L"cached"), kKey), 1);

  // A download that no longer fits its cache (its limit was lowered while
  // it ran) is handed out uncounted; once the copy is cached again for a
  // second reader, the first one's reference leaves that reader's count.
  saveGroup(L"unfit");
  ASSERT_TRUE(m_manager->getFileReference(&m_second, groupPath(L"unfit"), kKey, kCache, kLow, false, nullptr, false));
  m_manager->setCacheLimit(kCache, 5);
  completeDownload(L"unfit");
  ASSERT_TRUE(m_second.waitRefs(1));
  EXPECT_FALSE(cache.isCached(groupPath(L"unfit"), kKey));
  m_manager->setCacheLimit(kCache, 1000);
  Listener later;
  ASSERT_TRUE(m_manager->getFileReference(&later, groupPath(L"unfit"), kKey, kCache, kLow, false, nullptr, false));
  ASSERT_TRUE(later.waitRefs(1));
  EXPECT_EQ(cache.getReferenceCount(groupPath(L"unfit"), kKey), 1);
  m_second.observed.update([&] { m_second.refs.clear(); });
  EXPECT_EQ(cache.getReferenceCount(groupPath(L"unfit"), kKey), 1);
}

TEST_F(ZrFileCacheManagerTest, RefusedRequestsQueueNothing) {
  startManager(5);
  saveGroup(L"big");
  saveGroup(L"offline", kKey, false);
  int error = 0;
  EXPECT_FALSE(m_manager->getFileReference(&m_first, groupPath(L"big"), kKey, kCache, kLow, false, &error, false));
  EXPECT_EQ(error, ZrFileCacheManager::kErrorTooLarge);
  EXPECT_FALSE(m_manager->getFileReference(&m_first, groupPath(L"offline"), kKey, ZrFileCacheManager::kCacheNone, kLow,
                                           false, nullptr, false));
  EXPECT_FALSE(m_manager->getFileReference(&m_first, groupPath(L"missing"), kKey, kCache, kLow, false, nullptr, false));
  EXPECT_TRUE(m_manager->getQueuedDownloads().empty());
  EXPECT_EQ(active(), L"");
  EXPECT_FALSE(m_manager->hasPendingDownloads());
}

TEST_F(ZrFileCacheManagerTest, AFrontEntryWithoutRoomDoesNotHoldUpTheQueue) {
  startManager(15);
  saveGroup(L"held");
  saveGroup(L"blocked");
  saveGroup(L"other");
  // "held" takes 10 of the 15 bytes of the small cache and stays referenced.
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"held"), kKey, kCache, kHigh, false, nullptr, false));
  completeDownload(L"held");
  ASSERT_TRUE(m_first.waitRefs(1));
  // "blocked" cannot get its 10 bytes; "other", behind it in another cache,
  // still starts.
  ASSERT_TRUE(
      m_manager->getFileReference(&m_second, groupPath(L"blocked"), kKey, kCache, kHigh, false, nullptr, false));
  ASSERT_TRUE(
      m_manager->getFileReference(&m_second, groupPath(L"other"), kKey, kOtherCache, kLow, false, nullptr, false));
  EXPECT_EQ(active(), pathOf(L"other"));
  EXPECT_EQ(m_manager->getQueuedDownloads(), std::vector<ZrPath>{ZrPath(pathOf(L"blocked"))});
  // Once the reference goes, the waiting entry starts after the active one.
  m_first.refs.clear();
  completeDownload(L"other");
  EXPECT_EQ(active(), pathOf(L"blocked"));
}

TEST_F(ZrFileCacheManagerTest, ACompletionForAnAlreadyCachedVersionStillAnswersAndMovesOn) {
  startManager();
  saveGroup(L"a");
  saveGroup(L"b");
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"a"), kKey, kCache, kLow, false, nullptr, false));
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"b"), kKey, kCache, kLow, false, nullptr, false));
  // A crash left the version in the cache's books.
  ZrFileCache& cache = m_manager->getCache(kCache);
  const ZrFileInfo marked = version(L"a");
  ASSERT_TRUE(cache.insertUnReferenced(groupPath(L"a"), kKey, marked.getStorageKey(), L"", kSize));
  completeDownload(L"a");
  ASSERT_TRUE(m_first.waitRefs(1));
  EXPECT_EQ(cache.getReferenceCount(groupPath(L"a"), kKey), 1);
  EXPECT_EQ(active(), pathOf(L"b"));
  // Its reservation went back: only b's promise and a's bytes are counted.
  EXPECT_EQ(cache.getUsage(), 2 * kSize);
}

// Counts, at every save of a file group, the versions that the saved
// records leave marked for download and not here yet: the ones the file
// channel is asked for.
class MarkedVersions : public ZrPostConflictResolutionCallback {
 public:
  bool afterResolution(ZrRecord& record, ZrLocalVolume&, const ZrAuthToken&, ZrTaskGroup*, bool) override {
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(&record);
    auto* group = dynamic_cast<ZrFileGroup*>(object.get());
    if (group == nullptr) return false;
    const ZrFileInfo* info = group->getFileInfoByKey(kKey);
    observed.update([&] {
      wanted[group->getDsId().getPath()] = info != nullptr && info->isDownloadRequested() && !info->hasLocalCopy();
      size_t count = 0;
      for (const auto& [path, marked] : wanted) count += marked ? 1 : 0;
      most = std::max(most, count);
    });
    return false;
  }
  zrtest::Observed observed;
  std::map<std::wstring, bool> wanted;
  size_t most = 0;
};

// Reads the version's stored record when its reference arrives.
class RecordReadingListener : public Listener {
 public:
  explicit RecordReadingListener(ZrDatastoreSession& session) : m_session(session) {}
  ~RecordReadingListener() override { shutdown(); }
  void handleReference(std::unique_ptr<ZrFileRef> fileRef) override {
    std::unique_ptr<ZrDatastoreObject> object;
    bool saved = false;
    if (m_session.getObject(object, fileRef->getGroup()->getDsId()) == ZrVolume::OK) {
      auto* group = dynamic_cast<ZrFileGroup*>(object.get());
      const ZrFileInfo* info = group != nullptr ? group->getFileInfoByKey(kKey) : nullptr;
      saved = info != nullptr && !info->isDownloadRequested() && info->hasLocalCopy();
    }
    observed.update([&] { savedWhenAnswered.push_back(saved); });
    Listener::handleReference(std::move(fileRef));
  }
  std::vector<bool> savedWhenAnswered;

 private:
  ZrDatastoreSession& m_session;
};

// A completion saves the finished version's record before its listeners
// are answered and before the next download is marked: a listener finds
// the record saved, the next one is active once the call returns, and no
// two versions are ever left marked for the channel to fetch.
TEST_F(ZrFileCacheManagerTest, ACompletionAnswersOnceTheRecordIsSavedAndMarksOneVersionAtATime) {
  auto marked = std::make_unique<MarkedVersions>();
  MarkedVersions& watch = *marked;
  m_rig.volume->registerPostConflictResolutionCallback(ZrFileGroup().getObjectType(), std::move(marked));
  startManager();
  RecordReadingListener listener(*m_session);
  const std::vector<std::wstring> names = {L"a", L"b", L"c"};
  for (const std::wstring& name : names) {
    saveGroup(name);
    ASSERT_TRUE(m_manager->getFileReference(&listener, groupPath(name), kKey, kCache, kLow, false, nullptr, false));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(active(), pathOf(names[i]));
    completeDownload(names[i]);
    EXPECT_EQ(active(), i + 1 < names.size() ? pathOf(names[i + 1]) : L"");
    ASSERT_TRUE(listener.waitRefs(i + 1));
    EXPECT_EQ(m_manager->getCache(kCache).getReferenceCount(groupPath(names[i]), kKey), 1);
  }
  EXPECT_EQ(listener.savedWhenAnswered, std::vector<bool>(names.size(), true));
  watch.observed.update([&] { EXPECT_EQ(watch.most, 1u); });
  // Every reservation became a cache entry.
  EXPECT_EQ(m_manager->getCache(kCache).getUsage(), static_cast<int64_t>(names.size()) * kSize);
  listener.observed.update([&] { listener.refs.clear(); });
}

// Fails every save of the file group at path while failing is set.
class FailingGroupSaves : public ZrPostConflictResolutionCallback {
 public:
  FailingGroupSaves(std::atomic<bool>& failing, ZrDsId path) : m_failing(failing), m_path(std::move(path)) {}
  bool afterResolution(ZrRecord& record, ZrLocalVolume&, const ZrAuthToken&, ZrTaskGroup*, bool) override {
    if (m_failing.load() && zrlocalvolumetest::pathOf(record) == m_path) {
      throw ZrDatastoreException(L"saves refused by the test");
    }
    return false;
  }

 private:
  std::atomic<bool>& m_failing;
  const ZrDsId m_path;
};

TEST_F(ZrFileCacheManagerTest, AFailedSaveAfterADownloadFailsItsListenersAndTheQueueMovesOn) {
  std::atomic<bool> failing{false};
  m_rig.volume->registerPostConflictResolutionCallback(ZrFileGroup().getObjectType(),
                                                       std::make_unique<FailingGroupSaves>(failing, groupPath(L"a")));
  startManager();
  saveGroup(L"a");
  saveGroup(L"b");
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"a"), kKey, kCache, kLow, false, nullptr, false));
  ASSERT_TRUE(m_manager->getFileReference(&m_second, groupPath(L"b"), kKey, kCache, kLow, false, nullptr, false));
  ASSERT_EQ(active(), pathOf(L"a"));
  const std::wstring storageKey = version(L"a").getStorageKey();

  failing = true;
  completeDownload(L"a");
  failing = false;
  ASSERT_TRUE(m_first.waitErrors(1));
  EXPECT_TRUE(m_first.refs.empty());
  // b runs now, holding the only reservation; a's bytes are not counted as
  // cached and its file is kept.
  EXPECT_EQ(active(), pathOf(L"b"));
  ZrFileCache& cache = m_manager->getCache(kCache);
  EXPECT_EQ(cache.getLockedBytes(), kSize);
  EXPECT_EQ(cache.getReferenceCount(groupPath(L"a"), kKey), -1);  // not in the cache
  ZrPath file;
  ZrStorageManager::storageKeyToPath(file, storageKey);
  EXPECT_TRUE(std::filesystem::exists(zr::toNarrow(file.getPath())));

  completeDownload(L"b");
  ASSERT_TRUE(m_second.waitRefs(1));
  EXPECT_TRUE(active().empty());
}

// Drops the version kKey from the next save of the file group at path once
// armed, as version pruning drops an obsolete version.
class PruningGroupSaves : public ZrPostConflictResolutionCallback {
 public:
  PruningGroupSaves(std::atomic<bool>& armed, ZrDsId path) : m_armed(armed), m_path(std::move(path)) {}
  bool afterResolution(ZrRecord& record, ZrLocalVolume&, const ZrAuthToken&, ZrTaskGroup*, bool) override {
    if (zrlocalvolumetest::pathOf(record) != m_path || !m_armed.exchange(false)) return false;
    ZrRecord versions(ZrRecord::kUnbound);
    const ZrRecordField map = record.lookupField(zr_filegroup::kGlobalMap);
    if (!map.isValid() || !map.bindRecord(versions)) return false;
    versions.getField(zr::toNarrow(kKey).c_str()).setFlags(ZrRecordField::kNotPersisted);
    return true;
  }

 private:
  std::atomic<bool>& m_armed;
  const ZrDsId m_path;
};

// A local provider that runs a step once as it makes a version's storage
// key: between the manager's read of a queued version and the save that
// marks it for download.
class KeyStepProvider : public ZrLocalStorageProvider {
 public:
  using ZrLocalStorageProvider::createStorageKey;
  int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                           std::wstring& key, std::wstring& storageClass, const ZrFileHash* fileHash) override {
    if (std::function<void()> step = std::exchange(onKey, nullptr)) step();
    return ZrLocalStorageProvider::createStorageKey(group, versionKey, session, key, storageClass, fileHash);
  }
  std::function<void()> onKey;
};

// A queued download dropped as it starts (its version pruned while it
// waited, its group deleted as it is marked, the save of its mark failing)
// fails its requests and leaves the shown queue; one whose mark could not be
// saved is asked for again on the clock. Left waiting, the request would
// never be answered, the version would stay listed as queued, and every
// later request for it would only join it.
TEST_F(ZrFileCacheManagerTest, ADownloadDroppedAsItStartsFailsItsRequestsAndLeavesTheShownQueue) {
  m_storage.clearProviders();
  auto made = std::make_unique<KeyStepProvider>();
  made->addFileServer(ZrPath(m_dir.wpath("data")));
  KeyStepProvider& provider = *made;
  m_storage.registerProvider(std::move(made));
  struct Case {
    const wchar_t* name;
    bool pruneQueued;
    bool deleteAtMark;
    bool failMark;
    int32_t retries;
  };
  // The failed save is last: its version comes back after its delay.
  const Case cases[] = {
      {L"pruned_queued", true, false, false, 0},
      {L"deleted_mark", false, true, false, 0},
      {L"failed_mark", false, false, true, 1},
  };
  std::map<std::wstring, std::unique_ptr<std::atomic<bool>>> pruning;
  std::map<std::wstring, std::unique_ptr<std::atomic<bool>>> failing;
  for (const Case& c : cases) {
    pruning[c.name] = std::make_unique<std::atomic<bool>>(false);
    failing[c.name] = std::make_unique<std::atomic<bool>>(false);
    m_rig.volume->registerPostConflictResolutionCallback(
        ZrFileGroup().getObjectType(), std::make_unique<PruningGroupSaves>(*pruning[c.name], groupPath(c.name)));
    m_rig.volume->registerPostConflictResolutionCallback(
        ZrFileGroup().getObjectType(), std::make_unique<FailingGroupSaves>(*failing[c.name], groupPath(c.name)));
  }
  startManager();
  QueueEvents events;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring front = std::wstring(c.name) + L"_front";
    saveGroup(front);
    saveGroup(c.name);
    Listener waiting;
    ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(front), kKey, kCache, kLow, false, nullptr, false));
    ASSERT_TRUE(m_manager->getFileReference(&waiting, groupPath(c.name), kKey, kCache, kLow, true, nullptr, false));
    ASSERT_EQ(active(), pathOf(front));
    if (c.pruneQueued) {
      *pruning[c.name] = true;
      std::unique_ptr<ZrFileGroup> group = readGroup(c.name);
      group->setName(L"renamed.txt");
      ASSERT_EQ(m_session->saveObject(*group), ZrVolume::OK);
      ASSERT_EQ(readGroup(c.name)->getFileInfoByKey(kKey), nullptr);
    }
    *failing[c.name] = c.failMark;
    if (c.deleteAtMark) {
      provider.onKey = [&] { (void)m_session->removeRecord(groupPath(c.name)); };
    }
    completeDownload(front);
    *failing[c.name] = false;
    ASSERT_TRUE(m_first.waitRefs(1));
    m_first.observed.update([&] { m_first.refs.clear(); });

    ASSERT_TRUE(waiting.waitErrors(1));
    EXPECT_EQ(waiting.errors, std::vector<std::wstring>{kKey});
    EXPECT_TRUE(events.observed.waitFor(
        [&] { return std::count(events.removed.begin(), events.removed.end(), pathOf(c.name)) == 1; }));
    EXPECT_EQ(active(), L"");
    EXPECT_EQ(m_manager->getCache(kCache).getLockedBytes(), 0);
    EXPECT_EQ(m_manager->getRetryCount(groupPath(c.name), kKey), c.retries);
    if (c.retries == 0) continue;
    EXPECT_TRUE(version(c.name).isResumableDownloadRequested());
    m_clock.advance(std::chrono::seconds(4));
    EXPECT_TRUE(zrtest::waitUntil([&] { return active() == pathOf(c.name); }));
  }
}

// ---- Pre-emption, cancellation, retries ----

TEST_F(ZrFileCacheManagerTest, OnlyAStrictlyHigherPriorityPreemptsTheActiveDownload) {
  startManager();
  saveGroup(L"a");
  saveGroup(L"same");
  saveGroup(L"urgent");
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"a"), kKey, kCache, kLow, false, nullptr, false));
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"same"), kKey, kCache, kLow, false, nullptr, false));
  EXPECT_EQ(active(), pathOf(L"a"));
  ASSERT_TRUE(m_manager->getFileReference(&m_second, groupPath(L"urgent"), kKey, kCache, kHigh, false, nullptr, false));
  EXPECT_EQ(active(), pathOf(L"urgent"));
  EXPECT_EQ(m_manager->getActivePriority(), kHigh);
  EXPECT_FALSE(version(L"a").isDownloadRequested());
  // The pre-empted version waits again at its old priority, behind "same".
  EXPECT_EQ(m_manager->getQueuedDownloads(), (std::vector<ZrPath>{ZrPath(pathOf(L"same")), ZrPath(pathOf(L"a"))}));
  // Raising the active version's own priority never cancels it.
  m_manager->reprioritizeDownload(groupPath(L"urgent"), kKey, kHigh + 1);
  EXPECT_EQ(active(), pathOf(L"urgent"));
}

TEST_F(ZrFileCacheManagerTest, CancellingTheLastListenerOfTheActiveDownloadDropsIt) {
  startManager();
  saveGroup(L"a");
  saveGroup(L"b");
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"a"), kKey, kCache, kLow, true, nullptr, false));
  ASSERT_TRUE(m_manager->getFileReference(&m_second, groupPath(L"b"), kKey, kCache, kLow, false, nullptr, false));
  EXPECT_TRUE(version(L"a").isResumableDownloadRequested());
  EXPECT_TRUE(m_manager->cancelFileRefListener(groupPath(L"a"), kKey, &m_first));
  EXPECT_FALSE(version(L"a").isDownloadRequested());
  EXPECT_FALSE(version(L"a").isResumableDownloadRequested());
  EXPECT_EQ(active(), pathOf(L"b"));
  EXPECT_FALSE(m_manager->cancelFileRefListener(groupPath(L"a"), kKey, &m_first));
}

// Runs fn once, on a thread of its own, from inside the next save of the
// file group at path once armed, and waits (with a bound) for it to return.
class CallDuringGroupSave : public ZrPostConflictResolutionCallback {
 public:
  CallDuringGroupSave(std::atomic<bool>& armed, ZrDsId path, std::function<void()> fn)
      : m_armed(armed), m_path(std::move(path)), m_fn(std::move(fn)) {}
  ~CallDuringGroupSave() override { join(); }
  bool afterResolution(ZrRecord& record, ZrLocalVolume&, const ZrAuthToken&, ZrTaskGroup*, bool) override {
    if (zrlocalvolumetest::pathOf(record) != m_path || !m_armed.exchange(false)) return false;
    m_caller = std::thread([this] {
      m_fn();
      observed.update([&] { returned = true; });
    });
    returnedDuringSave = observed.waitFor([&] { return returned; });
    return false;
  }
  void join() {
    if (m_caller.joinable()) m_caller.join();
  }

  zrtest::Observed observed{std::chrono::seconds(10)};
  bool returned = false;
  bool returnedDuringSave = false;

 private:
  std::atomic<bool>& m_armed;
  const ZrDsId m_path;
  const std::function<void()> m_fn;
  std::thread m_caller;
};

// The save that marks a version for download runs without the manager's
// lock: a cancellation from another thread meanwhile returns at once, and
// the version is dropped once its start is recorded.
TEST_F(ZrFileCacheManagerTest, ACancellationWhileTheDownloadIsMarkedDoesNotWaitAndDropsIt) {
  std::atomic<bool> armed{false};
  bool cancelled = false;
  auto callback = std::make_unique<CallDuringGroupSave>(
      armed, groupPath(L"a"), [&] { cancelled = m_manager->cancelFileRefListener(groupPath(L"a"), kKey, &m_first); });
  CallDuringGroupSave& during = *callback;
  m_rig.volume->registerPostConflictResolutionCallback(ZrFileGroup().getObjectType(), std::move(callback));
  startManager();
  saveGroup(L"a");
  armed = true;
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"a"), kKey, kCache, kLow, false, nullptr, false));
  during.join();
  EXPECT_FALSE(armed.load());
  EXPECT_TRUE(during.returnedDuringSave);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(active(), L"");
  EXPECT_FALSE(version(L"a").isDownloadRequested());
  EXPECT_EQ(m_manager->getCache(kCache).getLockedBytes(), 0);
}

// A request's save of the resumable mark runs without the manager's lock:
// the manager answers another thread meanwhile, and the marked version
// queues behind the active download once the save is through.
TEST_F(ZrFileCacheManagerTest, TheManagerAnswersWhileAResumableMarkIsSaved) {
  std::atomic<bool> armed{false};
  ZrPath seen;
  auto callback =
      std::make_unique<CallDuringGroupSave>(armed, groupPath(L"a"), [&] { seen = m_manager->getActiveDownload(); });
  CallDuringGroupSave& during = *callback;
  m_rig.volume->registerPostConflictResolutionCallback(ZrFileGroup().getObjectType(), std::move(callback));
  startManager();
  saveGroup(L"a");
  saveGroup(L"b");
  ASSERT_TRUE(m_manager->getFileReference(&m_second, groupPath(L"b"), kKey, kCache, kLow, false, nullptr, false));
  armed = true;
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"a"), kKey, kCache, kLow, true, nullptr, false));
  during.join();
  EXPECT_FALSE(armed.load());
  EXPECT_TRUE(during.returnedDuringSave);
  EXPECT_EQ(seen.getPath(), pathOf(L"b"));
  EXPECT_EQ(active(), pathOf(L"b"));
  EXPECT_EQ(m_manager->getQueuedDownloads(), std::vector<ZrPath>{ZrPath(pathOf(L"a"))});
  EXPECT_TRUE(version(L"a").isResumableDownloadRequested());
  EXPECT_FALSE(version(L"a").isDownloadRequested());
}

// The saves of a download's end, of a pre-emption and of a cancellation run
// without the manager's lock: another thread is answered meanwhile (a
// failure has given up the active slot before its save, the others still
// hold it), and the queue moves on once each is through.
TEST_F(ZrFileCacheManagerTest, ReportsAndCancellationsSaveWithoutTheManagersLock) {
  struct Case {
    const wchar_t* saved;  // the version whose save is watched
    std::function<void()> act;
    const wchar_t* activeDuring;
    const wchar_t* activeAfter;
  };
  std::vector<ZrPath> seen;
  std::vector<CallDuringGroupSave*> watchers;
  std::vector<std::unique_ptr<std::atomic<bool>>> armed;
  const Case cases[] = {
      {L"a", [&] { completeDownload(L"a"); }, L"a", L"b"},
      {L"b", [&] { m_manager->notifyDownloadFailed(kKey, readGroup(L"b"), false, ZrVolume::ERROR); }, nullptr, L"c"},
      {L"c",
       [&] {
         ASSERT_TRUE(
             m_manager->getFileReference(&m_second, groupPath(L"urgent"), kKey, kCache, kHigh, false, nullptr, false));
       },
       L"c", L"urgent"},
      {L"urgent", [&] { EXPECT_TRUE(m_manager->cancelFileRefListener(groupPath(L"urgent"), kKey, &m_second)); },
       L"urgent", L"c"},
  };
  for (const Case& c : cases) {
    armed.push_back(std::make_unique<std::atomic<bool>>(false));
    auto watcher = std::make_unique<CallDuringGroupSave>(*armed.back(), groupPath(c.saved),
                                                         [&] { seen.push_back(m_manager->getActiveDownload()); });
    watchers.push_back(watcher.get());
    m_rig.volume->registerPostConflictResolutionCallback(ZrFileGroup().getObjectType(), std::move(watcher));
  }
  startManager();
  for (const wchar_t* name : {L"a", L"b", L"c", L"urgent"}) saveGroup(name);
  for (const wchar_t* name : {L"a", L"b", L"c"}) {
    ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(name), kKey, kCache, kLow, false, nullptr, false));
  }
  ASSERT_EQ(active(), pathOf(L"a"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].saved);
    *armed[i] = true;
    cases[i].act();
    watchers[i]->join();
    EXPECT_FALSE(armed[i]->load());
    EXPECT_TRUE(watchers[i]->returnedDuringSave);
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i].getPath(), cases[i].activeDuring ? pathOf(cases[i].activeDuring) : L"");
    EXPECT_EQ(active(), pathOf(cases[i].activeAfter));
  }
  ASSERT_TRUE(m_first.waitRefs(1));
  ASSERT_TRUE(m_first.waitErrors(1));
  EXPECT_TRUE(version(L"a").hasLocalCopy());
  EXPECT_FALSE(version(L"b").isDownloadRequested());
  EXPECT_FALSE(version(L"urgent").isDownloadRequested());
  EXPECT_TRUE(version(L"c").isDownloadRequested());
}

TEST_F(ZrFileCacheManagerTest, RetryDelaysDoubleUpToTwoHours) {
  const int64_t expected[] = {4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 7200, 7200, 7200};
  for (int32_t failures = 1; failures <= 14; ++failures) {
    EXPECT_EQ(ZrFileCacheManager::retryDelaySecs(failures), expected[failures - 1]) << failures;
  }
}

TEST_F(ZrFileCacheManagerTest, ANonFatalFailureOfAResumableDownloadIsRetriedOnTheClock) {
  startManager();
  saveGroup(L"a");
  ASSERT_NO_FATAL_FAILURE(requestFailingForNow(L"a", m_first));
  EXPECT_EQ(m_manager->getRetryCount(groupPath(L"a"), kKey), 1);
  EXPECT_EQ(active(), L"");
  // A request without override is parked until the retry's outcome.
  ASSERT_TRUE(m_manager->getFileReference(&m_second, groupPath(L"a"), kKey, kCache, kLow, true, nullptr, false));
  EXPECT_TRUE(m_manager->getQueuedDownloads().empty());

  m_clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(active(), L"");
  m_clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(zrtest::waitUntil([&] { return active() == pathOf(L"a"); }));
  completeDownload(L"a");
  ASSERT_TRUE(m_second.waitRefs(1));
  EXPECT_EQ(m_manager->getRetryCount(groupPath(L"a"), kKey), 0);
  // The resumed download's own reference goes back once it has passed the
  // version on; the parked request's stays.
  ZrFileCache& cache = m_manager->getCache(kCache);
  EXPECT_TRUE(zrtest::waitUntil([&] { return cache.getReferenceCount(groupPath(L"a"), kKey) == 1; }));
}

TEST_F(ZrFileCacheManagerTest, ARetryCutShortByTheEndOfARunHoldsBackNoRequestOfTheNextRun) {
  // A run that ends before a failed download's retry is due drops the
  // retry. The next run in the process, over a replica whose version no
  // resumed download brings, downloads a request for that version rather
  // than parking it for the retry's outcome, which never comes.
  startManager();
  saveGroup(L"a");
  ASSERT_NO_FATAL_FAILURE(requestFailingForNow(L"a", m_first));
  ASSERT_EQ(m_manager->getRetryCount(groupPath(L"a"), kKey), 1);
  m_manager->stop();
  m_manager->cleanup();
  std::unique_ptr<ZrFileGroup> replica = readGroup(L"a");
  ASSERT_NE(replica, nullptr);
  replica->getFileInfoByKey(kKey)->setResumableDownloadRequested(false);
  ASSERT_EQ(m_session->saveObject(*replica), ZrVolume::OK);

  m_manager->start();
  EXPECT_EQ(active(), L"");
  ASSERT_TRUE(m_manager->getFileReference(&m_second, groupPath(L"a"), kKey, kCache, kLow, true, nullptr, false));
  ASSERT_EQ(active(), pathOf(L"a"));
  completeDownload(L"a");
  EXPECT_TRUE(m_second.waitRefs(1));
}

TEST_F(ZrFileCacheManagerTest, ARetryThatEndsWithoutAnotherHoldsBackNoLaterRequest) {
  // A resumable download that failed for now is retried on the clock, and
  // the retry ends with no retry to follow: its download fails for good,
  // the version is answered from a copy the cache took in meanwhile, or the
  // request is refused (the version left the server). The request parked
  // for the retry hears how it ended, and a later request of the version
  // is handled as any request is, not parked for a retry that never comes.
  enum class End { kFailsForGood, kAnsweredFromALocalCopy, kRefused };
  struct Case {
    const wchar_t* name;
    End end;
  };
  const Case cases[] = {
      {L"fails", End::kFailsForGood},
      {L"local", End::kAnsweredFromALocalCopy},
      {L"refused", End::kRefused},
  };
  startManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    saveGroup(c.name);
    Listener first;
    Listener parked;
    Listener later;
    ASSERT_NO_FATAL_FAILURE(requestFailingForNow(c.name, first));
    ASSERT_TRUE(m_manager->getFileReference(&parked, groupPath(c.name), kKey, kCache, kLow, true, nullptr, false));
    ASSERT_EQ(m_manager->getRetryCount(groupPath(c.name), kKey), 1);
    if (c.end == End::kAnsweredFromALocalCopy) {
      // The bytes reach the version's storage key by another way.
      std::unique_ptr<ZrFileGroup> group = readGroup(c.name);
      ASSERT_NO_FATAL_FAILURE(storeLocalCopy(*group));
      ASSERT_EQ(m_session->saveObject(*group), ZrVolume::OK);
    } else if (c.end == End::kRefused) {
      std::unique_ptr<ZrFileGroup> group = readGroup(c.name);
      group->getFileInfoByKey(kKey)->setPresentOnServer(false);
      ASSERT_EQ(m_session->saveObject(*group), ZrVolume::OK);
    }
    m_clock.advance(std::chrono::seconds(4));
    if (c.end == End::kFailsForGood) {
      ASSERT_TRUE(zrtest::waitUntil([&] { return active() == pathOf(c.name); }));
      m_manager->notifyDownloadFailed(kKey, readGroup(c.name), true, 5);
    }
    if (c.end == End::kAnsweredFromALocalCopy) {
      ASSERT_TRUE(parked.waitRefs(1));
    } else {
      ASSERT_TRUE(parked.waitErrors(1));
    }
    EXPECT_EQ(active(), L"");
    EXPECT_EQ(m_manager->getRetryCount(groupPath(c.name), kKey), 0);

    const bool asked = m_manager->getFileReference(&later, groupPath(c.name), kKey, kCache, kLow, true, nullptr, false);
    switch (c.end) {
      case End::kFailsForGood:
        ASSERT_TRUE(asked);
        ASSERT_EQ(active(), pathOf(c.name));
        completeDownload(c.name);
        EXPECT_TRUE(later.waitRefs(1));
        break;
      case End::kAnsweredFromALocalCopy:
        ASSERT_TRUE(asked);
        EXPECT_TRUE(later.waitRefs(1));
        EXPECT_EQ(active(), L"");
        break;
      case End::kRefused:
        EXPECT_FALSE(asked);
        break;
    }
    later.shutdown();
    parked.shutdown();
    later.observed.update([&] { later.refs.clear(); });
    parked.observed.update([&] { parked.refs.clear(); });
  }
}

TEST_F(ZrFileCacheManagerTest, AFatalFailureClearsTheVersionAndDeletesThePartialFile) {
  startManager();
  saveGroup(L"a");
  saveGroup(L"b");
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"a"), kKey, kCache, kLow, true, nullptr, false));
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"b"), kKey, kCache, kLow, false, nullptr, false));
  const std::wstring storageKey = version(L"a").getStorageKey();
  ZrPath partial;
  ZrStorageManager::storageKeyToPath(partial, storageKey);
  std::filesystem::create_directories(std::filesystem::path(zr::toNarrow(partial.getPath())).parent_path());
  std::ofstream(zr::toNarrow(partial.getPath())) << "part";

  m_manager->notifyDownloadFailed(kKey, readGroup(L"a"), true, 5);
  ASSERT_TRUE(m_first.waitErrors(1));
  const ZrFileInfo cleared = version(L"a");
  EXPECT_FALSE(cleared.isResumableDownloadRequested());
  EXPECT_FALSE(cleared.isDownloadRequested());
  EXPECT_EQ(cleared.getStorageKey(), L"");
  EXPECT_FALSE(std::filesystem::exists(zr::toNarrow(partial.getPath())));
  EXPECT_EQ(m_manager->getRetryCount(groupPath(L"a"), kKey), 0);
  EXPECT_EQ(active(), pathOf(L"b"));
}

// ---- Release and moves ----

TEST_F(ZrFileCacheManagerTest, ReleaseMovesTheCachedFileOutOnlyWithoutOtherReferences) {
  startManager();
  saveGroup(L"a");
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"a"), kKey, kCache, kLow, false, nullptr, false));
  completeDownload(L"a");
  ASSERT_TRUE(m_first.waitRefs(1));
  const std::wstring cachedKey = version(L"a").getStorageKey();
  ZrPath cachedPath;
  ZrStorageManager::storageKeyToPath(cachedPath, cachedKey);
  ZrStorageProvider* local = m_storage.getProvider(ZrLocalStorageProvider::kName);
  const ZrPath destination(m_dir.wpath("synced/a.txt"));
  ZrFileCache& cache = m_manager->getCache(kCache);

  // Another holder keeps the file where it is.
  std::unique_ptr<ZrFileRef> other;
  bool referenced = false;
  ASSERT_TRUE(m_manager->getCachedFileReference(groupPath(L"a"), other, kKey, referenced));
  EXPECT_EQ(m_manager->releaseFile(local, std::move(m_first.refs[0]), destination),
            ZrFileCacheManager::kStillReferenced);
  EXPECT_TRUE(cache.isCached(groupPath(L"a"), kKey));
  EXPECT_TRUE(std::filesystem::exists(zr::toNarrow(cachedPath.getPath())));

  other->release();
  ASSERT_TRUE(m_manager->getCachedFileReference(groupPath(L"a"), other, kKey, referenced));
  EXPECT_EQ(m_manager->releaseFile(local, std::move(other), destination), ZrFileCacheManager::kDone);
  EXPECT_FALSE(cache.isCached(groupPath(L"a"), kKey));
  EXPECT_FALSE(std::filesystem::exists(zr::toNarrow(cachedPath.getPath())));
  EXPECT_TRUE(std::filesystem::exists(zr::toNarrow(destination.getPath())));
  const ZrFileInfo released = version(L"a");
  EXPECT_EQ(released.getCacheName(), ZrFileCacheManager::kCacheNone);
  EXPECT_TRUE(released.isLocalCopyReleased());
  // Released: never handed out as cached, and outside any cache now.
  EXPECT_FALSE(m_manager->getCachedFileReference(groupPath(L"a"), other, kKey, referenced));
  EXPECT_EQ(
      m_manager->releaseFile(local, std::make_unique<ZrFileRef>(readGroup(L"a"), kKey, m_manager.get()), destination),
      ZrFileCacheManager::kNotCached);
}

TEST_F(ZrFileCacheManagerTest, MoveToCacheCrossesFileSystemsAndUndoesAFailure) {
  startManager();
  // /dev/shm is another file system than the temporary folder.
  const std::string outside = "/dev/shm/zrfcm_" + std::to_string(::getpid());
  std::ofstream(outside) << std::string(kSize, 'm');
  std::wstring outsideKey;
  ZrStorageManager::makeLocalStorageKey(ZrPath(zr::fromNarrow(outside)), outsideKey);
  auto localGroup = [&](const std::wstring& name) {
    auto group = std::make_unique<ZrFileGroup>();
    group->setDsId(groupPath(name));
    ZrFileInfo info;
    info.setTotalSize(kSize);
    info.setLocalSize(kSize);
    info.setHaveLocalCopy(true);
    info.setStorageKey(outsideKey);
    group->addGlobalFile(info, kKey);
    group->setLastKey(kKey);
    EXPECT_EQ(m_session->saveObject(*group), ZrVolume::OK);
    return group;
  };

  std::unique_ptr<ZrFileGroup> moved = localGroup(L"moved");
  ASSERT_EQ(m_manager->moveToCache(kKey, *moved, kCache), ZrFileCacheManager::kDone);
  EXPECT_FALSE(std::filesystem::exists(outside));
  const ZrFileInfo cached = version(L"moved");
  EXPECT_EQ(cached.getCacheName(), kCache);
  ZrPath cachedPath;
  ZrStorageManager::storageKeyToPath(cachedPath, cached.getStorageKey());
  EXPECT_EQ(std::filesystem::file_size(zr::toNarrow(cachedPath.getPath())), static_cast<uintmax_t>(kSize));
  EXPECT_TRUE(m_manager->getCache(kCache).isCached(groupPath(L"moved"), kKey));

  // Without a local provider nothing moves and the version is as it was.
  std::ofstream(outside) << "x";
  std::unique_ptr<ZrFileGroup> kept = localGroup(L"kept");
  m_storage.clearProviders();
  EXPECT_EQ(m_manager->moveToCache(kKey, *kept, kCache), ZrFileCacheManager::kStorageError);
  EXPECT_EQ(version(L"kept").getCacheName(), ZrFileCacheManager::kCacheNone);
  EXPECT_EQ(version(L"kept").getStorageKey(), outsideKey);
  EXPECT_TRUE(std::filesystem::exists(outside));
  std::filesystem::remove(outside);

  EXPECT_EQ(m_manager->copyReplicatedFile(*kept, ZrFileCacheManager::kCacheNone, kKey, cached),
            ZrFileCacheManager::kNoCacheNamed);
}

// ---- Eviction ----

TEST_F(ZrFileCacheManagerTest, DeletedAndUploadedVersionsLeaveTheirCaches) {
  startManager();
  saveGroup(L"gone");
  ASSERT_TRUE(m_manager->getFileReference(&m_first, groupPath(L"gone"), kKey, kCache, kLow, false, nullptr, false));
  completeDownload(L"gone");
  ASSERT_TRUE(m_first.waitRefs(1));
  m_first.refs.clear();
  ZrFileCache& cache = m_manager->getCache(kCache);
  ASSERT_TRUE(cache.isCached(groupPath(L"gone"), kKey));
  m_manager->purgeDeletedFileGroup(*readGroup(L"gone"));
  EXPECT_FALSE(cache.isCached(groupPath(L"gone"), kKey));

  // A file kept until its upload goes once its group is on the server.
  ZrPath file(m_dir.wpath("data/pending.!7_1"));
  std::ofstream(zr::toNarrow(file.getPath())) << "x";
  std::wstring storageKey;
  ZrStorageManager::makeLocalStorageKey(file, storageKey);
  ZrFileGroup group;
  group.setDsId(groupPath(L"pending"));
  ZrFileInfo info;
  info.setTotalSize(1);
  info.setHaveLocalCopy(true);
  info.setPresentOnServer(true);
  info.setCacheName(ZrFileCacheManager::kCachePendingUpload);
  info.setStorageKey(storageKey);
  group.addGlobalFile(info, kKey);
  group.setLastKey(kKey);
  ASSERT_EQ(m_session->saveObject(group), ZrVolume::OK);
  ASSERT_TRUE(zrtest::waitUntil([&] { return !std::filesystem::exists(zr::toNarrow(file.getPath())); }));
  ASSERT_TRUE(zrtest::waitUntil([&] { return version(L"pending").getCacheName() == ZrFileCacheManager::kCacheNone; }));
  EXPECT_FALSE(version(L"pending").hasLocalCopy());
}

// A local provider whose reads fail for a while, as on a disk under strain.
class FlakyProvider : public ZrLocalStorageProvider {
 public:
  int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrURLStorageTxn>& txn) override {
    if (failing.load()) throw ZrStorageException(ZrStorageException::kIoError, L"cannot read for now");
    return ZrLocalStorageProvider::createReadTxn(key, offset, txn);
  }
  std::atomic<bool> failing{false};
};

TEST_F(ZrFileCacheManagerTest, ACachedFileWhoseSizeCannotBeReadStaysOnlyAMissingOneLeaves) {
  m_storage.clearProviders();
  auto made = std::make_unique<FlakyProvider>();
  made->addFileServer(ZrPath(m_dir.wpath("data")));
  FlakyProvider& provider = *made;
  m_storage.registerProvider(std::move(made));
  startManager();
  // A version made here and not uploaded yet: its cached file is its only copy.
  const std::string source = m_dir.path("made.txt");
  std::ofstream(source) << std::string(kSize, 'n');
  ZrFileGroup group;
  group.setDsId(groupPath(L"only"));
  ZrFileInfo info;
  info.setTotalSize(kSize);
  info.setLocalSize(kSize);
  info.setHaveLocalCopy(true);
  std::wstring sourceKey;
  ZrStorageManager::makeLocalStorageKey(ZrPath(zr::fromNarrow(source)), sourceKey);
  info.setStorageKey(sourceKey);
  group.addGlobalFile(info, kKey);
  group.setLastKey(kKey);
  ASSERT_EQ(m_session->saveObject(group), ZrVolume::OK);
  ASSERT_EQ(m_manager->moveToCache(kKey, group, kCache), ZrFileCacheManager::kDone);
  ZrPath cachedPath;
  ZrStorageManager::storageKeyToPath(cachedPath, version(L"only").getStorageKey());
  const std::string cached = zr::toNarrow(cachedPath.getPath());
  ZrFileCache& cache = m_manager->getCache(kCache);

  provider.failing = true;
  {
    std::unique_ptr<ZrFileRef> ref;
    bool referenced = false;
    EXPECT_TRUE(m_manager->getCachedFileReference(groupPath(L"only"), ref, kKey, referenced));
  }
  provider.failing = false;
  EXPECT_TRUE(std::filesystem::exists(cached));
  EXPECT_TRUE(version(L"only").hasLocalCopy());
  EXPECT_TRUE(cache.isCached(groupPath(L"only"), kKey));

  // Once the file is really gone the version leaves its cache.
  std::filesystem::remove(cached);
  std::unique_ptr<ZrFileRef> ref;
  bool referenced = false;
  EXPECT_FALSE(m_manager->getCachedFileReference(groupPath(L"only"), ref, kKey, referenced));
  EXPECT_FALSE(version(L"only").hasLocalCopy());
  EXPECT_FALSE(cache.isCached(groupPath(L"only"), kKey));
}

}  // namespace
}  // namespace zrfilecachemanager_test
