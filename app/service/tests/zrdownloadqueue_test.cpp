// Versions asked for through the process's file cache manager reach a
// second client of the real nimbulark-service: the manager queues them and
// marks one at a time, the client's sync manager (its file syncer) hands
// each marked version to its download channel, and the channel's outcome
// comes back to the manager, which answers the listener and starts the next. A cached
// version is answered without a download; a version the service lacks fails
// to its own listener while the queue goes on.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "session/zrvolumemanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrchainedstoredfiles.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "volume/zrvolume.h"
#include "zrfileclient.h"
#include "zrprocesscachemanager.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"
#include "zrsyncmanagedcomputer.h"

namespace zrdownloadqueue_test {
namespace {

using zrtest::FileClient;
using zrtest::FileRefs;
using zrtest::holdsBytes;
using zrtest::kVersionKey;
using zrtest::pathOfKey;

constexpr wchar_t kCache[] = L"downloads";
constexpr int64_t kCacheLimit = int64_t{64} << 20;
// The priority the client SDK asks with.
constexpr uint32_t kPriority = 1073741823;
constexpr int64_t kBytes = 4096;
constexpr int kVersions = 4;

class ZrDownloadQueueTest : public zrtest::TwoClientServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoClientServiceTest::SetUp());
    m_manager = std::make_unique<zrtest::ProcessCacheManager>(m_puller->remote().volume(), m_dir.path("puller"), kCache,
                                                              kCacheLimit);
    m_computer = std::make_unique<zrtest::SyncManagedComputer>(*m_puller, ZrVolumeManager::instance());
  }
  void TearDown() override {
    for (FileRefs* refs : {&m_refs, &m_again}) {
      refs->shutdown();
      refs->releaseAll();
    }
    m_computer.reset();
    m_manager.reset();
    TwoClientServiceTest::TearDown();
  }

  // Pushes a version of seed's bytes and keeps the service's group at the
  // puller, as the sync brings a new version down.
  ZrDsId pushAndFetch(const std::wstring& leaf, uint64_t seed) {
    std::unique_ptr<ZrFileGroup> group = m_pusher->storeVersion(leaf, seed, kBytes);
    EXPECT_EQ(m_pusher->publish(*group), ZrVolume::OK);
    const ZrFileInfo& version = group->getGlobalMap()[kVersionKey];
    std::unique_ptr<ZrFileHash> hash;
    if (const auto* root = dynamic_cast<const ZrFileHash*>(version.getFileHashEx())) hash = root->clone();
    m_pusher->channel().initiateUpload(group->getDsId(), kVersionKey, std::make_unique<ZrFileInfo>(version),
                                       std::move(hash));
    EXPECT_TRUE(m_pusher->outcomes.waitFor(++m_pushed));
    EXPECT_EQ(m_pusher->outcomes.completed(), m_pushed);
    EXPECT_NE(m_puller->fetch(group->getDsId()), nullptr);
    return group->getDsId();
  }
  // Starts the puller's sync once every version is on the service and
  // known to the puller: a sync running while a version goes up may read
  // the service's group before the upload completes and save that older
  // group over the one the puller kept, its version not yet on the service.
  void startSync() { m_computer->start(); }
  bool request(FileRefs& refs, const ZrDsId& path) {
    return ZrFileCacheManager::instance()->getFileReference(&refs, path, kVersionKey, kCache, kPriority, false, nullptr,
                                                            false);
  }

  std::unique_ptr<zrtest::ProcessCacheManager> m_manager;
  std::unique_ptr<zrtest::SyncManagedComputer> m_computer;
  // Each version the sync manager hands to its download channel, once.
  zrtest::LogCapture m_requests{zrGetLogger(L"datastore.sync.manager"), ZR_LOG_DEBUG2};
  size_t requested() {
    return zrtest::countLinesContaining(m_requests.lines(), L"handleDownloadRequest: inserting pathid");
  }
  FileRefs m_refs;
  FileRefs m_again;
  size_t m_pushed = 0;
};

ZR_THREADED_SUITE(ZrDownloadQueueTest);

TEST_F(ZrDownloadQueueTest, QueuedVersionsArriveByteIdenticalAndACachedOneIsAnsweredWithoutADownload) {
  std::vector<ZrDsId> paths;
  for (int i = 0; i < kVersions; ++i) paths.push_back(pushAndFetch(L"queued" + std::to_wstring(i), 10 + i));
  startSync();
  for (const ZrDsId& path : paths) ASSERT_TRUE(request(m_refs, path));
  ASSERT_TRUE(m_refs.waitFor(paths.size()));
  EXPECT_TRUE(m_refs.errors().empty());
  for (int i = 0; i < kVersions; ++i) {
    const std::wstring key = m_refs.storageKey(paths[i], kVersionKey);
    ASSERT_FALSE(key.empty()) << paths[i].getPath();
    EXPECT_TRUE(holdsBytes(pathOfKey(key), 10 + i, kBytes)) << paths[i].getPath();
  }
  EXPECT_EQ(requested(), static_cast<size_t>(kVersions));

  ASSERT_TRUE(request(m_again, paths.front()));
  ASSERT_TRUE(m_again.waitFor(1));
  EXPECT_EQ(m_again.storageKey(paths.front(), kVersionKey), m_refs.storageKey(paths.front(), kVersionKey));
  EXPECT_EQ(requested(), static_cast<size_t>(kVersions));
  EXPECT_FALSE(ZrFileCacheManager::instance()->hasPendingDownloads());
}

TEST_F(ZrDownloadQueueTest, AVersionTheServiceLacksFailsToItsListenerAndTheNextStillArrives) {
  // Known to the puller as stored on the service, which never had it.
  ZrFileGroup missing;
  missing.setDsId(zrtest::recordPath(m_puller->userId, L"missing"));
  ZrFileInfo version;
  version.setTotalSize(kBytes);
  version.setPresentOnServer(true);
  missing.addGlobalFile(version, kVersionKey);
  missing.setLastKey(kVersionKey);
  ASSERT_EQ(m_puller->remote().volume().saveRecord(zrtest::tokenFor(m_puller->userId), missing.getRecord(), 0),
            ZrVolume::OK);
  const ZrDsId next = pushAndFetch(L"next", 7);
  startSync();

  ASSERT_TRUE(request(m_refs, missing.getDsId()));
  ASSERT_TRUE(request(m_refs, next));
  ASSERT_TRUE(m_refs.waitFor(2));
  EXPECT_EQ(m_refs.errors(), std::vector<ZrDsId>{missing.getDsId()});
  const std::wstring key = m_refs.storageKey(next, kVersionKey);
  ASSERT_FALSE(key.empty());
  EXPECT_TRUE(holdsBytes(pathOfKey(key), 7, kBytes));
}

}  // namespace
}  // namespace zrdownloadqueue_test
