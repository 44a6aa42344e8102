/*
 * Checks how an access list keeps its elements in a record and answers mask lookups from them.
 * Most tests fill a list, save it into a record, send that record through packed bytes and load it
 * into another list, so the values compared have passed through the serialized form. Several
 * change the record between save and load to imitate removed, foreign or damaged elements. The
 * object types are registered before each test because a round trip builds its result from the
 * type named in the record.
 */
#include "acl/zracl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "zracltestutil.h"

namespace zracl_test {
namespace {

// The two paths differ in their last digit alone, so a lookup has to compare the whole collection
// text to tell them apart.
const ZrDsId kColl(L"/zr/12/5_678");
const ZrDsId kOther(L"/zr/12/5_679");

class AclTest : public ::testing::Test {
 protected:
  void SetUp() override { zrtest::registerAclTypes(); }

  // After the vector name, an element takes its mask, mask history and update chid: "filefolder"
  // has mask 1, history 3 and chid 1002. Mask and history differ there, so a mix-up of the two
  // would show, and -5 checks that a negative chid survives.
  static ZrAcl sampleAcl() {
    ZrAcl acl;
    acl.setDsId(ZrAcl::getAclDsId(12, 42u));
    acl.setName(L"42");
    acl.setElement(ZrAcl::AclElem(kColl, L"self", 3, 3, 1001));
    acl.setElement(ZrAcl::AclElem(kColl, L"filefolder", 1, 3, 1002));
    acl.setElement(ZrAcl::AclElem(kOther, L"self", 0, 1, -5));
    return acl;
  }
};

TEST_F(AclTest, NewListIsReadableAndWritableOnlyThroughItsFlags) {
  ZrAcl acl;
  EXPECT_EQ(acl.getAccessFlags(), 12u);
  EXPECT_TRUE(acl.getElements().empty());
  ZrRecord record;
  acl.save(record);
  uint32_t flags = 0;
  // The access flags are stored as the value of field "f", so the record must hold the same 12
  // that the getter returned.
  EXPECT_EQ(ZrRecordAccess::getInt32(record, "f", flags), ZrRecordAccess::kFound);
  EXPECT_EQ(flags, 12u);
  EXPECT_FALSE(record.lookupField("elems").isValid());  // an empty map is not written
  EXPECT_EQ(record.getObjectTypePath(), L"ZrAcl.ZrDatastoreObject");
}

TEST_F(AclTest, RoundTripsThroughPackedBytesAndAnswersLookups) {
  ZrAcl acl = sampleAcl();
  ZrRecord parsed;
  // The factory picks the class from the record's type path, so the cast below also proves that
  // the path led back to ZrAcl. The parsed record is kept to look at the raw fields.
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(acl, &parsed);
  auto* loaded = dynamic_cast<ZrAcl*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getDsId().getPath(), L"/zr/12/acl_42");
  EXPECT_EQ(loaded->getAccessFlags(), 12u);
  EXPECT_EQ(loaded->getElements(), acl.getElements());

  // The element of (C, "self") lives under C's text, "$" and "self".
  ZrRecord elems(ZrRecord::kUnbound);
  ASSERT_TRUE(parsed.lookupField("elems").getRecord(elems));
  ZrRecord self(ZrRecord::kUnbound);
  ASSERT_TRUE(elems.lookupField("/zr/12/5_678$self").getRecord(self));
  EXPECT_EQ(self.getObjectTypePath(), L"ZrAcl::AclElem");
  ZrPath coll;
  EXPECT_EQ(ZrRecordAccess::getPath(self, "coll_path", coll), ZrRecordAccess::kFound);
  EXPECT_EQ(coll.getPath(), kColl.getPath());

  EXPECT_EQ(loaded->getMask(kColl, L"self"), 3u);
  EXPECT_EQ(loaded->getMask(kColl, L"filefolder"), 1u);
  EXPECT_EQ(loaded->getMaskHistory(kColl, L"filefolder"), 3u);
  EXPECT_EQ(loaded->getUpdateChid(kColl, L"filefolder"), 1002);
  EXPECT_EQ(loaded->getUpdateChid(kOther, L"self"), -5);
  // Same collection, another vector; and the membership-style key order.
  EXPECT_EQ(loaded->getMask(kColl, L"gallery"), 0u);
  EXPECT_EQ(loaded->getMaskHistory(kColl, L"gallery"), 0u);
  // The key is the collection text, "$" and the vector, so this call asks for
  // "self$/zr/12/5_678$", which no element has. A missing element gives a null pointer here, where
  // the mask getters give 0.
  EXPECT_EQ(loaded->findElement(ZrDsId(L"self$/zr/12/5_678"), L""), nullptr);
}

TEST_F(AclTest, MissingElementAnswersZeroAndLogsTheKeyAtDebug2) {
  ZrAcl acl = sampleAcl();
  // The capture has to listen at debug2 to see the line for a missing key. The second lookup
  // succeeds and logs nothing, so exactly one message is expected.
  zrtest::LogCapture capture(zrGetLogger(L"datastore.datastore_object"), ZR_LOG_DEBUG2);
  EXPECT_EQ(acl.getUpdateChid(kColl, L"comments"), 0);
  EXPECT_EQ(acl.getUpdateChid(kColl, L"self"), 1001);
  EXPECT_EQ(capture.messages(),
            std::vector<std::wstring>{L"getUpdateChid: entry not found for key /zr/12/5_678$comments"});
}

TEST_F(AclTest, RemovedElementIsCarriedAsNullField) {
  ZrAcl acl = sampleAcl();
  ZrRecord record;
  acl.save(record);
  // The elements are edited in a copy and put back as a whole with setElements.
  ZrAcl::Elements elements = acl.getElements();
  elements.erase(ZrAcl::elementKey(kColl, L"filefolder"));
  acl.setElements(elements);
  // The second save goes into the same record, which already has a field for "filefolder". That
  // field stays with a null value, so three fields remain for two elements, and loading must skip
  // it.
  acl.save(record);
  zrtest::repack(record);

  ZrRecord elems(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("elems").getRecord(elems));
  EXPECT_EQ(elems.usedFieldCount(), 3u);
  EXPECT_EQ(elems.lookupField("/zr/12/5_678$filefolder").getType(), ZrValue::kNull);

  ZrAcl loaded;
  loaded.load(record);
  EXPECT_EQ(loaded.getElements(), elements);
  EXPECT_EQ(loaded.getMask(kColl, L"filefolder"), 0u);
}

// A peer may name an element's field in a form of UTF-8 other than the one
// this system writes; the key it decodes to is the same. Once the element
// is narrowed and the list saved, the old field must not come back with the
// wider mask on the next load.
TEST_F(AclTest, ElementNamedInAnotherUtf8FormIsNotWidenedBackAfterASave) {
  struct Case {
    const char* what;
    ZrDsId collection;
    std::string peerName;  // the element's field name as the peer wrote it
  };
  // Each peer name decodes to the text of its collection but has other bytes than this system
  // writes. The byte 0xFF, for example, decodes to U+FFFD, whose own UTF-8 form is EF BF BD.
  const std::vector<Case> cases = {
      {"4-byte UTF-8", ZrDsId(L"/zr/12/5_\U0001F600"), "/zr/12/5_\xF0\x9F\x98\x80$self"},
      {"invalid byte", ZrDsId(L"/zr/12/5_\uFFFD"), "/zr/12/5_\xFF$self"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZrRecord record;
    ZrAcl peer;
    peer.setDsId(ZrAcl::getAclDsId(12, 42u));
    // The peer's list has no elements, so its save writes no "elems" field, and the map can be
    // built by hand with the foreign field name.
    peer.save(record);
    ZrRecord elems;
    ZrRecordField field = elems.getField(c.peerName.c_str());
    ZrAcl::AclElem granted(c.collection, L"self", 3, 3, 7);
    ZrRecordAccess::saveObject(field, granted, ZrRecordAccess::kKeepFlags);
    record.getField("elems").setRecord(elems, ZrRecordAccess::kKeepFlags);

    ZrAcl acl;
    acl.load(record);
    ASSERT_EQ(acl.getMask(c.collection, L"self"), 3u);
    // The mask is narrowed from 3 to 1. The save writes the element under this system's own
    // spelling, so the peer's field must not keep its value: two live fields would decode to one
    // key, and the old mask 3 could win on load.
    acl.setElement(ZrAcl::AclElem(c.collection, L"self", 1, 3, 8));
    acl.save(record);
    zrtest::repack(record);

    ZrAcl loaded;
    loaded.load(record);
    EXPECT_EQ(loaded.getMask(c.collection, L"self"), 1u);
    EXPECT_EQ(loaded.getUpdateChid(c.collection, L"self"), 8);
  }
}

TEST_F(AclTest, ElementsThatFailToLoadLeaveAnEmptyListNotAnError) {
  struct Case {
    const char* what;
    void (*damage)(ZrRecord& elems);
  };
  const std::vector<Case> cases = {
      {"element without mask",
       [](ZrRecord& elems) {
         // The replacement element has a collection path and a vector name but no mask, which
         // makes it incomplete although it is still a record.
         ZrRecord copy;
         ZrRecordAccess::setPath(copy, "coll_path", kOther, 0x80);
         ZrRecordAccess::setString(copy, "ref_vec_name", L"self", 0x80);
         elems.lookupField("/zr/12/5_679$self").setValue(ZrValue(), 0x80);  // drop the old fields
         elems.lookupField("/zr/12/5_679$self").setRecord(copy, 0x80);
       }},
      {"element that is no record",
       [](ZrRecord& elems) { elems.lookupField("/zr/12/5_679$self").setValue(ZrValue(uint32_t(3)), 0x80); }},
      {"mask of another kind",
       [](ZrRecord& elems) {
         // The element is bound, not copied out, so changing its mask field changes the record
         // that holds it and nothing has to be set back.
         ZrRecord el(ZrRecord::kUnbound);
         ASSERT_TRUE(elems.lookupField("/zr/12/5_678$self").bindRecord(el));
         el.lookupField("mask").setValue(ZrValue(L"rw"), 0x80);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZrAcl acl = sampleAcl();
    ZrRecord record;
    acl.save(record);
    ZrRecord elems(ZrRecord::kUnbound);
    // Binding lets the damage done through elems reach the outer record before it is repacked.
    ASSERT_TRUE(record.getField("elems").bindRecord(elems));
    c.damage(elems);
    zrtest::repack(record);

    // The target starts with the sample's elements, so an empty result shows that the load
    // discarded them. One bad element empties the whole list: the intact ones do not survive on
    // their own.
    ZrAcl loaded = sampleAcl();
    loaded.load(record);
    EXPECT_TRUE(loaded.getElements().empty());
    EXPECT_EQ(loaded.getMask(kColl, L"self"), 0u);
    EXPECT_EQ(loaded.getDsId().getPath(), L"/zr/12/acl_42");  // the rest still loads
  }
  // A field that holds no map at all.
  ZrRecord record;
  sampleAcl().save(record);
  // Here the map field itself holds a string, so there are no elements to read, and the outcome
  // must be the same empty list without an exception.
  record.getField("elems").setValue(ZrValue(L"x"), 0x80);
  ZrAcl loaded = sampleAcl();
  loaded.load(record);
  EXPECT_TRUE(loaded.getElements().empty());
}

TEST_F(AclTest, AclDsIdsOfEachPrincipal) {
  EXPECT_EQ(ZrAcl::getAclDsId(7, ZrAcl::kPublicPrincipal).getPath(), L"/zr/7/acl_public");
  EXPECT_EQ(ZrAcl::getAclDsId(7, ZrAcl::kAnonPrincipal).getPath(), L"/zr/7/acl_anon");
  // The principal is printed as an unsigned number: 4000000000 is above 2147483647, so a signed
  // 32-bit conversion would give a negative id. The public and anonymous principals get a word in
  // place of a number.
  EXPECT_EQ(ZrAcl::getAclDsId(7, 4000000000u).getPath(), L"/zr/7/acl_4000000000");
  EXPECT_TRUE(ZrAcl::getAclDsId(7, 42u).isValid());
}

TEST_F(AclTest, LiveInstancesAreCounted) {
  // The count covers the whole process, so the test measures differences from a starting value and
  // not absolute numbers.
  const int64_t base = ZrAcl::liveCount();
  {
    ZrAcl acl;
    EXPECT_EQ(ZrAcl::liveCount(), base + 1);
    std::unique_ptr<ZrObject> copy = zrtest::roundTrip(acl);
    EXPECT_EQ(ZrAcl::liveCount(), base + 2);
  }
  EXPECT_EQ(ZrAcl::liveCount(), base);
}

}  // namespace
}  // namespace zracl_test
