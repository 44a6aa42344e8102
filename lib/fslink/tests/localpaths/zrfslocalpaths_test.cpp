// The engine's local paths as its content adoption: a remote file whose
// name is taken on disk by a file of the version's size and time is taken
// as the version's copy only when the file's contents hash to the
// version's; other contents, or a version without a hash, take the path of
// a file that differs (a download into a stub record) and the local file is
// left as it is.

#include "localpaths/zrfslocalpaths.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "engine/zrfsdownloadscheduler.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "folder/zrfolder.h"
#include "fsinfo/zrfsinfo.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "storageprovider/zrstoragemanager.h"
#include "sync/zrfssynccontext.h"
#include "sync/zrfssyncengine.h"
#include "sync/zrfssyncenginefixture.h"
#include "sync/zrfssyncutil.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrfilechanneltestsupport.h"
#include "test_support/zrthreadedsuite.h"
#include "upload/zrfsdblocalfilefinder.h"
#include "upload/zrfssyncstorageprovider.h"

namespace zrfslocalpaths_test {
namespace {

class RecordingDownloads : public ZrFsDownloadScheduler {
 public:
  int scheduleDownload(const ZrFileGroup& group, const std::wstring& key) override {
    scheduled.push_back(group.getDsId().getPath() + L"/" + key);
    return kRequested;
  }
  bool hasLocalCopy(const ZrFileGroup&, const std::wstring&, bool&) override { return false; }
  bool getPendingDownload(const ZrDsId&, std::wstring&) override { return false; }
  int cancelDownload(const ZrDsId&, bool) override { return 0; }
  bool recheckOncePlaced(const ZrDsId&) override { return false; }
  bool recheckOnceEnded(const ZrDsId&) override { return false; }
  std::vector<std::wstring> scheduled;
};

// The version's size and modification time, which the local file is given
// in every case.
constexpr int64_t kVersionTime = 1700000000;
const std::string kVersionBytes = "the version's own bytes";

class ZrFsLocalPathsTest : public ::testing::Test {
 protected:
  ZrFsLocalPathsTest() {
    auto provider = std::make_unique<ZrFsSyncStorageProvider>();
    provider->setSyncEngine(&m_finder);
    m_storage.registerProvider(std::move(provider));
    m_root = m_fixture.saveFolder(L"root", L"sync", ZrDsId());
    m_docs = m_fixture.saveFolder(L"docs", L"Docs", m_root->getDsId());
    m_fixture.makeDir("Docs");
    m_fixture.saveRecord("", m_root->getDsId());
    m_fixture.saveRecord("Docs", m_docs->getDsId());
    m_roots.roots.push_back({m_root->getDsId(), m_fixture.path("")});
    ZrFsLocalPathsContext local;
    local.db = &m_fixture.db;
    local.query = m_fixture.query.get();
    local.downloads = &m_downloads;
    local.storage = &m_storage;
    local.disks = &m_fixture.disks;
    m_localPaths = std::make_unique<ZrFsLocalPaths>(std::move(local));
    ZrFsSyncContext context;
    context.db = &m_fixture.db;
    context.query = m_fixture.query.get();
    context.util = &m_util;
    context.downloads = &m_downloads;
    context.roots = &m_roots;
    context.content = m_localPaths.get();
    context.disks = &m_fixture.disks;
    context.localWorkspaceId = [] { return zrfstest::kThisWorkspace; };
    m_engine = std::make_unique<ZrFsSyncEngine>(context);
  }

  zrfstest::SyncEngineFixture m_fixture;
  ZrFsDbLocalFileFinder m_finder{m_fixture.db, ZrFsFilePath(), &m_fixture.disks};
  ZrStorageManager m_storage;
  ZrFsSyncUtil m_util{*m_fixture.query, m_fixture.makers};
  zrfstest::FakeRootChanges m_roots;
  RecordingDownloads m_downloads;
  std::unique_ptr<ZrFolder> m_root;
  std::unique_ptr<ZrFolder> m_docs;
  std::unique_ptr<ZrFsLocalPaths> m_localPaths;
  std::unique_ptr<ZrFsSyncEngine> m_engine;
};

ZR_THREADED_SUITE(ZrFsLocalPathsTest);

TEST_F(ZrFsLocalPathsTest, ALocalFileIsTheVersionsCopyOnlyWhenItsContentsHashToTheVersions) {
  struct Case {
    const char* name;
    std::string onDisk;
    bool versionHasHash;
    bool adopted;
  };
  // Same length throughout, so that size and time always match.
  const std::string other(kVersionBytes.size(), 'x');
  const Case cases[] = {
      {"same contents", kVersionBytes, true, true},
      {"other contents", other, true, false},
      {"version without a hash", kVersionBytes, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring leaf = L"file" + std::to_wstring(++n);
    const std::string name = "f" + std::to_string(n) + ".txt";
    m_fixture.writeFile("Docs/" + name, c.onDisk);
    ASSERT_EQ(ZrFsFileUtilities::setLastModifiedTime(m_fixture.full("Docs/" + name), kVersionTime), ZR_FS_OK);
    auto group = m_fixture.saveFile(leaf, std::wstring(name.begin(), name.end()), m_docs->getDsId(), L"!7_1",
                                    static_cast<int64_t>(kVersionBytes.size()), kVersionTime);
    if (c.versionHasHash) {
      group->getGlobalMap()[L"!7_1"].setFileHash(zrtest::merkleOf(kVersionBytes));
      m_fixture.volume.save(*group);
    }
    m_downloads.scheduled.clear();
    zrtest::LogCapture capture(zrGetLogger(L"fs.sync"), ZR_LOG_INFO);

    m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));

    const std::unique_ptr<ZrFsInfo> record = m_fixture.record("Docs/" + name);
    const std::unique_ptr<ZrFileGroup> saved = m_fixture.readAs<ZrFileGroup>(group->getDsId());
    ASSERT_NE(saved, nullptr);
    const ZrFileInfo* version = saved->getFileInfoByKey(L"!7_1");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->hasLocalCopy(), c.adopted);
    EXPECT_TRUE(m_downloads.scheduled.empty());
    if (c.adopted) {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->getDsId(), group->getDsId());
      EXPECT_FALSE(record->isStub());
      EXPECT_EQ(version->getStorageKey().rfind(ZrFsSyncStorageProvider::kScheme, 0), 0u) << version->getStorageKey();
    } else {
      // The local file stays as it was, with no stub of the version over
      // it; the version takes another name, where it is fetched.
      EXPECT_EQ(record, nullptr);
      EXPECT_NE(saved->getName(), std::wstring(name.begin(), name.end()));
      EXPECT_EQ(zrtest::readBytes(m_fixture.full("Docs/" + name)), c.onDisk);
    }
    EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"in its contents"),
              size_t{c.versionHasHash && !c.adopted});
    EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"has no hash"), size_t{!c.versionHasHash});
  }
}

// A local file taken for a remote version whose time is a second or two
// off is given the version's time; the event of that change is taken for
// the engine's own and never reaches it, so the record holds the time
// set: the engine's next look at the file (a later event, the start-up
// pass) finds it unchanged and sends nothing up.
TEST_F(ZrFsLocalPathsTest, AnAdoptedCopyGivenTheVersionsTimeIsRecordedWithIt) {
  for (const int64_t off : {int64_t{0}, int64_t{-1}, int64_t{2}}) {
    SCOPED_TRACE(off);
    const std::string name = "t" + std::to_string(off + 1) + ".txt";
    const std::wstring leaf = L"t" + std::to_wstring(off + 1);
    m_fixture.writeFile("Docs/" + name, kVersionBytes);
    ASSERT_EQ(ZrFsFileUtilities::setLastModifiedTime(m_fixture.full("Docs/" + name), kVersionTime + off), ZR_FS_OK);
    auto group = m_fixture.saveFile(leaf, std::wstring(name.begin(), name.end()), m_docs->getDsId(), L"!7_1",
                                    static_cast<int64_t>(kVersionBytes.size()), kVersionTime);
    group->getGlobalMap()[L"!7_1"].setFileHash(zrtest::merkleOf(kVersionBytes));
    m_fixture.volume.save(*group);

    m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));

    const std::unique_ptr<ZrFsInfo> record = m_fixture.record("Docs/" + name);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getDsId(), group->getDsId());
    ZrFsInfo onDisk;
    ASSERT_EQ(ZrFsFileUtilities::lstatFsPath(m_fixture.path("Docs/" + name), onDisk, &m_fixture.disks), ZR_FS_OK);
    EXPECT_EQ(onDisk.getLastWriteTime(), kVersionTime);
    EXPECT_EQ(record->getLastWriteTime(), kVersionTime);
    zrtest::LogCapture capture(zrGetLogger(L"fs.sync"), ZR_LOG_INFO);
    m_engine->handleEdit(m_fixture.path("Docs/" + name), onDisk, record.get());
    EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"with new size"), 0u);
  }
}

// At start the temp monitored file groups lose their mark and the versions
// of their chain (last key, then local previous key, else previous key)
// their deferred upload; a version off the chain keeps it, a group not
// marked is not saved, and a chain that loops ends.
TEST_F(ZrFsLocalPathsTest, CleaningTheTempMonitoredAreaClearsTheMarksAlongTheChain) {
  const auto version = [](const wchar_t* previous, const wchar_t* localPrevious) {
    ZrFileInfo info(zrfstest::kThisWorkspace);
    info.setTotalSize(3);
    info.setLastModified(kVersionTime);
    info.setDeferUpload(true);
    info.setPreviousKey(previous);
    info.setLocalPreviousKey(localPrevious);
    return info;
  };
  auto marked = m_fixture.saveFile(L"marked", L"m.txt", m_docs->getDsId());
  marked->getGlobalMap().clear();
  marked->getGlobalMap()[L"!7_1"] = version(L"", L"");
  marked->getGlobalMap()[L"!7_2"] = version(L"!7_1", L"");
  // The local previous key wins over the previous key.
  marked->getGlobalMap()[L"!7_3"] = version(L"!7_9", L"!7_2");
  marked->getGlobalMap()[L"!7_9"] = version(L"", L"");
  // Off the chain, and no head the volume could make the last key.
  marked->getGlobalMap()[L"!7_9"].setNotHeadRevision(true);
  marked->setLastKey(L"!7_3");
  marked->setMonitoredTemporary(true);
  m_fixture.volume.save(*marked);
  auto looping = m_fixture.saveFile(L"looping", L"l.txt", m_docs->getDsId());
  looping->getGlobalMap().clear();
  looping->getGlobalMap()[L"!7_1"] = version(L"!7_2", L"");
  looping->getGlobalMap()[L"!7_2"] = version(L"!7_1", L"");
  looping->setLastKey(L"!7_2");
  looping->setMonitoredTemporary(true);
  m_fixture.volume.save(*looping);
  auto plain = m_fixture.saveFile(L"plain", L"p.txt", m_docs->getDsId());
  plain->getGlobalMap()[L"!7_1"].setDeferUpload(true);
  m_fixture.volume.save(*plain);
  zrtest::LogCapture capture(zrGetLogger(L"fs.sync"), ZR_LOG_DEBUG1);
  // The query's results arrive there.
  ZrThreadTaskManager::getDefault()->start();

  EXPECT_EQ(m_localPaths->cleanTempMonArea(), 2u);
  const auto deferred = [](const ZrFileGroup& group) {
    std::vector<std::wstring> keys;
    for (const auto& [key, info] : group.getGlobalMap()) {
      if (info.isUploadDeferred()) keys.push_back(key);
    }
    return keys;
  };
  const std::unique_ptr<ZrFileGroup> cleaned = m_fixture.readAs<ZrFileGroup>(marked->getDsId());
  ASSERT_NE(cleaned, nullptr);
  EXPECT_FALSE(cleaned->isMonitoredTemporary());
  EXPECT_EQ(deferred(*cleaned), std::vector<std::wstring>{L"!7_9"});
  const std::unique_ptr<ZrFileGroup> unlooped = m_fixture.readAs<ZrFileGroup>(looping->getDsId());
  ASSERT_NE(unlooped, nullptr);
  EXPECT_FALSE(unlooped->isMonitoredTemporary());
  EXPECT_TRUE(deferred(*unlooped).empty());
  const std::unique_ptr<ZrFileGroup> untouched = m_fixture.readAs<ZrFileGroup>(plain->getDsId());
  ASSERT_NE(untouched, nullptr);
  EXPECT_EQ(deferred(*untouched), std::vector<std::wstring>{L"!7_1"});
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L" from temp mon area"), 2u);
  EXPECT_TRUE(zrtest::anyLineContains(capture.messages(), L"cleaning /zr/12/marked from temp mon area"));
}

}  // namespace
}  // namespace zrfslocalpaths_test
