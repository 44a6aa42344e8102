// The temporary folders of downloads: made below "NimbularkTemp" in the
// destination's root, and gone with the last download that used them.

#include "download/zrfstemporarydirectorycreator.h"

#include <gtest/gtest.h>

#include <memory>

#include "download/zrfsdownloadtestsupport.h"
#include "dsid/zrdsid.h"
#include "fspath/zrfsfilepath.h"
#include "test_support/zrthreadedsuite.h"

ZR_THREADED_SUITE(ZrFsTemporaryDirectoryCreatorTest);

namespace zrfstemporarydirectorycreator_test {
namespace {

using zrfsdownloadtest::DownloadRig;

TEST(ZrFsTemporaryDirectoryCreatorTest, TheSharedFoldersGoWithTheLastDownload) {
  DownloadRig rig;
  auto first = std::make_unique<ZrFsTemporaryDirectoryCreator>(rig.roots, &rig.disks);
  auto second = std::make_unique<ZrFsTemporaryDirectoryCreator>(rig.roots, &rig.disks);
  ZrFsFilePath folder;
  ASSERT_EQ(first->createTemporaryDirectory(rig.path(L"a.txt"), ZrDsId(L"/zr/1/a"), L"!7_2", folder),
            ZrFsTemporaryDirectoryCreator::kCreated);
  ASSERT_EQ(second->createTemporaryDirectory(rig.path(L"b.txt"), ZrDsId(L"/zr/1/b"), L"!7_3", folder),
            ZrFsTemporaryDirectoryCreator::kCreated);
  ASSERT_TRUE(rig.exists("NimbularkTemp/zr/1/b/!7_3"));

  // The other download still uses the folders above its own.
  first.reset();
  EXPECT_FALSE(rig.exists("NimbularkTemp/zr/1/a"));
  EXPECT_TRUE(rig.exists("NimbularkTemp/zr/1/b/!7_3"));

  second.reset();
  EXPECT_FALSE(rig.exists("NimbularkTemp"));

  // A folder left in place stays, with those above it.
  ZrFsTemporaryDirectoryCreator kept(rig.roots, &rig.disks);
  ASSERT_EQ(kept.createTemporaryDirectory(rig.path(L"c.txt"), ZrDsId(L"/zr/1/c"), L"!7_4", folder),
            ZrFsTemporaryDirectoryCreator::kCreated);
  kept.forgetTemporaryDirectory();
  EXPECT_TRUE(rig.exists("NimbularkTemp/zr/1/c/!7_4"));
}

}  // namespace
}  // namespace zrfstemporarydirectorycreator_test
