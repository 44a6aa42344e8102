// The engine's local folders for cloud folders without a local mapping of
// their own: a root (or shared) folder opened through the virtual drive
// gets a directory named after the unique part of its id below the temp
// mapped folders area and a record; folders below it are made with their
// parents first; names from records become path components only when they
// are plain names. Also the temp monitored path of a file group and the
// virtual-drive cache's limits.

#include "sync/zrfslocalfolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "folder/zrfolder.h"
#include "fsinfo/zrfsinfo.h"
#include "log/zrlog.h"
#include "rootfolder/zrrootfolder.h"
#include "sync/zrfssynccontext.h"
#include "sync/zrfssyncenginefixture.h"
#include "sync/zrfssyncutil.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "vdcache/zrfsvirtualdrivecleaner.h"

namespace zrfslocalfolders_test {
namespace {

class ZrFsLocalFoldersTest : public ::testing::Test {
 protected:
  ZrFsLocalFoldersTest() {
    m_context = m_fixture.engineContext(m_util);
    m_context.tempMonArea = ZrFsFilePath(area("temp_mon_area"), &m_fixture.disks);
    m_context.tempMappedFolders = ZrFsFilePath(area("tempmappedfolders"), &m_fixture.disks);
    m_folders = std::make_unique<ZrFsLocalFolders>(m_context);
  }

  std::wstring area(const std::string& relative) { return m_fixture.volumeDir.wpath(relative); }
  std::wstring mapped(const std::string& relative) { return area("tempmappedfolders/" + relative); }
  bool isDir(const std::wstring& path) { return std::filesystem::is_directory(zr::toSystemPath(path)); }
  // The full path of the id's record; empty without one.
  std::wstring recordPath(const ZrDsId& id) {
    std::unique_ptr<ZrFsInfo> record;
    if (m_fixture.db.getByDsId(id, record) != 0 || record == nullptr) return std::wstring();
    return record->getFullPath(&m_fixture.disks);
  }
  std::unique_ptr<ZrRootFolder> saveRoot(const std::wstring& leaf) {
    auto root = std::make_unique<ZrRootFolder>();
    root->setDsId(ZrDsId(L"/zr/12/" + leaf));
    root->setName(L"Root " + leaf);
    m_fixture.volume.save(*root);
    return root;
  }

  zrfstest::SyncEngineFixture m_fixture;
  ZrFsSyncUtil m_util{*m_fixture.query, m_fixture.makers};
  ZrFsSyncContext m_context;
  std::unique_ptr<ZrFsLocalFolders> m_folders;
};

ZR_THREADED_SUITE(ZrFsLocalFoldersTest);

TEST_F(ZrFsLocalFoldersTest, UnmappedFoldersGetDirectoriesAndRecordsBelowTheTempMappedFoldersArea) {
  const auto top = saveRoot(L"top");
  const auto a = m_fixture.saveFolder(L"a", L"A", top->getDsId());
  const auto b = m_fixture.saveFolder(L"b", L"B", a->getDsId());
  const auto there = m_fixture.saveFolder(L"there", L"There", top->getDsId());
  const auto plain = m_fixture.saveFolder(L"plain", L"Plain", top->getDsId());
  const auto file = m_fixture.saveFile(L"file", L"f.txt", a->getDsId());
  auto shared = std::make_unique<ZrFolder>();
  shared->setDsId(ZrDsId(L"/zr/12/shared"));
  shared->setName(L"Shared");
  shared->getPermissionSets()[L"sharefolder_perms"] = ZrPermissionsSet();
  m_fixture.volume.save(*shared);
  const auto inShared = m_fixture.saveFolder(L"inshared", L"Inner", shared->getDsId());
  auto sharedBelow = std::make_unique<ZrFolder>();
  sharedBelow->setDsId(ZrDsId(L"/zr/12/sharedbelow"));
  sharedBelow->setName(L"Below");
  sharedBelow->getPermissionSets()[L"sharefolder_perms"] = ZrPermissionsSet();
  addFileFolderMembership(*sharedBelow, inShared->getDsId());
  m_fixture.volume.save(*sharedBelow);

  // Before the top is mapped, paths below it are relative.
  std::wstring built;
  ASSERT_TRUE(m_folders->buildLocalPath(b.get(), built));
  EXPECT_EQ(built, L"top/A/B");
  ZrDsId topId;
  ASSERT_TRUE(m_folders->findTopAncestor(b->getDsId(), topId));
  EXPECT_EQ(topId, top->getDsId());

  struct Case {
    const char* name;
    bool unmappedRoot;  // syncUnmappedRootFolder, else createFolder
    ZrDsId id;
    bool result;
    // Directories (below the area) that exist afterwards with the record of
    // the id after them.
    std::vector<std::pair<std::string, ZrDsId>> made;
  };
  const ZrDsId unknown(L"/zr/12/unknown");
  const Case cases[] = {
      {"a root folder before it is mapped has no absolute path", false, top->getDsId(), false, {}},
      {"a root folder", true, top->getDsId(), true, {{"top", top->getDsId()}}},
      {"mapping it again", true, top->getDsId(), true, {{"top", top->getDsId()}}},
      {"a sub-folder, its parent first",
       false,
       b->getDsId(),
       true,
       {{"top/A", a->getDsId()}, {"top/A/B", b->getDsId()}}},
      {"a folder already on disk", false, there->getDsId(), true, {{"top/There", there->getDsId()}}},
      {"a file group", false, file->getDsId(), false, {}},
      {"an object that does not load", false, unknown, false, {}},
      {"not a root folder", true, plain->getDsId(), false, {}},
      {"an object that does not load, mapped", true, unknown, false, {}},
      {"a shared folder", true, shared->getDsId(), true, {{"shared", shared->getDsId()}}},
      {"a shared folder below another",
       true,
       sharedBelow->getDsId(),
       true,
       {{"shared/Inner/Below", sharedBelow->getDsId()}}},
  };
  std::filesystem::create_directories(zr::toSystemPath(mapped("top/There")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool done = c.unmappedRoot ? m_folders->syncUnmappedRootFolder(c.id) : m_folders->createFolder(c.id);
    EXPECT_EQ(done, c.result);
    for (const auto& [relative, id] : c.made) {
      EXPECT_TRUE(isDir(mapped(relative))) << relative;
      EXPECT_EQ(recordPath(id), mapped(relative));
    }
    if (!c.result && !(c.id == unknown)) {
      EXPECT_EQ(recordPath(c.id), L"");
    }
  }
  ASSERT_TRUE(m_folders->buildLocalPath(b.get(), built));
  EXPECT_EQ(built, mapped("top/A/B"));
  zrtest::LogCapture capture(zrGetLogger(L"fs.sync"), ZR_LOG_ERROR);
  EXPECT_FALSE(m_folders->buildLocalPath(nullptr, built));
  EXPECT_TRUE(zrtest::anyLineContains(capture.messages(), L"NULL datastore object passed"));
}

// Folder names from records are outside input: only plain names become
// path components.
TEST_F(ZrFsLocalFoldersTest, ANameThatIsNoPlainComponentIsRefused) {
  const auto top = saveRoot(L"top");
  ASSERT_TRUE(m_folders->syncUnmappedRootFolder(top->getDsId()));
  const std::wstring names[] = {L"", L".", L"..", L"../../escape", L"a/b", L"ok"};
  int refused = 0;
  int taken = 0;
  int n = 0;
  for (const std::wstring& name : names) {
    SCOPED_TRACE(zr::toSystemPath(name));
    const auto folder = m_fixture.saveFolder(L"f" + std::to_wstring(++n), name, top->getDsId());
    if (m_folders->createFolder(folder->getDsId())) {
      ++taken;
      EXPECT_EQ(recordPath(folder->getDsId()), mapped("top/" + zr::toSystemPath(name)));
    } else {
      ++refused;
      EXPECT_EQ(recordPath(folder->getDsId()), L"");
    }
  }
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(taken, 1);
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(zr::toSystemPath(mapped("top")))) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"ok"});
  EXPECT_FALSE(std::filesystem::exists(zr::toSystemPath(area("escape"))));

  // A folder whose place is taken by a link is not made through it.
  std::filesystem::create_directories(zr::toSystemPath(area("outside")));
  std::filesystem::create_directory_symlink(zr::toSystemPath(area("outside")), zr::toSystemPath(mapped("top/Linked")));
  const auto linked = m_fixture.saveFolder(L"linked", L"Linked", top->getDsId());
  const auto inner = m_fixture.saveFolder(L"inner", L"Inner", linked->getDsId());
  EXPECT_FALSE(m_folders->createFolder(inner->getDsId()));
  EXPECT_EQ(recordPath(linked->getDsId()), L"");
  EXPECT_EQ(recordPath(inner->getDsId()), L"");
  EXPECT_TRUE(std::filesystem::is_empty(zr::toSystemPath(area("outside"))));
}

TEST_F(ZrFsLocalFoldersTest, OnlyAFileGroupHasATempMonitoredPath) {
  const auto folder = m_fixture.saveFolder(L"docs", L"Docs", ZrDsId());
  const auto group = m_fixture.saveFile(L"g1", L"report.txt", folder->getDsId());
  const auto badName = m_fixture.saveFile(L"g2", L"../x.txt", folder->getDsId());
  std::wstring path;
  ASSERT_TRUE(m_folders->deriveTempMonitoredPath(group->getDsId(), path));
  EXPECT_EQ(path, area("temp_mon_area/g1/report.txt"));
  path.clear();
  EXPECT_FALSE(m_folders->deriveTempMonitoredPath(folder->getDsId(), path));
  EXPECT_FALSE(m_folders->deriveTempMonitoredPath(ZrDsId(L"/zr/12/missing"), path));
  EXPECT_FALSE(m_folders->deriveTempMonitoredPath(badName->getDsId(), path));
  EXPECT_EQ(path, L"");
}

TEST_F(ZrFsLocalFoldersTest, TheCacheSizeSetsTheCleanersMaximumAndEightyPercentTarget) {
  ZrFsVirtualDriveCleaner::Context cleanerContext;
  cleanerContext.db = &m_fixture.db;
  cleanerContext.helpers = &m_util;
  cleanerContext.cacheRoot = m_context.tempMappedFolders;
  cleanerContext.disks = &m_fixture.disks;
  ZrFsVirtualDriveCleaner cleaner(cleanerContext);
  m_context.cleaner = &cleaner;
  ZrFsLocalFolders folders(m_context);

  folders.setVirtualDriveCacheSize(10);

  EXPECT_EQ(cleaner.getHighLimit(), int64_t{10} << 30);
  EXPECT_EQ(cleaner.getLowLimit(), int64_t{8} << 30);
}

}  // namespace
}  // namespace zrfslocalfolders_test
