// Folder records through the three stores (fields, defaults, the folder
// type's normalisation, the embedded parts), the file-folder visitor, and
// the membership helpers: children, moves, the graveyard and back.

#include "folder/zrfolder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "change/zrchangehistory.h"
#include "dsobject/zrrefvectormembership.h"
#include "filegroup/zrfilegroup.h"
#include "folder/zrfoldermembership.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "photo/zrphoto.h"
#include "query/zrmembershipspec.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "rootfolder/zrrootfolder.h"
#include "smallrecord/zrweblinkinfo.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthroughstores.h"
#include "zrkingfisherobjecttypes.h"

namespace zrfolder_test {
namespace {

const ZrDsId kParent(L"/zr/12/f1");
const ZrDsId kOtherParent(L"/zr/12/f2");

// The memberships not removed, as "vector owner", in key order.
std::vector<std::wstring> membershipsOf(const ZrDatastoreObject& object) {
  std::vector<std::wstring> lines;
  for (const auto& [key, membership] : object.getMemberships()) {
    if (!membership.isRemoved()) lines.push_back(membership.getVectorName() + L" " + membership.getOwner().getPath());
  }
  return lines;
}

class ZrFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterKingfisherObjectTypes(); }
};

TEST_F(ZrFolderTest, FieldsRoundTripThroughTheStores) {
  ZrFolder folder;
  folder.setDsId(ZrDsId(L"/zr/12/f1"));
  folder.setName(L"Holiday");
  folder.setFolderType(ZrFolder::kPicturesRootFolder);
  folder.setGalleryName(L"Beach");
  folder.setShareDescription(L"for the family");
  folder.setDateDeleted(uint64_t{1} << 33);
  folder.setBundle(true);
  folder.setGalleryVisible(false);
  folder.setGalleryOrganized(true);
  folder.setFolderTag(L"work");
  folder.setHidden(true);
  folder.setLfn(L"Holiday_");
  auto link = std::make_unique<ZrWebLinkInfo>();
  link->setAc(3);
  link->setExp(99);
  folder.setWebLinkInfo(std::move(link));

  for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(folder.getRecord())) {
    SCOPED_TRACE(stored.store);
    EXPECT_EQ(stored.record.getObjectTypePath(), L"ZrFolder.ZrCollection.ZrDatastoreObject");
    for (const char* key : {"folder_type", "gallery_dn", "date_deleted", "gallery_visible", "folder_tag", "wl"}) {
      EXPECT_EQ(stored.record.lookupField(key).getFlags(), 0) << key;
    }
    uint64_t deleted = 0;
    EXPECT_TRUE(stored.record.lookupField("date_deleted").getUInt64(deleted));
    EXPECT_EQ(stored.record.lookupField("date_deleted").getType(), ZrValue::kUnsigned);
    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(stored.record);
    auto* back = dynamic_cast<ZrFolder*>(object.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getName(), L"Holiday");
    EXPECT_EQ(back->getFolderType(), ZrFolder::kPicturesRootFolder);
    EXPECT_EQ(back->getGalleryName(), L"Beach");
    EXPECT_EQ(back->getShareDescription(), L"for the family");
    EXPECT_EQ(back->getDateDeleted(), uint64_t{1} << 33);
    EXPECT_TRUE(back->isBundle());
    EXPECT_FALSE(back->isGalleryVisible());
    EXPECT_TRUE(back->isGalleryOrganized());
    EXPECT_EQ(back->getFolderTag(), L"work");
    EXPECT_TRUE(back->isHidden());
    EXPECT_EQ(back->getLfn(), L"Holiday_");
    ASSERT_NE(back->getWebLinkInfo(), nullptr);
    EXPECT_EQ(back->getWebLinkInfo()->getAc(), 3u);
    EXPECT_EQ(back->getWebLinkInfo()->getExp(), 99);
    EXPECT_EQ(back->getSyncPriority(), ZrCollection::kCollectionSyncPriority);
  }
}

TEST_F(ZrFolderTest, ANewFolderWritesNoOptionalFieldAndLoadsItsDefaults) {
  ZrFolder fresh;
  fresh.setDsId(ZrDsId(L"/zr/12/f3"));
  for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(fresh.getRecord())) {
    SCOPED_TRACE(stored.store);
    for (const char* key : {"folder_type", "gallery_dn", "share_desc", "date_deleted", "is_bundle", "gallery_visible",
                            "gallery_organized", "folder_tag", "wl"}) {
      EXPECT_FALSE(stored.record.lookupField(key).isValid()) << key;
    }
    EXPECT_TRUE(stored.record.lookupField("c_h").isValid());
    ZrFolder back;
    back.setGalleryVisible(false);
    back.setFolderTag(L"old");
    back.setWebLinkInfo(std::make_unique<ZrWebLinkInfo>());
    back.load(stored.record);
    EXPECT_TRUE(back.isGalleryVisible());
    EXPECT_EQ(back.getFolderType(), ZrFolder::kOrdinaryFolder);
    EXPECT_TRUE(back.getFolderTag().empty());
    EXPECT_EQ(back.getWebLinkInfo(), nullptr);
    EXPECT_EQ(back.getChangeHistory().getSize(), ZrChangeHistory().getSize());
  }
}

TEST_F(ZrFolderTest, FolderTypesOutsideTheTableLoadAsInvalidAndStaySo) {
  struct Case {
    uint32_t stored;
    int32_t loaded;
  };
  const Case cases[] = {{0, 0}, {4, 4}, {11, 11}, {12, -1}, {0xFFFFFFFFu, -1}};
  for (const Case& c : cases) {
    ZrRecord record = ZrFolder().getRecord();
    ZrRecordAccess::setInt32(record, "folder_type", c.stored, ZrRecordAccess::kKeepFlags);
    ZrFolder folder;
    folder.load(record);
    EXPECT_EQ(folder.getFolderType(), c.loaded) << c.stored;
    ZrRecord saved;
    folder.save(saved);
    uint32_t written = 1;
    ASSERT_EQ(ZrRecordAccess::getInt32(saved, "folder_type", written), c.loaded == 0 ? 2 : 0) << c.stored;
    if (c.loaded != 0) {
      EXPECT_EQ(written, static_cast<uint32_t>(c.loaded)) << c.stored;
    }
  }
  // A type of another kind is the default.
  ZrRecord text = ZrFolder().getRecord();
  ZrRecordAccess::setString(text, "folder_type", L"5", ZrRecordAccess::kKeepFlags);
  ZrFolder folder;
  folder.setFolderType(3);
  folder.load(text);
  EXPECT_EQ(folder.getFolderType(), ZrFolder::kOrdinaryFolder);
  EXPECT_EQ(ZrFolder::validFolderType(-7), ZrFolder::kInvalidFolderType);
}

TEST_F(ZrFolderTest, VisitorsTellRootFoldersFromFolders) {
  struct Visitor : ZrFileFolderVisitor {
    std::vector<std::wstring> seen;
    void visitRootFolder(ZrRootFolder& root) override { seen.push_back(L"root " + root.getName()); }
    void visitFolder(ZrFolder& folder) override { seen.push_back(L"folder " + folder.getName()); }
  } visitor;
  struct Generic : ZrVisitor {
    int collections = 0;
    void visitCollection(ZrCollection&) override { ++collections; }
  } generic;
  ZrFolder folder;
  folder.setName(L"a");
  ZrRootFolder root;
  root.setName(L"b");
  for (ZrFolder* host : {&folder, static_cast<ZrFolder*>(&root)}) {
    host->accept(visitor);
    host->accept(generic);
  }
  EXPECT_EQ(visitor.seen, (std::vector<std::wstring>{L"folder a", L"root b"}));
  EXPECT_EQ(generic.collections, 2);
}

TEST_F(ZrFolderTest, ChildrenAreMembershipsOfTheChild) {
  ZrFolder parent;
  ZrFileGroup file;
  EXPECT_EQ(parent.addChild(file), ZrFolder::kFolderWithoutId);
  EXPECT_EQ(parent.removeChild(file), ZrFolder::kFolderWithoutId);
  EXPECT_TRUE(file.getMemberships().empty());

  parent.setDsId(kParent);
  EXPECT_EQ(parent.addChild(file), 0);
  const ZrRefVectorMembership* child = file.findMembership(kParent, L"filefolder", false);
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(child->isSingleEntry());
  EXPECT_EQ(child->getRank(), 0u);
  EXPECT_EQ(parent.removeChild(file), 0);
  EXPECT_TRUE(membershipsOf(file).empty());
  EXPECT_NE(file.findMembership(kParent, L"filefolder", true), nullptr);  // the removal travels

  ZrFolder::reparent(file, kParent, kOtherParent);
  EXPECT_EQ(membershipsOf(file), std::vector<std::wstring>{L"filefolder /zr/12/f2"});
  addFileFolderMembership(file, kParent);
  moveFileFolderMembership(file, kParent, kOtherParent);
  EXPECT_EQ(membershipsOf(file), std::vector<std::wstring>{L"filefolder /zr/12/f2"});

  ZrPhoto picture;
  addFileFolderMembership(picture, kParent);
  picture.addMembership(L"gallery", kParent, 0, true);
  picture.addMembership(L"files", ZrDsId(L"/zr/12/album"), 0, false);
  detachFromParents(picture);
  EXPECT_EQ(membershipsOf(picture), std::vector<std::wstring>{L"files /zr/12/album"});
}

TEST_F(ZrFolderTest, ChildSpecsAskForTheFoldersLiveMembers) {
  struct Case {
    std::unique_ptr<ZrChildSpec> (*make)(const ZrDsId&);
    const wchar_t* vector;
  };
  const Case cases[] = {{&newFileFolderChildSpec, L"filefolder"}, {&newGraveyardChildSpec, L"graveyard"}};
  for (const Case& c : cases) {
    const std::unique_ptr<ZrChildSpec> spec = c.make(kParent);
    EXPECT_EQ(spec->getVecId().getPath(), L"/zr/12/f1");
    EXPECT_EQ(spec->getVecName(), c.vector);
    EXPECT_TRUE(spec->isSingleEntry());
    EXPECT_FALSE(spec->isIncludeRemoved());
    EXPECT_FALSE(spec->isRecursive());
  }
  // A child the children test finds, and the same child once deleted.
  ZrFileGroup file;
  file.setDsId(ZrDsId(L"/zr/12/g1"));
  addFileFolderMembership(file, kParent);
  EXPECT_TRUE(newFileFolderChildSpec(kParent)->test(file.getRecord()));
  moveToGraveyard(file);
  EXPECT_FALSE(newFileFolderChildSpec(kParent)->test(file.getRecord()));
  EXPECT_TRUE(newGraveyardChildSpec(kParent)->test(file.getRecord()));
}

TEST_F(ZrFolderTest, TheGraveyardKeepsDeletedChildrenUntilTheyAreRestored) {
  ZrPhoto picture;
  addFileFolderMembership(picture, kParent);
  picture.addMembership(L"gallery", kParent, 0, true);
  ZrFileGroup document;
  addFileFolderMembership(document, kParent);

  for (ZrDatastoreObject* object :
       {static_cast<ZrDatastoreObject*>(&picture), static_cast<ZrDatastoreObject*>(&document)}) {
    moveToGraveyard(*object);
    const ZrRefVectorMembership* grave = object->findMembership(ZrDsId(), L"graveyard", false);
    ASSERT_NE(grave, nullptr);
    EXPECT_EQ(grave->getOwner(), kParent);
    EXPECT_EQ(object->findMembership(ZrDsId(), L"filefolder", false), nullptr);
    EXPECT_EQ(object->findMembership(ZrDsId(), L"gallery", false), nullptr);
    restoreFromGraveyard(*object);
  }
  // A picture returns to the gallery too, a document only to the folder.
  EXPECT_EQ(membershipsOf(picture), (std::vector<std::wstring>{L"filefolder /zr/12/f1", L"gallery /zr/12/f1"}));
  EXPECT_EQ(membershipsOf(document), std::vector<std::wstring>{L"filefolder /zr/12/f1"});
}

TEST_F(ZrFolderTest, WithoutTheMembershipNothingChangesAndAnErrorIsLogged) {
  zrtest::LogCapture errors(zrGetLogger(L"libclient.folder"), ZR_LOG_ERROR);
  ZrFileGroup orphan;
  orphan.setDsId(ZrDsId(L"/zr/12/g9"));
  orphan.addMembership(L"files", ZrDsId(L"/zr/12/album"), 0, false);
  moveToGraveyard(orphan);
  restoreFromGraveyard(orphan);
  EXPECT_EQ(membershipsOf(orphan), std::vector<std::wstring>{L"files /zr/12/album"});
  const std::vector<std::wstring> lines = errors.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(L"cannot find any filefolder membership. object dsid = /zr/12/g9")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(L"cannot find any graveyard membership. object dsid = /zr/12/g9")) << lines[1];
  EXPECT_TRUE(lines[0].starts_with(L"zrfoldermembership.cpp:")) << lines[0];
}

}  // namespace
}  // namespace zrfolder_test
