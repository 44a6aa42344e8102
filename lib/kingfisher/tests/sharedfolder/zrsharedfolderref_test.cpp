// Shared-folder references: built from a received share (its id the same
// on every computer of the recipient), through the three stores, and the
// holder the roots manager keeps a root folder or a reference in.

#include "sharedfolder/zrsharedfolderref.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "folder/zrfolder.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "rootfolder/zrrootfolder.h"
#include "share/zrreceivedshareinfo.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrrecordwithout.h"
#include "test_support/zrtempuserhome.h"
#include "test_support/zrthroughstores.h"
#include "zrkingfisherobjecttypes.h"

namespace zrsharedfolderref_test {
namespace {

// References are built from a share info that lists memberships in several vectors; the one that
// counts names the shared folder. The new reference takes its own id from the login bucket and
// that folder, copies the permissions, and maps local paths through the same mappings object as a
// root folder. The last test puts both kinds into the holder, which owns one object at a time and
// answers by its kind. The id manager is shared state, so the login bucket is set before each test
// and reset after it.
const ZrDsId kWorkspace(L"/zr/12/ws_here");
const ZrDsId kShared(L"/zr/40/7_88");

// Differs from an empty set in the vector permissions and in the collection permission, so a lost
// copy cannot pass for the default.
ZrPermissionsSet grants() {
  ZrPermissionsSet set;
  set.setPermission(L"filefolder", 3);
  set.setPermission(L"graveyard", 1);
  set.setCollectionPermissions(1);
  return set;
}

class ZrSharedFolderRefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterKingfisherObjectTypes();
    ZrDsIdManager::instance()->restoreDefaults();
    // Puts the ids built from a share into bucket 12, that of the recipient.
    ZrDsIdManager::instance()->setLoginBucketProvider([] { return 12; });
  }
  // An empty provider takes the test's bucket out of the shared manager again.
  void TearDown() override { ZrDsIdManager::instance()->setLoginBucketProvider({}); }

  // The share info of kShared as the service gives it to user 12: a removed
  // membership of another share first, then the live one.
  static ZrReceivedShareInfo shareInfo() {
    ZrReceivedShareInfo info;
    info.setDsId(ZrDsId(L"/zr/12/recv_1"));
    info.addMembership(L"share_recv_info", ZrDsId(L"/zr/40/0_gone"), 0, false);
    info.removeMembership(ZrDsId(L"/zr/40/0_gone"), L"share_recv_info");
    // A live membership in another vector. With the removed one above, it makes the search check
    // both the vector name and the removal before it may settle on kShared.
    info.addMembership(L"comments", ZrDsId(L"/zr/40/0_first"), 0, false);
    info.addMembership(L"share_recv_info", kShared, 0, false);
    info.setPermissionsSet(grants());
    return info;
  }
};

TEST_F(ZrSharedFolderRefTest, AReferenceIsNamedByTheRecipientAndTheFolder) {
  zrtest::LogCapture debug(zrGetLogger(L"datastore.datastore_object"), ZR_LOG_DEBUG1);
  const ZrReceivedShareInfo info = shareInfo();
  const ZrSharedFolderRef onLaptop(info);
  const ZrSharedFolderRef onDesktop(info);
  // The first part is the recipient's bucket, 12. The rest is the shared folder /zr/40/7_88 with
  // its bucket joined on by an underscore, so each computer arrives at the same id without asking
  // the others.
  EXPECT_EQ(onLaptop.getDsId().getPath(), L"/zr/12/shr_40_7_88");
  EXPECT_EQ(onDesktop.getDsId(), onLaptop.getDsId());
  EXPECT_EQ(onLaptop.getSharedFolderDsId(), kShared);
  EXPECT_TRUE(onLaptop.getPermissionsSet().equals(grants()));
  EXPECT_EQ(onLaptop.getSyncPriority(), ZrSharedFolderRef::kSharedFolderRefSyncPriority);
  EXPECT_TRUE(zrtest::anyLineContains(debug.lines(), L"Setting shared folder ref to /zr/12/shr_40_7_88"));
}

TEST_F(ZrSharedFolderRefTest, AShareInfoWithoutTheFolderGivesAReferenceWithoutIds) {
  zrtest::LogCapture errors(zrGetLogger(L"datastore.datastore_object"), ZR_LOG_ERROR);
  ZrReceivedShareInfo info;
  // Names the right folder but in the wrong vector, so it must not be picked up.
  info.addMembership(L"comments", kShared, 0, false);
  info.setPermissionsSet(grants());
  const ZrSharedFolderRef ref(info);
  EXPECT_TRUE(ref.getDsId().isEmpty());
  EXPECT_TRUE(ref.getSharedFolderDsId().isEmpty());
  // The missing folder does not stop the constructor: permissions and priority are still set.
  EXPECT_TRUE(ref.getPermissionsSet().equals(grants()));
  EXPECT_EQ(ref.getSyncPriority(), 4000u);
  // The messages are copied here, so the count of one covers the constructor and not the direct
  // search below.
  const std::vector<std::wstring> lines = errors.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(L"Failed to find share info membership in ZrReceivedShareInfo.")) << lines[0];
  // Starts with an id, to show that a failed search clears its output.
  ZrDsId found(L"/zr/1/x");
  EXPECT_FALSE(findShareRecvInfoPath(info, found));
  EXPECT_TRUE(found.isEmpty());
}

TEST_F(ZrSharedFolderRefTest, FieldsRoundTripThroughTheStores) {
  zrtest::TempUserHome user;
  ZrSharedFolderRef ref(shareInfo());
  // The path lies in the temporary home, so getLocalPath will hand it out again after the round
  // trip.
  ASSERT_TRUE(ref.getMappings().addMapping(kWorkspace, user.whome() + L"/Shared"));
  ref.getMappings().setExcludedPath(L"Old", true);
  ZrSharedFolderRef fresh;
  // The object needs an id to be stored; its other members stay at their defaults.
  fresh.setDsId(ZrDsId(L"/zr/12/shr_1_1"));

  for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(ref.getRecord())) {
    SCOPED_TRACE(stored.store);
    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(stored.record);
    auto* back = dynamic_cast<ZrSharedFolderRef*>(object.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getSharedFolderDsId(), kShared);
    EXPECT_TRUE(back->getPermissionsSet().equals(grants()));
    EXPECT_EQ(back->getSyncPriority(), 4000u);
    std::wstring path;
    EXPECT_TRUE(back->getMappings().getLocalPath(kWorkspace, path));
    EXPECT_EQ(path, user.whome() + L"/Shared");
    EXPECT_EQ(back->excludedPaths(false), std::vector<std::wstring>{L"Old"});
    // A reference joins the workspace through the "sharedfolder" vector, where a root folder uses
    // "rootfolder".
    EXPECT_NE(back->findMembership(kWorkspace, L"sharedfolder", false), nullptr);
  }
  for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(fresh.getRecord())) {
    SCOPED_TRACE(stored.store);
    for (const char* key : {"sharedfolderdsid", "permset", "map_ws", "vec_sf"}) {
      EXPECT_FALSE(stored.record.lookupField(key).isValid()) << key;
    }
    uint32_t priority = 0;
    EXPECT_EQ(ZrRecordAccess::getInt32(stored.record, "sp", priority), 0);
    EXPECT_EQ(priority, 4000u);
  }
  // A missing or damaged permission set loads as the empty set.
  for (bool damaged : {false, true}) {
    ZrRecord record = ref.getRecord();
    if (damaged) {
      ZrRecord sub;
      ZrRecordAccess::setInt32(sub, "col_perms", 1, ZrRecordAccess::kKeepFlags);  // no "map"
      record.getField("permset").setRecord(sub, ZrRecordAccess::kKeepFlags);
    } else {
      record = zrtest::recordWithout(record, "permset");
    }
    ZrSharedFolderRef back;
    // Set beforehand, so that load must replace the grants and cannot just skip a field it fails
    // to read.
    back.setPermissionsSet(grants());
    back.load(record);
    EXPECT_TRUE(back.getPermissionsSet().equals(ZrPermissionsSet())) << damaged;
    // The damage stays confined to the permissions; the folder id still loads.
    EXPECT_EQ(back.getSharedFolderDsId(), kShared) << damaged;
  }
}

TEST_F(ZrSharedFolderRefTest, TheHolderTakesOnlyRootFoldersAndReferences) {
  std::unique_ptr<ZrDatastoreObject> folder = std::make_unique<ZrFolder>();
  // The pointer is passed by reference and taken over when the kind fits. A plain ZrFolder, though
  // the base of a root folder, does not fit and stays with the caller.
  ZrRootOrSharedFolder none = ZrRootOrSharedFolder::fromObject(folder);
  EXPECT_NE(folder, nullptr);  // the caller keeps it
  EXPECT_TRUE(none.isEmpty());
  EXPECT_EQ(none.kind(), ZrRootOrSharedFolder::kNothing);
  EXPECT_TRUE(none.folderId().isEmpty());
  std::wstring path = L"untouched";
  EXPECT_FALSE(none.getLocalPath(kWorkspace, path));
  EXPECT_FALSE(none.setLocalPath(kWorkspace, L"/x"));
  // An empty holder leaves the output alone, unlike the mappings themselves, which empty it on
  // failure.
  EXPECT_EQ(path, L"untouched");
  EXPECT_TRUE(none.excludedPaths(true).empty());

  auto root = std::make_unique<ZrRootFolder>();
  root->setDsId(ZrDsId(L"/zr/12/r1"));
  std::unique_ptr<ZrDatastoreObject> object = std::move(root);
  ZrRootOrSharedFolder held = ZrRootOrSharedFolder::fromObject(object);
  // Ownership has passed to the holder, which leaves the caller's pointer null.
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(held.kind(), ZrRootOrSharedFolder::kRootFolder);
  EXPECT_EQ(held.folderId().getPath(), L"/zr/12/r1");
  EXPECT_NE(held.rootFolder(), nullptr);
  EXPECT_EQ(held.reference(), nullptr);

  // A reference's folder is the shared folder, not the reference itself.
  object = std::make_unique<ZrSharedFolderRef>(shareInfo());
  ZrRootOrSharedFolder shared = ZrRootOrSharedFolder::fromObject(object);
  EXPECT_EQ(shared.kind(), ZrRootOrSharedFolder::kSharedFolderRef);
  EXPECT_EQ(shared.folderId(), kShared);
  EXPECT_EQ(shared.object()->getDsId().getPath(), L"/zr/12/shr_40_7_88");
  // The call is passed on to the mappings of the held reference, so the holder can be used without
  // asking for its kind.
  EXPECT_TRUE(shared.setVirtualPath(kWorkspace, L"V:/s"));
  EXPECT_TRUE(shared.getVirtualPath(kWorkspace, path));
  EXPECT_EQ(path, L"V:/s");

  // Moving moves the object; replacing frees what was held.
  ZrRootOrSharedFolder moved(std::move(shared));
  // The source must report itself empty after the move, or two holders would claim one object.
  EXPECT_TRUE(shared.isEmpty());
  EXPECT_EQ(moved.folderId(), kShared);
  moved.setRootFolder(std::make_unique<ZrRootFolder>());
  EXPECT_EQ(moved.kind(), ZrRootOrSharedFolder::kRootFolder);
  EXPECT_EQ(moved.reference(), nullptr);
  ZrRootFolder* same = moved.rootFolder();
  // Hands the holder the very object it already owns. It must notice this and not free the old
  // object first, as the pointer it keeps would then be dangling.
  moved.setRootFolder(std::unique_ptr<ZrRootFolder>(same));
  EXPECT_EQ(moved.rootFolder(), same);
  // Setting a null reference empties the holder even though it held a root folder.
  moved.setReference(nullptr);
  EXPECT_TRUE(moved.isEmpty());
  EXPECT_EQ(ZrRootOrSharedFolder::kindOf(nullptr), ZrRootOrSharedFolder::kNothing);
}

}  // namespace
}  // namespace zrsharedfolderref_test
