// The engine's handlers over a client volume in memory and a temporary
// folder as the synced root: a new local file is saved with a reserved id
// and queued for upload, a rename in one folder renames the object and a
// move reparents it; a remote file becomes a download, a remote rename a
// move on disk, and names from records that are no local names ("..",
// separators) never reach the disk.

#include "sync/zrfssyncengine.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "engine/zrfsdownloadscheduler.h"
#include "engine/zrfsuploadrequests.h"
#include "filegroup/zrfilegroup.h"
#include "folder/zrfolder.h"
#include "fsinfo/zrfsinfo.h"
#include "fsutil/zrfsfileutilities.h"
#include "sync/zrfssynccontext.h"
#include "sync/zrfssyncenginefixture.h"
#include "sync/zrfssyncutil.h"
#include "test_support/zrthreadedsuite.h"

namespace zrfssyncengine_test {
namespace {

class RecordingUploads : public ZrFsUploadRequests {
 public:
  void enqueue(const ZrFsInfo& record, const ZrFsFilePath& path) override {
    queued.push_back(path.getFileName());
    flags.push_back(record.getRecoFlags());
  }
  bool remove(const ZrDsId&) override { return false; }
  std::vector<std::wstring> queued;
  std::vector<uint32_t> flags;
};

class RecordingDownloads : public ZrFsDownloadScheduler {
 public:
  int scheduleDownload(const ZrFileGroup& group, const std::wstring& key) override {
    scheduled.push_back(group.getDsId().getPath() + L"/" + key);
    return kRequested;
  }
  bool hasLocalCopy(const ZrFileGroup&, const std::wstring&, bool&) override { return false; }
  bool getPendingDownload(const ZrDsId&, std::wstring&) override { return false; }
  int cancelDownload(const ZrDsId&, bool) override { return 0; }
  std::vector<std::wstring> scheduled;
};

class ZrFsSyncEngineTest : public ::testing::Test {
 protected:
  ZrFsSyncEngineTest() {
    m_root = m_fixture.saveFolder(L"root", L"sync", ZrDsId());
    m_docs = m_fixture.saveFolder(L"docs", L"Docs", m_root->getDsId());
    m_fixture.makeDir("Docs");
    m_fixture.saveRecord("", m_root->getDsId());
    m_fixture.saveRecord("Docs", m_docs->getDsId());
    m_roots.roots.push_back({m_root->getDsId(), m_fixture.path("")});
    ZrFsSyncContext context;
    context.db = &m_fixture.db;
    context.query = m_fixture.query.get();
    context.util = &m_util;
    context.uploads = &m_uploads;
    context.downloads = &m_downloads;
    context.roots = &m_roots;
    context.disks = &m_fixture.disks;
    context.localWorkspaceId = [] { return zrfstest::kThisWorkspace; };
    m_engine = std::make_unique<ZrFsSyncEngine>(context);
  }
  ZrFsInfo stat(const std::string& relative) {
    ZrFsInfo info;
    EXPECT_EQ(ZrFsFileUtilities::lstatFsPath(m_fixture.path(relative), info, &m_fixture.disks), 0);
    return info;
  }

  zrfstest::SyncEngineFixture m_fixture;
  ZrFsSyncUtil m_util{*m_fixture.query, m_fixture.makers};
  zrfstest::FakeRootChanges m_roots;
  RecordingUploads m_uploads;
  RecordingDownloads m_downloads;
  std::unique_ptr<ZrFolder> m_root;
  std::unique_ptr<ZrFolder> m_docs;
  std::unique_ptr<ZrFsSyncEngine> m_engine;
};

ZR_THREADED_SUITE(ZrFsSyncEngineTest);

TEST_F(ZrFsSyncEngineTest, ANewLocalFileIsQueuedAndRenamesAndMovesReachItsObject) {
  m_fixture.writeFile("Docs/a.txt", "hello");
  m_engine->add(m_fixture.path("Docs/a.txt"), stat("Docs/a.txt"), nullptr);
  ASSERT_EQ(m_uploads.queued, std::vector<std::wstring>{L"a.txt"});
  EXPECT_NE(m_uploads.flags[0] & ZrFsInfo::kFirstSavePending, 0u);
  auto record = m_fixture.record("Docs/a.txt");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->getDsId().getBucketId(), zrfstest::kUserBucket);

  // The upload path saved the object; the rename and the move follow it.
  auto group = m_fixture.saveFile(record->getDsId().getPath(), L"a.txt", m_docs->getDsId());
  record->setRecoFlags(0);
  ASSERT_EQ(m_fixture.db.saveFileRecord(*record), 0);
  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/a.txt")),
                          zr::toSystemPath(m_fixture.full("Docs/b.txt")));
  m_engine->move(m_fixture.path("Docs/a.txt"), m_fixture.path("Docs/b.txt"), stat("Docs/b.txt"), record.get());
  EXPECT_EQ(m_fixture.readAs<ZrFileGroup>(group->getDsId())->getName(), L"b.txt");
  ASSERT_NE(m_fixture.record("Docs/b.txt"), nullptr);

  std::filesystem::rename(zr::toSystemPath(m_fixture.full("Docs/b.txt")), zr::toSystemPath(m_fixture.full("b.txt")));
  m_engine->move(m_fixture.path("Docs/b.txt"), m_fixture.path("b.txt"), stat("b.txt"),
                 m_fixture.record("Docs/b.txt").get());
  ZrDsId parent;
  ASSERT_TRUE(ZrFsSyncUtil::getParentDsId(*m_fixture.readAs<ZrFileGroup>(group->getDsId()), parent));
  EXPECT_EQ(parent, m_root->getDsId());
}

TEST_F(ZrFsSyncEngineTest, RemoteFilesAreDownloadedAndRenamedOnDiskButUnsafeNamesNeverBecomePaths) {
  auto incoming = m_fixture.saveFile(L"new", L"new.txt", m_docs->getDsId(), L"!7_5");
  m_engine->handleUpdate(m_fixture.volume.read(incoming->getDsId()));
  EXPECT_EQ(m_downloads.scheduled, std::vector<std::wstring>{L"/zr/12/new/!7_5"});

  m_fixture.writeFile("Docs/old.txt", "data");
  auto group = m_fixture.saveFile(L"old", L"old.txt", m_docs->getDsId(), L"!7_6");
  m_fixture.saveRecord("Docs/old.txt", group->getDsId(), L"!7_6");
  group->setName(L"renamed.txt");
  m_fixture.volume.save(*group);
  m_engine->handleUpdate(m_fixture.volume.read(group->getDsId()));
  EXPECT_FALSE(m_fixture.exists("Docs/old.txt"));
  EXPECT_TRUE(m_fixture.exists("Docs/renamed.txt"));
  ASSERT_NE(m_fixture.record("Docs/renamed.txt"), nullptr);

  // "..", and names that hold a separator, are refused: nothing is made or
  // moved, whatever the record says.
  m_downloads.scheduled.clear();
  int n = 0;
  for (const wchar_t* bad : {L"..", L"../escape", L"a/b"}) {
    SCOPED_TRACE(bad);
    const std::wstring leaf = L"bad" + std::to_wstring(++n);
    auto folder = std::make_unique<ZrFolder>();
    folder->setDsId(ZrDsId(L"/zr/12/" + leaf));
    folder->setName(bad);
    folder->setLfn(bad);
    addFileFolderMembership(*folder, m_docs->getDsId());
    m_fixture.volume.save(*folder);
    std::unique_ptr<ZrDatastoreObject> object = m_fixture.volume.read(folder->getDsId());
    static_cast<ZrFolder*>(object.get())->setLfn(bad);
    m_engine->handleUpdate(std::move(object));
    // "Docs/.." is the root's own path: its record must stay the root's.
    auto there = m_fixture.record("Docs/" + std::string(bad, bad + std::wcslen(bad)));
    if (there != nullptr) {
      EXPECT_NE(there->getDsId(), folder->getDsId());
    }
    EXPECT_EQ(m_fixture.record("")->getDsId(), m_root->getDsId());
    auto file = m_fixture.saveFile(leaf + L"f", bad, m_docs->getDsId());
    object = m_fixture.volume.read(file->getDsId());
    static_cast<ZrFileGroup*>(object.get())->setLfn(bad);
    m_engine->handleUpdate(std::move(object));
  }
  EXPECT_TRUE(m_downloads.scheduled.empty());
  EXPECT_FALSE(m_fixture.exists("escape"));
  EXPECT_FALSE(std::filesystem::exists(zr::toSystemPath(m_fixture.volumeDir.wpath("escape"))));
}

}  // namespace
}  // namespace zrfssyncengine_test
