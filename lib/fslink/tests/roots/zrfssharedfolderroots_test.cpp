// Folders other users share: the share's permissions decide whether the
// folder stays synced here (read-only stops it with the no-longer-synced
// message, no permissions stop it silently, read-write stays); share
// records of other ids are ignored; a reference held until its folder's
// metadata is synced is applied when the share reports it.

#include "roots/zrfssharedfolderroots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl/zrpermissionsset.h"
#include "dsid/zrdsidmanager.h"
#include "roots/zrfsrootstestsupport.h"
#include "share/zrreceivedshareinfo.h"
#include "test_support/zrthreadedsuite.h"

namespace zrfssharedfolderroots_test {
namespace {

using zrfsroots_test::kWorkspace;

const ZrDsId kSharedFolder(L"/zr/40/3_9");

class ZrFsSharedFolderRootsTest : public zrfsroots_test::RootsFixture {
 protected:
  ZrFsSharedFolderRootsTest() {
    saveWorkspace(true);
    m_roots->start();
  }
  ZrDsId referenceId() {
    ZrDsId id;
    ZrDsIdManager::instance()->getSharedFolderDsId(id, zrfstest::kUserBucket, 40, L"3_9");
    return id;
  }
  // The user's reference of the shared folder, mapped here at sync/leaf.
  std::unique_ptr<ZrSharedFolderRef> saveReference(const std::string& leaf) {
    auto reference = std::make_unique<ZrSharedFolderRef>();
    reference->setDsId(referenceId());
    reference->setSharedFolderDsId(kSharedFolder);
    reference->getMappings().addMapping(kWorkspace, syncPath(leaf));
    m_volume.save(*reference);
    return reference;
  }
  std::unique_ptr<ZrReceivedShareInfo> share(int32_t syncStatus, const wchar_t* permission, uint32_t mask) {
    auto info = std::make_unique<ZrReceivedShareInfo>();
    info->setDsId(ZrDsId(L"/zr/12/sharefolder_perms_40_3_9"));
    info->addMembership(L"share_recv_info", kSharedFolder, 0, false);
    info->setNotified(true);
    info->setSyncStatus(syncStatus);
    if (permission != nullptr) info->getPermissionsSet().setPermission(permission, mask);
    return info;
  }
  bool mappedHere() {
    std::unique_ptr<ZrSharedFolderRef> reference;
    std::wstring path;
    return m_roots->findSharedFolderRef(kSharedFolder, reference) &&
           reference->getMappings().getLocalPath(kWorkspace, path);
  }
};

ZR_THREADED_SUITE(ZrFsSharedFolderRootsTest);

TEST_F(ZrFsSharedFolderRootsTest, AHeldReferenceIsAppliedWhenItsFolderMetadataIsSynced) {
  ZrRootOrSharedFolder holder(saveReference("Shared"));
  m_roots->updateRootOrSharedFolder(holder);
  EXPECT_EQ(m_roots->heldRootCount(), 1u);
  m_roots->handleShareInfoUpdate(*share(0, L"filefolder", 3));
  EXPECT_EQ(m_roots->heldRootCount(), 1u);
  m_roots->handleShareInfoUpdate(*share(1, L"filefolder", 3));
  settle();
  EXPECT_EQ(m_roots->heldRootCount(), 0u);
  EXPECT_TRUE(m_roots->getRootMap().contains(kSharedFolder));
  EXPECT_TRUE(exists(syncPath("Shared")));
}

TEST_F(ZrFsSharedFolderRootsTest, ThePermissionsDecideWhetherTheFolderStaysSynced) {
  struct Case {
    const char* what;
    const wchar_t* permission;
    uint32_t mask;
    bool kept;
    bool message;
  };
  const Case cases[] = {
      {"read and write", L"filefolder", 3, true, false},
      {"write only", L"filefolder", 2, true, false},
      {"read only", L"filefolder", 1, false, true},
      {"none", L"filefolder", 0, false, false},
      {"no entry", nullptr, 0, false, false},
  };
  for (const Case& c : cases) {
    m_publisher.messages.clear();
    saveReference("Shared");
    m_roots->handleShareInfoUpdate(*share(1, c.permission, c.mask));
    settle();
    EXPECT_EQ(mappedHere(), c.kept) << c.what;
    const std::vector<std::wstring> expected =
        c.message ? std::vector<std::wstring>{L"no longer synced " + syncPath("Shared")} : std::vector<std::wstring>{};
    EXPECT_EQ(m_publisher.messages, expected) << c.what;
  }

  // A record whose id is not a share's is not looked at.
  saveReference("Shared");
  std::unique_ptr<ZrReceivedShareInfo> other = share(1, L"filefolder", 1);
  other->setDsId(ZrDsId(L"/zr/12/something_else"));
  m_roots->handleShareInfoUpdate(*other);
  EXPECT_TRUE(mappedHere());
}

// A share withdrawn or left takes the user's reference with it: the folder
// stops being watched and recorded here, so that nothing more is synced
// through it, and what the user has in it stays on disk.
TEST_F(ZrFsSharedFolderRootsTest, AFolderWhoseReferenceWentStopsWithItsFilesKept) {
  ZrRootOrSharedFolder holder(saveReference("Shared"));
  m_roots->updateRootOrSharedFolder(holder);
  m_roots->handleShareInfoUpdate(*share(1, L"filefolder", 3));
  settle();
  ASSERT_TRUE(m_roots->getRootMap().contains(kSharedFolder));
  ASSERT_EQ(m_watcher->volumeCount(), 1u);
  std::unique_ptr<ZrSharedFolderRef> reference;
  ASSERT_TRUE(m_roots->findSharedFolderRef(kSharedFolder, reference));
  ASSERT_EQ(m_volume.session->removeRecord(referenceId()), ZrVolume::OK);

  ZrRootOrSharedFolder removed(std::move(reference));
  m_roots->handleRootRemoved(removed);
  settle();
  EXPECT_FALSE(m_roots->getRootMap().contains(kSharedFolder));
  EXPECT_EQ(m_watcher->volumeCount(), 0u);
  const std::wstring key = filePath(syncPath("Shared")).getDisplayText();
  EXPECT_EQ(m_engine.removals(), std::vector<std::wstring>{L"0 " + key});
  EXPECT_TRUE(exists(syncPath("Shared")));
  // Not saved back.
  EXPECT_EQ(m_volume.read(referenceId()), nullptr);
}

}  // namespace
}  // namespace zrfssharedfolderroots_test
