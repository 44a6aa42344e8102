#include "collection/zrcollection.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../acl/zracltestutil.h"
#include "dsobject/zrrefvector.h"
#include "dsobject/zrresultset.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"

namespace zrcollection_test {
namespace {

class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override { zrtest::registerAclTypes(); }

  static std::set<std::wstring> vectorNames(const ZrCollection& c) {
    std::set<std::wstring> names;
    for (const auto& [name, vector] : c.getRefVectors()) names.insert(name);
    return names;
  }
  static ZrPermissionsSet perms(uint32_t colPerms, std::initializer_list<std::pair<const wchar_t*, uint32_t>> entries) {
    ZrPermissionsSet set;
    set.setCollectionPermissions(colPerms);
    for (const auto& [key, value] : entries) set.setPermission(key, value);
    return set;
  }
};

TEST_F(CollectionTest, NewCollectionHasTheSixSharingVectors) {
  ZrCollection c;
  const std::set<std::wstring> expected = {L"share_list",     L"comments",         L"share_recv_info",
                                           L"pending_shares", L"pending_unshares", L"pending_access_updates"};
  EXPECT_EQ(vectorNames(c), expected);
  EXPECT_EQ(&c.getRefVector(L"comments"), &c.getCommentsVector());
  EXPECT_EQ(&c.getRefVector(L"pending_unshares"), &c.getPendingUnsharesVector());
  EXPECT_EQ(&c.getRefVector(L"share_recv_info"), &c.getReceivedSharesVector());
  EXPECT_EQ(&c.getRefVector(L"share_list"), &c.getRefVector(L"share_list"));
  EXPECT_EQ(c.getRefVector(L"share_list").getOwner(), &c);

  ZrRefVector& gallery = c.getRefVector(L"gallery");
  EXPECT_EQ(gallery.getName(), L"gallery");
  EXPECT_EQ(c.getRefVectors().size(), 7u);
  EXPECT_EQ(&c.getRefVector(L"gallery"), &gallery);
  // Outside a result set the vectors are closed, not broken.
  EXPECT_FALSE(gallery.isOpen());
  EXPECT_EQ(c.findPendingUnshare(L"bob"), nullptr);
}

TEST_F(CollectionTest, ShareListNames) {
  EXPECT_EQ(ZrCollection::shareListName(L"default_perms"), L"share_list");
  EXPECT_EQ(ZrCollection::shareListName(L"public"), L"share_list_public");
  EXPECT_EQ(ZrCollection::shareListName(L"sharefolder_perms"), L"share_list_sharefolder_perms");
}

TEST_F(CollectionTest, NewCollectionWritesOnlyWhatDiffersFromDefaults) {
  ZrCollection c;
  ZrRecord record;
  c.save(record);
  EXPECT_EQ(record.getObjectTypePath(), L"ZrCollection.ZrDatastoreObject");
  uint32_t sp = 0;
  EXPECT_EQ(ZrRecordAccess::getInt32(record, "sp", sp), ZrRecordAccess::kFound);
  EXPECT_EQ(sp, 3000u);
  bool reshare = true;
  EXPECT_EQ(ZrRecordAccess::getBool(record, "reshare", reshare), ZrRecordAccess::kFound);
  EXPECT_FALSE(reshare);
  for (const char* absent : {"noti", "cover_img", "permset_map"}) {
    EXPECT_FALSE(record.lookupField(absent).isValid()) << absent;
  }

  // A record that has the optional fields keeps them at their defaults.
  ZrCollection withFields;
  withFields.setNotify(true);
  withFields.setCoverImage(ZrDsId(L"/zr/1/9_9"));
  ZrRecord second;
  withFields.save(second);
  withFields.setNotify(false);
  withFields.setCoverImage(ZrDsId());
  withFields.save(second);
  bool noti = true;
  EXPECT_EQ(ZrRecordAccess::getBool(second, "noti", noti), ZrRecordAccess::kFound);
  EXPECT_FALSE(noti);
  ZrPath cover(L"x");
  EXPECT_EQ(ZrRecordAccess::getPath(second, "cover_img", cover), ZrRecordAccess::kFound);
  EXPECT_TRUE(cover.isEmpty());
}

TEST_F(CollectionTest, RoundTripsThroughPackedBytes) {
  ZrCollection c;
  c.setDsId(ZrDsId(L"/zr/12/5_678"));
  c.setName(L"Holiday");
  c.setReshare(true);
  c.setNotify(true);
  c.setCoverImage(ZrDsId(L"/zr/12/5_700"));
  c.getPermissionSets()[L"default_perms"] = perms(1, {});
  c.getPermissionSets()[L"sharefolder_perms"] = perms(3, {{L"filefolder", 3}, {L"graveyard", 1}});

  std::unique_ptr<ZrObject> object = zrtest::roundTrip(c);
  auto* loaded = dynamic_cast<ZrCollection*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getDsId().getPath(), L"/zr/12/5_678");
  EXPECT_EQ(loaded->getName(), L"Holiday");
  EXPECT_TRUE(loaded->getReshare());
  EXPECT_TRUE(loaded->getNotify());
  EXPECT_EQ(loaded->getCoverImage().getPath(), L"/zr/12/5_700");
  EXPECT_EQ(loaded->getSyncPriority(), 3000u);
  EXPECT_EQ(loaded->getPermissionSets(), c.getPermissionSets());
  EXPECT_EQ(loaded->getRefVectors().size(), 6u);
}

TEST_F(CollectionTest, RemovedPermissionSetIsCarriedAsNullField) {
  ZrCollection c;
  c.getPermissionSets()[L"default_perms"] = perms(1, {});
  c.getPermissionSets()[L"public"] = perms(1, {{L"files", 1}});
  ZrRecord record;
  c.save(record);
  c.getPermissionSets().erase(L"public");
  c.save(record);
  zrtest::repack(record);

  ZrRecord map(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("permset_map").getRecord(map));
  EXPECT_EQ(map.lookupField("public").getType(), ZrValue::kNull);
  ZrCollection loaded;
  loaded.load(record);
  EXPECT_TRUE(loaded.hasPermissionSet(L"default_perms"));
  EXPECT_FALSE(loaded.hasPermissionSet(L"public"));
}

TEST_F(CollectionTest, LoadNeedsReshareButSurvivesABadPermissionSetMap) {
  ZrCollection c;
  c.getPermissionSets()[L"default_perms"] = perms(1, {});
  c.getPermissionSets()[L"public"] = perms(1, {});
  ZrRecord good;
  c.save(good);

  ZrRecord wrongKind = good;
  wrongKind.getField("reshare").setValue(ZrValue(L"yes"), 0x80);
  ZrRecord missing;  // a plain datastore object's record has no "reshare"
  ZrDatastoreObject plain;
  plain.save(missing);
  for (const auto& [record, status] : {std::pair{&wrongKind, 1}, std::pair{&missing, 2}}) {
    ZrCollection a;
    try {
      a.load(*record);
      ADD_FAILURE() << "no exception";
    } catch (const ZrRecordException& e) {
      EXPECT_EQ(e.message(), L"exchange of reshare failed with status " + std::to_wstring(status));
    }
  }

  // One set without "col_perms" empties the whole map; the rest loads.
  ZrRecord badSet = good;
  ZrRecord map(ZrRecord::kUnbound);
  ASSERT_TRUE(badSet.getField("permset_map").bindRecord(map));
  ZrRecord set(ZrRecord::kUnbound);
  ASSERT_TRUE(map.lookupField("public").bindRecord(set));
  set.lookupField("col_perms").setValue(ZrValue(), 0x80);
  zrtest::repack(badSet);
  ZrCollection b;
  b.getPermissionSets()[L"stale"] = perms(1, {});
  b.load(badSet);
  EXPECT_TRUE(b.getPermissionSets().empty());
  EXPECT_FALSE(b.getReshare());
}

TEST_F(CollectionTest, SharedFolderPermissionTestsTheEntryAgainstTheMask) {
  struct Case {
    bool hasSet;
    bool hasEntry;
    uint32_t value;
    uint32_t mask;
    bool expected;
  };
  const std::vector<Case> cases = {
      {false, false, 0, 1, false}, {true, false, 0, 1, false}, {true, true, 1, 2, false},
      {true, true, 3, 2, true},    {true, true, 1, 1, true},   {true, true, 2, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.hasSet << k.hasEntry << " " << k.value << "&" << k.mask);
    ZrCollection c;
    if (k.hasSet) {
      ZrPermissionsSet set;
      if (k.hasEntry) set.setPermission(L"filefolder", k.value);
      set.setPermission(L"graveyard", 3);
      c.getPermissionSets()[L"sharefolder_perms"] = set;
    }
    c.getPermissionSets()[L"default_perms"] = perms(3, {{L"filefolder", 3}});  // not consulted
    EXPECT_EQ(c.hasSharedFolderPermission(L"filefolder", k.mask), k.expected);
  }
}

TEST_F(CollectionTest, MissingPermissionSetIsLoggedAndThrown) {
  ZrCollection c;
  c.getPermissionSets()[L"default_perms"] = perms(1, {});
  EXPECT_EQ(c.getPermissionSet(L"default_perms").getCollectionPermissions(), 1u);
  zrtest::LogCapture capture(zrGetLogger(L"datastore.collection"), ZR_LOG_ERROR);
  try {
    c.getPermissionSet(L"public");
    ADD_FAILURE() << "no exception";
  } catch (const ZrDatastoreException& e) {
    EXPECT_EQ(e.typeName(), L"ZrDatastoreException");
    EXPECT_EQ(e.message(), L"perm set not found");
  }
  const std::vector<std::wstring> messages = capture.messages();
  // Logged once, where it is found; the throw does not log it again.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with(L"zrcollection.cpp:")) << messages[0];
  EXPECT_TRUE(messages[0].ends_with(L" perm set not found with key public")) << messages[0];
}

TEST_F(CollectionTest, AcceptHandsTheCollectionToTheVisitor) {
  struct Visitor : ZrVisitor {
    ZrCollection* seen = nullptr;
    void visitCollection(ZrCollection& c) override { seen = &c; }
  } visitor;
  ZrCollection c;
  ZrVisitorHost& host = c;
  host.accept(visitor);
  EXPECT_EQ(visitor.seen, &c);
}

// ---- Pending unshares, in a result set ----

class StoringRsImpl : public ZrRsImpl {
 public:
  int storeRecord(ZrRecord&, ZrResponseListener*, int) override { return 0; }
  void applyRecord(ZrRecord&) override {}
};

// A share request loaded from its record.
std::shared_ptr<ZrDatastoreObject> shareRequest(const wchar_t* dsId, const wchar_t* type, const wchar_t* recipient,
                                                const wchar_t* permSetKey) {
  ZrRecord record;
  record.setObjectTypePath(std::wstring(type) + L".ZrShareRequestBase.ZrDatastoreObject", false);
  ZrDatastoreObject::writeDsId(record, ZrDsId(dsId));
  ZrRecordAccess::setString(record, "dn", L"", 0x80);
  ZrDatastoreObject::writeChangeId(record, 1);
  ZrRecordAccess::setBool(record, "d", false, 0x80);
  ZrRecordAccess::setInt32(record, "status_code", 0, 0x80);
  ZrRecordAccess::setString(record, "status_txt", L"", 0x80);
  ZrRecordAccess::setVector(record, "col_paths", 0, [](size_t, ZrRecordField&) {});
  ZrRecordAccess::setString(record, "recip_name", recipient, 0x80);
  ZrRecordAccess::setString(record, "permset_key", permSetKey, 0x80);
  ZrRecordAccess::setBool(record, "send_email", false, 0x80);
  ZrRecordAccess::setString(record, "email_msg", L"", 0x80);
  return std::shared_ptr<ZrDatastoreObject>(ZrDatastoreObject::createFromRecord(&record));
}

TEST_F(CollectionTest, FindPendingUnshareTakesTheFirstMatchingRemoveRequest) {
  ZrResultSet rs(std::make_unique<StoringRsImpl>());
  auto owned = std::make_shared<ZrCollection>();
  owned->setDsId(ZrDsId(L"/zr/12/1_1"));
  auto* c = static_cast<ZrCollection*>(rs.impl().takeObject(owned, false));

  const std::vector<std::shared_ptr<ZrDatastoreObject>> requests = {
      shareRequest(L"/zr/12/2_1", L"ZrShareListAddRequest", L"bob", L"default_perms"),
      shareRequest(L"/zr/12/2_2", L"ZrShareListRmvRequest", L"alice", L"default_perms"),
      shareRequest(L"/zr/12/2_3", L"ZrShareListRmvRequest", L"bob", L"public"),
      shareRequest(L"/zr/12/2_4", L"ZrShareListRmvRequest", L"bob", L"default_perms"),
      shareRequest(L"/zr/12/2_5", L"ZrShareListRmvRequest", L"bob", L"default_perms"),
  };
  std::vector<ZrDatastoreObject*> members;
  for (const auto& request : requests) {
    ASSERT_NE(request, nullptr);
    members.push_back(rs.impl().takeObject(request, false));
  }
  ZrRefVector& pending = c->getPendingUnsharesVector();
  // Not announced yet: the vector does not count as open.
  EXPECT_EQ(c->findPendingUnshare(L"bob"), nullptr);
  pending.open();
  for (ZrDatastoreObject* member : members) pending.pushBack(member);
  ASSERT_EQ(pending.size(), members.size());

  EXPECT_EQ(c->findPendingUnshare(L"bob"), members[3]);
  EXPECT_EQ(c->findPendingUnshare(L"alice"), members[1]);
  EXPECT_EQ(c->findPendingUnshare(L"carol"), nullptr);
  EXPECT_EQ(c->findPendingUnshare(L"Bob"), nullptr);  // names compare exactly

  // The result set and its entries free the collection and its vectors:
  // nothing may hold the entry that holds the collection (the leak checker
  // of the sanitizer build watches this).
  owned.reset();
}

}  // namespace
}  // namespace zrcollection_test
