// The public-files collection (its id, name and record through the three
// stores) and making items public and private: the "public_ro" membership
// and the public-link settings of folders and file groups.

#include "syncrequest/zrpublicfiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "album/zralbum.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrrefvectormembership.h"
#include "filegroup/zrfilegroup.h"
#include "folder/zrfolder.h"
#include "object/zrobjectmanager.h"
#include "photo/zrphoto.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "smallrecord/zrweblinkinfo.h"
#include "test_support/zrthroughstores.h"
#include "zrkingfisherobjecttypes.h"

namespace zrpublicfiles_test {
namespace {

const ZrDsId kPublicFiles(L"/zr/12/publicfiles");
const ZrDsId kParent(L"/zr/12/7_1");

// The object's link settings, whichever part holds them; null for none or
// for an object that cannot have a link.
const ZrWebLinkInfo* linkOf(const ZrDatastoreObject& object) {
  if (const auto* folder = dynamic_cast<const ZrShareableViaWebLink*>(&object)) return folder->getWebLinkInfo();
  if (const auto* group = dynamic_cast<const ZrFileGroup*>(&object)) return group->getWebLinkInfo();
  return nullptr;
}

void setLink(ZrDatastoreObject& object, std::unique_ptr<ZrWebLinkInfo> link) {
  if (auto* folder = dynamic_cast<ZrShareableViaWebLink*>(&object)) {
    folder->setWebLinkInfo(std::move(link));
  } else if (auto* group = dynamic_cast<ZrFileGroup*>(&object)) {
    group->setWebLinkInfo(std::move(link));
  }
}

// The object's "public_ro" memberships: all of them and the live ones.
struct PublicMemberships {
  int all = 0;
  int live = 0;
};
PublicMemberships publicMemberships(const ZrDatastoreObject& object) {
  PublicMemberships counts;
  for (const auto& [key, membership] : object.getMemberships()) {
    if (membership.getVectorName() != L"public_ro") continue;
    ++counts.all;
    if (!membership.isRemoved()) ++counts.live;
  }
  return counts;
}

std::set<std::string> fieldNames(const ZrRecord& record) {
  std::set<std::string> names;
  for (ZrRecordFieldIterator it = record.beginFields(); it.hasNext(); ++it) {
    it.next();
    names.insert(it.field().getName());
  }
  return names;
}

class ZrPublicFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterKingfisherObjectTypes();
    ZrDsIdManager::instance()->restoreDefaults();
  }
};

TEST_F(ZrPublicFilesTest, TheCollectionLivesBelowTheBucketWithTheCollectionsFields) {
  EXPECT_EQ(publicFilesDsId(12), kPublicFiles);
  ZrDsId working;
  ZrDsIdManager::instance()->getWorkingDsId(working, 123456);
  EXPECT_EQ(publicFilesDsId(123456).getPath(), working.getPath() + L"/publicfiles");

  ZrPublicFiles files;
  files.setDsId(publicFilesDsId(12));
  EXPECT_EQ(files.getName(), L"PublicFiles");
  ZrCollection plain;
  plain.setDsId(publicFilesDsId(12));
  plain.setName(L"PublicFiles");
  EXPECT_EQ(fieldNames(files.getRecord()), fieldNames(plain.getRecord()));

  for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(files.getRecord())) {
    SCOPED_TRACE(stored.store);
    EXPECT_EQ(stored.record.getObjectTypePath(), L"ZrPublicFiles.ZrCollection.ZrDatastoreObject");
    std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(stored.record);
    auto* back = dynamic_cast<ZrPublicFiles*>(object.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getDsId(), kPublicFiles);
    EXPECT_EQ(back->getName(), L"PublicFiles");
    EXPECT_EQ(back->getSyncPriority(), ZrCollection::kCollectionSyncPriority);
  }
}

struct Item {
  const char* kind;
  std::function<std::unique_ptr<ZrDatastoreObject>()> make;
  bool linkable;
};

const Item kItems[] = {
    {"folder", [] { return std::make_unique<ZrFolder>(); }, true},
    {"file group", [] { return std::make_unique<ZrFileGroup>(); }, true},
    {"photo", [] { return std::make_unique<ZrPhoto>(); }, true},
    {"album", [] { return std::make_unique<ZrAlbum>(); }, false},
    {"plain object", [] { return std::make_unique<ZrDatastoreObject>(); }, false},
};

TEST_F(ZrPublicFilesTest, MakingPublicTwiceGivesOneMembershipAndOneLink) {
  for (const Item& item : kItems) {
    SCOPED_TRACE(item.kind);
    std::unique_ptr<ZrDatastoreObject> object = item.make();
    object->setDsId(ZrDsId(L"/zr/12/7_2"));
    EXPECT_FALSE(isPublic(*object));
    makePublic(*object);
    const ZrWebLinkInfo* first = linkOf(*object);
    makePublic(*object);
    EXPECT_TRUE(isPublic(*object));
    EXPECT_TRUE(hasPublicMembership(*object));
    EXPECT_EQ(publicMemberships(*object).all, 1);
    const ZrRefVectorMembership* membership = object->findMembership(kPublicFiles, L"public_ro", false);
    ASSERT_NE(membership, nullptr);
    EXPECT_EQ(membership->getRank(), 0u);
    EXPECT_FALSE(membership->isSingleEntry());
    if (item.linkable) {
      // New, empty settings, kept by the second call.
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(linkOf(*object), first);
      EXPECT_EQ(first->getAc(), 0u);
      EXPECT_EQ(first->getExp(), 0);
      EXPECT_FALSE(first->isNotifyEnabled());
      EXPECT_FALSE(first->hasPassword());
    } else {
      EXPECT_EQ(first, nullptr);
    }
  }
}

// Private: every "public_ro" membership removed, whichever collection holds
// it, other memberships kept; the link keeps "ac" and "notifyEnabled" but
// loses its expiry and password. Public again revives the membership and
// keeps the settings as they are.
TEST_F(ZrPublicFilesTest, MakingPrivateWithdrawsTheLinkButKeepsItsSettings) {
  for (const Item& item : kItems) {
    SCOPED_TRACE(item.kind);
    std::unique_ptr<ZrDatastoreObject> object = item.make();
    object->setDsId(ZrDsId(L"/zr/12/7_3"));
    object->addMembership(L"filefolder", kParent, 0, true);
    object->addMembership(L"public_ro", ZrDsId(L"/zr/40/publicfiles"), 0, false);
    makePublic(*object);
    auto link = std::make_unique<ZrWebLinkInfo>();
    link->setAc(5);
    link->setExp(1'900'000'000);
    link->setNotifyEnabled(true);
    link->setPassword(L"open sesame");
    setLink(*object, std::move(link));

    makePrivate(*object);
    EXPECT_FALSE(isPublic(*object));
    EXPECT_EQ(publicMemberships(*object).all, 2);
    EXPECT_EQ(publicMemberships(*object).live, 0);
    EXPECT_NE(object->findMembership(kParent, L"filefolder", false), nullptr);
    if (item.linkable) {
      const ZrWebLinkInfo* kept = linkOf(*object);
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->getExp(), 0);
      EXPECT_FALSE(kept->hasPassword());
      EXPECT_EQ(kept->getPasswordSalt().getKind(), ZrValue::kNull);
      EXPECT_EQ(kept->getPasswordHash().getKind(), ZrValue::kNull);
      EXPECT_EQ(kept->getAc(), 5u);
      EXPECT_TRUE(kept->isNotifyEnabled());
    }

    makePublic(*object);
    EXPECT_TRUE(isPublic(*object));
    EXPECT_EQ(publicMemberships(*object).live, 1);
    EXPECT_NE(object->findMembership(kPublicFiles, L"public_ro", false), nullptr);
    if (item.linkable) {
      EXPECT_EQ(linkOf(*object)->getAc(), 5u);
    }
  }
}

// What is public stays so through the stores, and so does a withdrawn link.
TEST_F(ZrPublicFilesTest, PublicAndPrivateItemsRoundTripThroughTheStores) {
  ZrFolder shown;
  shown.setDsId(ZrDsId(L"/zr/12/7_4"));
  makePublic(shown);
  ZrFileGroup withdrawn;
  withdrawn.setDsId(ZrDsId(L"/zr/12/7_5"));
  makePublic(withdrawn);
  auto link = std::make_unique<ZrWebLinkInfo>(*withdrawn.getWebLinkInfo());
  link->setAc(2);
  link->setPassword(L"pw");
  withdrawn.setWebLinkInfo(std::move(link));
  makePrivate(withdrawn);

  for (ZrDatastoreObject* item :
       {static_cast<ZrDatastoreObject*>(&shown), static_cast<ZrDatastoreObject*>(&withdrawn)}) {
    const bool expectPublic = item == &shown;
    for (const zrtest::StoredRecord& stored : zrtest::throughTheStores(item->getRecord())) {
      SCOPED_TRACE(stored.store);
      std::unique_ptr<ZrDatastoreObject> back = ZrDatastoreObject::createFromRecord(&stored.record);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(isPublic(*back), expectPublic);
      EXPECT_EQ(publicMemberships(*back).all, 1);
      const ZrWebLinkInfo* backLink = linkOf(*back);
      ASSERT_NE(backLink, nullptr);
      EXPECT_FALSE(backLink->hasPassword());
      EXPECT_EQ(backLink->getAc(), expectPublic ? 0u : 2u);
    }
  }
}

}  // namespace
}  // namespace zrpublicfiles_test
