#include "dsobject/zrdatastoreobject.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "dsobject/zrmembershipiterator.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrrecordwire.h"
#include "zrdatastoreobjecttypes.h"

namespace zrdatastoreobject_test {
namespace {

class DatastoreObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }

  static std::vector<std::string> fieldNames(const ZrRecord& record) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < record.usedFieldCount(); ++i) names.emplace_back(record.fieldAt(i).getName());
    return names;
  }
  // The object saved into a new record, packed: its canonical bytes.
  static std::vector<uint8_t> packedBytes(ZrDatastoreObject& object) {
    ZrRecord record;
    object.save(record);
    record.pack();
    const std::shared_ptr<ZrContigBuf> buffer = record.buffer();
    return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
  }
};

TEST_F(DatastoreObjectTest, NewObjectWritesOnlyTheRequiredFields) {
  ZrDatastoreObject object;
  ZrRecord record;
  object.save(record);
  EXPECT_EQ(fieldNames(record), (std::vector<std::string>{"ch", "d", "dn", "p"}));
  EXPECT_EQ(record.getObjectTypePath(), L"ZrDatastoreObject");
}

TEST_F(DatastoreObjectTest, EveryFieldSurvivesARoundTripWithItsFlags) {
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(L"/zr/12/3_4"));
  object.setName(L"na\u00efve \U0001F600");
  object.setChangeId(-7);
  object.setDeletedFlag(true);
  object.setRsch(11);
  object.setClch(12);
  object.setCreationTime(1700000000);
  object.setAccessFlags(4);
  object.setFullySynced(true);
  object.setCreator(42);
  object.setCreatingAgent(L"syncer");
  object.setSyncPriority(5000);
  object.setDeleteFlags(3);
  object.addMembership(L"files", ZrDsId(L"/zr/12/9_9"), 1024, false);
  object.addMembership(L"contacts", ZrDsId(L"/zr/12/8_8"), 7, true);

  const ZrRecord parsed = zrtest::onTheWire(object);
  EXPECT_EQ(parsed.lookupField("rsch").getFlags(), 1);
  EXPECT_EQ(parsed.lookupField("clch").getFlags(), 5);
  EXPECT_EQ(parsed.lookupField("tc").getFlags(), 1);
  EXPECT_EQ(parsed.lookupField("fs").getFlags(), 1);
  EXPECT_EQ(parsed.lookupField("f").getFlags(), 0);

  std::unique_ptr<ZrDatastoreObject> loaded = ZrDatastoreObject::createFromRecord(&parsed);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getDsId(), object.getDsId());
  EXPECT_EQ(loaded->getName(), object.getName());
  EXPECT_EQ(loaded->getChangeId(), -7);
  EXPECT_TRUE(loaded->isDeleted());
  EXPECT_EQ(loaded->getRsch(), 11);
  EXPECT_EQ(loaded->getClch(), 12);
  EXPECT_EQ(loaded->getCreationTime(), 1700000000);
  EXPECT_EQ(loaded->getAccessFlags(), 4u);
  EXPECT_TRUE(loaded->isFullySynced());
  EXPECT_EQ(loaded->getCreator(), 42u);
  EXPECT_EQ(loaded->getCreatingAgent(), L"syncer");
  EXPECT_EQ(loaded->getSyncPriority(), 5000u);
  EXPECT_EQ(loaded->getDeleteFlags(), 3u);
  EXPECT_EQ(loaded->getMemberships(), object.getMemberships());
  EXPECT_TRUE(loaded->hasCachedRecord());
}

TEST_F(DatastoreObjectTest, LoadingGivesDefaultsAndRequiresTheCoreFields) {
  ZrRecord record;
  ZrDatastoreObject().save(record);
  ZrDatastoreObject loaded;
  loaded.setAccessFlags(1);
  loaded.setSyncPriority(1);
  loaded.setCreator(1);
  loaded.load(record);
  EXPECT_EQ(loaded.getAccessFlags(), 15u);
  EXPECT_EQ(loaded.getSyncPriority(), 2000u);
  EXPECT_EQ(loaded.getCreator(), 0xFFFFFFFFu);

  for (const char* required : {"p", "dn", "ch", "d"}) {
    ZrRecord broken;
    ZrDatastoreObject().save(broken);
    broken.getField(required).setValue(ZrValue(), 0x80);
    EXPECT_THROW(ZrDatastoreObject().load(broken), ZrRecordException) << required;
  }
}

TEST_F(DatastoreObjectTest, AddMembershipKeysAndUpdates) {
  const ZrDsId a(L"/zr/1/a"), b(L"/zr/1/b");
  ZrDatastoreObject object;
  object.addMembership(L"files", a, 5, false);
  object.getMemberships().begin()->second.setOrphan(true);
  object.addMembership(L"files", a, 9, false);
  ASSERT_EQ(object.getMemberships().size(), 1u);
  EXPECT_EQ(object.getMemberships().begin()->first, L"files$/zr/1/a");
  EXPECT_EQ(object.getMemberships().begin()->second.getRank(), 9u);
  EXPECT_TRUE(object.getMemberships().begin()->second.isOrphan());

  ZrDatastoreObject single;
  single.addMembership(L"parent", a, 1, true);
  single.addMembership(L"parent", b, 2, true);
  ASSERT_EQ(single.getMemberships().size(), 1u);
  EXPECT_EQ(single.getMemberships().begin()->first, L"parent");
  EXPECT_EQ(single.getMemberships().begin()->second.getOwner(), b);
}

TEST_F(DatastoreObjectTest, RemoveMembershipMarksAndRecordsSingleEntriesUnderBothKeys) {
  const ZrDsId a(L"/zr/1/a"), b(L"/zr/1/b");
  ZrDatastoreObject object;
  object.addMembership(L"parent", a, 1, true);
  object.addMembership(L"files", b, 2, false);
  object.getMemberships().at(L"parent").setOrphan(true);

  object.removeMembership(a, L"parent");
  ASSERT_EQ(object.getMemberships().size(), 3u);
  for (const std::wstring key : {L"parent", L"parent$/zr/1/a"}) {
    const ZrRefVectorMembership& m = object.getMemberships().at(key);
    EXPECT_TRUE(m.isRemoved()) << key;
    EXPECT_FALSE(m.isOrphan()) << key;
  }
  EXPECT_FALSE(object.getMemberships().at(L"parent$/zr/1/a").isSingleEntry());
  EXPECT_EQ(object.findMembership(a, L"parent", false), nullptr);
  EXPECT_NE(object.findMembership(a, L"parent", true), nullptr);
  EXPECT_NE(object.findMembership(ZrDsId(), L"", false), nullptr);  // files is still there

  object.removeMembership(ZrDsId(), L"");
  for (const auto& [key, m] : object.getMemberships()) EXPECT_TRUE(m.isRemoved()) << key;
  EXPECT_EQ(object.findMembership(ZrDsId(), L"", false), nullptr);
}

TEST_F(DatastoreObjectTest, MapKeepsRemovedEntriesAsNullFields) {
  ZrDatastoreObject object;
  object.addMembership(L"files", ZrDsId(L"/zr/1/a"), 1, false);
  object.addMembership(L"files", ZrDsId(L"/zr/1/b"), 2, false);
  ZrRecord& record = object.getRecord();
  object.getMemberships().erase(L"files$/zr/1/a");
  object.getRecord();

  ZrRecord vm(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("vm").getRecord(vm));
  EXPECT_EQ(vm.usedFieldCount(), 2u);
  EXPECT_EQ(vm.lookupField("files$/zr/1/a").getType(), ZrValue::kNull);

  ZrMembershipMap map;
  EXPECT_EQ(ZrDatastoreObject::readMemberships(record, map), 0);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, L"files$/zr/1/b");
}

TEST_F(DatastoreObjectTest, DamagedMembershipMapsLoadEmptyAndAreNotOverwritten) {
  ZrDatastoreObject object;
  object.addMembership(L"files", ZrDsId(L"/zr/1/a"), 1, false);
  object.addMembership(L"files", ZrDsId(L"/zr/1/b"), 2, false);
  ZrRecord record;
  object.save(record);
  // One entry loses its required rank.
  ZrRecord vm(ZrRecord::kUnbound);
  ASSERT_TRUE(record.getField("vm").bindRecord(vm));
  ZrRecord entry(ZrRecord::kUnbound);
  ASSERT_TRUE(vm.getField("files$/zr/1/b").bindRecord(entry));
  entry.getField("rank").setValue(ZrValue(L"text"), 0x80);

  ZrMembershipMap map;
  EXPECT_EQ(ZrDatastoreObject::readMemberships(record, map), 1);
  EXPECT_TRUE(map.empty());
  ZrDatastoreObject loaded;
  EXPECT_NO_THROW(loaded.load(record));
  EXPECT_TRUE(loaded.getMemberships().empty());

  // The record operations leave a map they cannot read as it is.
  ZrDatastoreObject::removeMembershipFromRecord(record, ZrDsId(L"/zr/1/a"), L"files");
  EXPECT_FALSE(ZrDatastoreObject::addMembershipToRecord(record, ZrRefVectorMembership(ZrDsId(L"/zr/1/c"), L"x", 1)));
  ZrRecord after(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("vm").getRecord(after));
  EXPECT_EQ(after.usedFieldCount(), 2u);
  EXPECT_EQ(after.lookupField("files$/zr/1/a").getType(), ZrValue::kRecord);

  // Not a nested record at all, or missing.
  ZrRecord other;
  other.getField("vm").setValue(ZrValue(int64_t{3}), 0x80);
  EXPECT_EQ(ZrDatastoreObject::readMemberships(other, map), 1);
  EXPECT_EQ(ZrDatastoreObject::readMemberships(ZrRecord(), map), 2);
}

TEST_F(DatastoreObjectTest, MembershipRecordOperations) {
  ZrRecord record;
  ZrRefVectorMembership m(ZrDsId(L"/zr/1/a"), L"files", 3);
  EXPECT_TRUE(ZrDatastoreObject::addMembershipToRecord(record, m));
  m.setRank(4);
  EXPECT_FALSE(ZrDatastoreObject::addMembershipToRecord(record, m));
  ZrDatastoreObject::removeMembershipFromRecord(record, ZrDsId(L"/zr/1/a"), L"files");
  ZrMembershipMap map;
  ASSERT_EQ(ZrDatastoreObject::readMemberships(record, map), 0);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.getRank(), 3u);
  EXPECT_TRUE(map.begin()->second.isRemoved());
}

TEST_F(DatastoreObjectTest, FieldReadersAndWriters) {
  ZrRecord record;
  EXPECT_EQ(ZrDatastoreObject::readFlags(record), 15u);
  EXPECT_EQ(ZrDatastoreObject::readRsch(record), 0);
  EXPECT_EQ(ZrDatastoreObject::readDf(record), 0u);
  bool ok = true;
  EXPECT_EQ(ZrDatastoreObject::readChangeId(record, ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ZrDatastoreObject::readDsIdIfPresent(record, ok).isEmpty());
  EXPECT_FALSE(ok);
  try {
    ZrDatastoreObject::readDsId(record);
    FAIL();
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"field lookup failed: p");
  }
  EXPECT_THROW(ZrDatastoreObject::readChangeId(record), ZrRecordException);
  EXPECT_THROW(ZrDatastoreObject::readDeleted(record), ZrRecordException);

  // Conditional setters create a field only for a value off its default.
  ZrDatastoreObject::writeCr(record, 0xFFFFFFFFu);
  ZrDatastoreObject::writeFs(record, false);
  ZrDatastoreObject::writeCa(record, L"");
  ZrDatastoreObject::writeRsch(record, 0);
  ZrDatastoreObject::writeClch(record, 0);
  EXPECT_EQ(record.usedFieldCount(), 0u);
  ZrDatastoreObject::writeCr(record, 9);
  ZrDatastoreObject::writeClch(record, 5);
  ZrDatastoreObject::writeDsId(record, ZrDsId(L"/zr/2"));
  ZrDatastoreObject::writeChangeId(record, 77);
  ZrDatastoreObject::setDeleted(record);
  EXPECT_EQ(record.lookupField("clch").getFlags(), 5);
  EXPECT_EQ(ZrDatastoreObject::readDsId(record), ZrDsId(L"/zr/2"));
  EXPECT_EQ(ZrDatastoreObject::readChangeId(record), 77);
  EXPECT_TRUE(ZrDatastoreObject::readDeleted(record));
  ZrDatastoreObject::writeCr(record, 0xFFFFFFFFu);  // an existing field is always set
  uint32_t cr = 0;
  ZrRecordAccess::getInt32(record, "cr", cr);
  EXPECT_EQ(cr, 0xFFFFFFFFu);
  record.getField("f").setValue(ZrValue(L"x"), 0x80);
  EXPECT_EQ(ZrDatastoreObject::readFlags(record), 15u);
}

TEST_F(DatastoreObjectTest, CopyMovesTheCachedRecordAndCloneKeepsTheClass) {
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(L"/zr/1/a"));
  object.getRecord().getField("extra").setValue(ZrValue(int64_t{1}), 0x80);
  ZrDatastoreObject copy(object);
  EXPECT_FALSE(object.hasCachedRecord());
  EXPECT_TRUE(copy.getRecord().lookupField("extra").isValid());
  EXPECT_FALSE(object.getRecord().lookupField("extra").isValid());

  std::unique_ptr<ZrDatastoreObject> clone = copy.clone();
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->getDsId(), copy.getDsId());
  EXPECT_TRUE(clone->getRecord().lookupField("extra").isValid());

  std::unique_ptr<ZrRecord> released = copy.releaseRecord();
  ASSERT_NE(released, nullptr);
  EXPECT_FALSE(copy.hasCachedRecord());

  // Records of other classes give no datastore object.
  ZrRecord membership;
  ZrRefVectorMembership(ZrDsId(L"/zr/1"), L"v", 1).save(membership);
  EXPECT_EQ(ZrDatastoreObject::createFromRecord(&membership), nullptr);
  EXPECT_EQ(ZrDatastoreObject::createFromRecord(static_cast<const ZrRecord*>(nullptr)), nullptr);

  std::wostringstream os;
  os << static_cast<ZrDatastoreObject*>(nullptr) << L" " << &object;
  EXPECT_EQ(os.str().substr(0, 5), L"null ");
  EXPECT_NE(os.str().find(L"/zr/1/a"), std::wstring::npos);
}

TEST_F(DatastoreObjectTest, MembershipKeysFilterAndIteratorsWalkInKeyOrder) {
  ZrDatastoreObject object;
  object.addMembership(L"b", ZrDsId(L"/zr/12/x"), 1, false);
  object.addMembership(L"a", ZrDsId(L"/zr/7/y"), 2, false);
  object.addMembership(L"c", ZrDsId(L"not a dsid"), 3, false);
  object.addMembership(L"d", ZrDsId(L"/zr/12/z"), 4, false);
  object.removeMembership(ZrDsId(L"/zr/12/z"), L"d");
  object.getMemberships().at(L"d$/zr/12/z").setRemovalChangeId(50);

  struct Case {
    ZrMembershipKey key;
    std::vector<uint32_t> ranks;
  };
  ZrMembershipKey bucket12;
  bucket12.bucket = 12;
  ZrMembershipKey bucket12All = bucket12;
  bucket12All.includeRemoved = true;
  ZrMembershipKey onlyRemoved;
  onlyRemoved.onlyRemoved = true;
  ZrMembershipKey minRmch = onlyRemoved;
  minRmch.minRemovalChangeId = 51;
  ZrMembershipKey byName;
  byName.vectorName = L"a";
  ZrMembershipKey byOwner;
  byOwner.vectorOwner = ZrDsId(L"/zr/12/x");
  const std::vector<Case> cases = {
      {ZrMembershipKey(), {2, 1, 3}},
      {bucket12, {1}},
      {bucket12All, {1, 4}},
      {onlyRemoved, {4}},
      {minRmch, {}},
      {byName, {2}},
      {byOwner, {1}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ZrDsoMembershipIterator it(&object, cases[i].key);
    std::vector<uint32_t> ranks;
    while (ZrRefVectorMembership* m = it.getNext()) ranks.push_back(m->getRank());
    EXPECT_EQ(ranks, cases[i].ranks) << "case " << i;
    it.reset();
    EXPECT_EQ(it.getNext() != nullptr, !cases[i].ranks.empty()) << "case " << i;
  }

  ZrRecord record;
  object.save(record);
  ZrDsoMembershipIterator fromRecord(record, bucket12All);
  ZrRefVectorMembership* m = nullptr;
  ASSERT_TRUE(fromRecord.getNext(m));
  EXPECT_EQ(m->getRank(), 1u);

  std::vector<ZrRefVectorMembership> list = {ZrRefVectorMembership(ZrDsId(L"/zr/12/q"), L"v", 8),
                                             ZrRefVectorMembership(ZrDsId(L"/zr/3/q"), L"v", 9)};
  ZrMembershipVectorIterator vit(list, bucket12);
  EXPECT_EQ(vit.getNext(), &list[0]);
  EXPECT_EQ(vit.getNext(), nullptr);
  vit.reset();
  EXPECT_EQ(vit.getNext(), &list[0]);

  zrtest::LogCapture capture(zrGetLogger(L"datastore.datastore_object"), ZR_LOG_ERROR);
  ZrDsoMembershipIterator invalid(static_cast<ZrDatastoreObject*>(nullptr), ZrMembershipKey());
  EXPECT_FALSE(invalid.getNext(m));
  EXPECT_EQ(m, nullptr);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find(L"getNext called on invalid iterator"), std::wstring::npos);
}

// Damaged bytes either end in an exception of the family or load an object
// that saves to bytes loading back to the same object.
TEST_F(DatastoreObjectTest, CorruptedRecordsFailCleanlyOrLoadStably) {
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(L"/zr/1/a"));
  object.addMembership(L"files", ZrDsId(L"/zr/1/b"), 2, false);
  ZrRecord record;
  object.save(record);
  record.pack();
  const std::shared_ptr<ZrContigBuf> good = record.buffer();
  const uint32_t size = good->size();
  // Thousands of refused records: keep their throw lines out of the output.
  zrtest::LogCapture quietRecords(zrGetLogger(L"framework.record"), ZR_LOG_SEVERE);
  zrtest::LogCapture quietExchanges(zrGetLogger(L"framework.record_exchange"), ZR_LOG_SEVERE);
  size_t refused = 0;
  size_t notADatastoreObject = 0;
  size_t loaded = 0;
  for (uint32_t i = 0; i < size; ++i) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto damaged = std::make_shared<ZrContigBuf>();
      damaged->appendBytes(good->data(), size);
      damaged->data()[i] ^= flip;
      std::unique_ptr<ZrDatastoreObject> taken;
      try {
        ZrRecord parsed;
        parsed.parse(true, damaged);
        taken = ZrDatastoreObject::createFromRecord(&parsed);
        if (taken) taken->getRecord();
      } catch (const ZrException&) {
        ++refused;
        continue;
      }
      if (!taken) {
        ++notADatastoreObject;
        continue;
      }
      ++loaded;
      // What was taken saves to valid bytes that load to the same object.
      const std::vector<uint8_t> saved = packedBytes(*taken);
      auto savedBuffer = std::make_shared<ZrContigBuf>();
      savedBuffer->appendBytes(saved.data(), static_cast<uint32_t>(saved.size()));
      ZrRecord reloadedRecord;
      reloadedRecord.parse(true, savedBuffer);
      std::unique_ptr<ZrDatastoreObject> reloaded = ZrDatastoreObject::createFromRecord(&reloadedRecord);
      ASSERT_NE(reloaded, nullptr) << "byte " << i << " flip " << int(flip);
      EXPECT_EQ(reloaded->getDsId(), taken->getDsId()) << "byte " << i << " flip " << int(flip);
      EXPECT_EQ(reloaded->getName(), taken->getName()) << "byte " << i << " flip " << int(flip);
      EXPECT_EQ(reloaded->getChangeId(), taken->getChangeId()) << "byte " << i << " flip " << int(flip);
      EXPECT_EQ(reloaded->isDeleted(), taken->isDeleted()) << "byte " << i << " flip " << int(flip);
      EXPECT_EQ(reloaded->getAccessFlags(), taken->getAccessFlags()) << "byte " << i << " flip " << int(flip);
      EXPECT_EQ(reloaded->getMemberships(), taken->getMemberships()) << "byte " << i << " flip " << int(flip);
      EXPECT_EQ(packedBytes(*reloaded), saved) << "byte " << i << " flip " << int(flip);
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(loaded, 0u);
  EXPECT_EQ(refused + notADatastoreObject + loaded, size_t{size} * 3);
}

}  // namespace
}  // namespace zrdatastoreobject_test
