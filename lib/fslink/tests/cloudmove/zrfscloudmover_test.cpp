#include "cloudmove/zrfscloudmover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "download/zrfsdownloadtestsupport.h"
#include "fs/zrfileop.h"
#include "fsinfo/zrfsinfo.h"
#include "tempdir/zrfstemporarydirectories.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace zrfscloudmover_test {
namespace {

// The download rig's synced root, database and session, with a file cache
// that takes files by a rename into its folder.
class CloudMoverTest : public ::testing::Test {
 protected:
  CloudMoverTest() {
    context.db = &rig.db;
    context.session = &rig.session;
    context.temps = &temps;
    context.disks = &rig.disks;
    context.moveToCache = [this](const std::wstring& key, ZrFileGroup&, const std::wstring&, const ZrPath& source) {
      cached.push_back(key);
      if (refuseCache) return 5;
      return ZrFileOp::move(source.getPath(), zr::fromSystemPath(rig.dir.path("cache/" + zr::toSystemPath(key))), false,
                            false);
    };
    context.saveGroup = [](ZrFileGroup&) { return true; };
    context.clearLocalCopyMarks = [](const std::wstring&, ZrFileGroup&) {};
    context.markLocalCopyNotReleased = [](const std::wstring&, const ZrDsId&) { return true; };
  }

  // A synced folder "docs" holding a.txt, with their records and group.
  ZrFsInfo makeFolder() {
    ::mkdir(rig.file("docs").c_str(), 0700);
    rig.write("docs/a.txt", "alpha");
    std::unique_ptr<ZrFileGroup> group = rig.group(L"a.txt", L"!1_1");
    EXPECT_EQ(rig.session.saveObject(*group), 0);
    rig.record(L"docs/a.txt", group->getDsId(), L"!1_1");
    return rig.record(L"docs", ZrDsId(L"/zr/1/docs"), L"");
  }
  bool exists(const std::string& relative) {
    struct stat st {};
    return ::lstat(relative.c_str(), &st) == 0;
  }

  zrfsdownloadtest::DownloadRig rig;
  ZrFsTemporaryDirectories temps{&rig.roots, L"", L"", &rig.disks};
  ZrFsCloudMoverContext context;
  std::vector<std::wstring> cached;
  bool refuseCache = false;
};

TEST_F(CloudMoverTest, FolderInPlaceLeavesTheTreeItsFilesGoToTheCacheAndItsRecordsGo) {
  ZrFsInfo folder = makeFolder();
  {
    ZrFsCloudMover mover(context, folder);
    EXPECT_EQ(mover.execute(), ZrFsCloudMover::OK);
  }
  EXPECT_FALSE(rig.exists("docs"));
  EXPECT_EQ(zrtest::readFile(rig.dir.path("cache/!1_1")), "alpha");
  EXPECT_EQ(cached, std::vector<std::wstring>{L"!1_1"});
  EXPECT_EQ(rig.stored(ZrDsId(L"/zr/1/a")), nullptr);
  EXPECT_EQ(rig.stored(ZrDsId(L"/zr/1/docs")), nullptr);
  // The temporary area went with its last folder.
  EXPECT_FALSE(rig.exists("NimbularkTemp"));
}

TEST_F(CloudMoverTest, AFileTheCacheRefusesGoesToTheTrashAndTheMoveStaysMarked) {
  refuseCache = true;
  ZrFsInfo folder = makeFolder();
  const std::string trashHome = rig.dir.path("xdg");
  ::mkdir(trashHome.c_str(), 0700);
  const char* oldHome = ::getenv("XDG_DATA_HOME");
  const std::string saved = oldHome != nullptr ? oldHome : "";
  ::setenv("XDG_DATA_HOME", trashHome.c_str(), 1);
  ZrFsCloudMover::Status status;
  {
    ZrFsCloudMover mover(context, folder);
    status = mover.execute();
  }
  if (oldHome != nullptr) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  EXPECT_EQ(status, ZrFsCloudMover::FSDB_ENUM_ERROR);
  // Restorable from the trash, not deleted.
  EXPECT_EQ(zrtest::readFile(trashHome + "/Trash/files/a.txt"), "alpha");
  std::unique_ptr<ZrFsInfo> kept = rig.stored(ZrDsId(L"/zr/1/docs"));
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept->getRecoFlags() & ZrFsInfo::kMoveToCache, 0u);
  EXPECT_EQ(ZrFsCloudMover::statusName(19), std::wstring(L"UNEXPECTED"));
}

}  // namespace
}  // namespace zrfscloudmover_test
