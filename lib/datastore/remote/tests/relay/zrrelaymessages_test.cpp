// The relay message records: every type survives the wire with each field
// set away from its default, optional fields stay off at their defaults,
// and the bodies a peer could send damaged are refused with the exchange
// error of the first field that fails, while the lenient forms are taken.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "login/zrauthtoken.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "query/zrquery.h"
#include "query/zrrecordchanges.h"
#include "query/zrtestop.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "relay/zrbucketchidmsg.h"
#include "relay/zrcountermsg.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrincrcounterifequalmsg.h"
#include "relay/zrpathmsg.h"
#include "relay/zrquerymsg.h"
#include "relay/zrrelaymessagetypes.h"
#include "relay/zrremotequeryresult.h"
#include "relay/zrschemamsg.h"
#include "relay/zrsearchquerymsg.h"
#include "relay/zrvolvalidatemessage.h"
#include "test_support/zrdynamictype.h"
#include "test_support/zrrecordwire.h"
#include "user/zruser.h"
#include "zrdatastoreobjecttypes.h"

namespace zrrelaymessages_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;
using zrtest::onTheWire;

// Above 2^32 and with the top bit set: both must survive as unsigned 64-bit.
constexpr int64_t kBigValue = int64_t(0x1234567890LL);
constexpr int64_t kTopBitValue = int64_t(0x8000000000000001ULL);

const ZrObjectType& typeOf(const wchar_t* name) { return ZrObjectManager::instance().getFactory(name).getObjectType(); }

ZrAuthToken token() {
  ZrAuthToken t;
  t.setDomain(L"zr");
  t.setDisplayName(L"Ann \u00c5berg");
  t.setUserId(4711);
  t.setRoles(2);
  t.setAgentName(L"Nimbulark Desktop");
  return t;
}

// A datastore object's record with change id 77.
ZrRecord objectRecord() {
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(L"/zr/12/3_45"));
  object.setName(L"report.txt");
  object.setChangeId(77);
  return ZrRecord(object.getRecord());
}

std::unique_ptr<ZrQuery> query() {
  auto q = std::make_unique<ZrQuery>(nullptr, ZrDsId(L"/zr/12"), 40);
  q->addTest(typeOf(L"ZrContact"), nullptr, 5, 1);
  q->setId(99);
  q->setName(L"contacts");
  return q;
}

ZrRecord searchData() {
  ZrRecord record;
  record.setObjectTypePath(L"ZrSearchQueryData", false);
  record.getField("bucket").setUInt32(12, ZrRecordField::kKeepFlags);
  return record;
}

Names fieldNames(const ZrRecord& record) {
  Names names;
  for (uint32_t i = 0; i < record.usedFieldCount(); ++i) names.emplace_back(record.fieldAt(i).getName());
  return names;
}

Bytes packedBytes(ZrObject& object) {
  ZrRecord record;
  object.save(record);
  record.pack();
  const std::shared_ptr<ZrContigBuf> buffer = record.buffer();
  return Bytes(buffer->data(), buffer->data() + buffer->size());
}

// A copy of the record's fields except one (values and sub-records copied whole).
ZrRecord without(const ZrRecord& source, const char* skipped) {
  ZrRecord copy;
  copy.setObjectTypePath(source.getObjectTypePath(), false);
  for (uint32_t i = 0; i < source.usedFieldCount(); ++i) {
    const ZrRecordField field = source.fieldAt(i);
    if (std::string(field.getName()) == skipped) continue;
    ZrRecordField target = copy.getField(field.getName());
    if (field.getType() == ZrValue::kRecord) {
      ZrRecord nested(ZrRecord::kUnbound);
      EXPECT_TRUE(field.getRecord(nested));
      target.setRecord(nested, ZrRecordAccess::kKeepFlags);
    } else {
      ZrValue value;
      EXPECT_TRUE(field.getValue(value));
      target.setValue(value, ZrRecordAccess::kKeepFlags);
    }
  }
  return copy;
}

ZrRecord with(ZrRecord record, const char* name, const ZrValue& value) {
  record.getField(name).setValue(value, ZrRecordAccess::kKeepFlags);
  return record;
}

ZrRecord withRecord(ZrRecord record, const char* name, const ZrRecord& nested) {
  record.getField(name).setRecord(nested, ZrRecordAccess::kKeepFlags);
  return record;
}

ZrRecord recordOf(ZrObject& object) {
  ZrRecord record;
  object.save(record);
  return record;
}

// The message of the record exception that loading raises, or "loaded".
std::wstring loadFailure(ZrObject& object, const ZrRecord& record) {
  try {
    object.load(record);
  } catch (const ZrRecordException& e) {
    return e.message();
  }
  return L"loaded";
}

class RelayMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

TEST_F(RelayMessagesTest, EveryMessageSurvivesTheWireAndDefaultsStayOff) {
  struct Case {
    const wchar_t* type;
    std::function<std::unique_ptr<ZrObject>()> filled;
    Names filledFields;
    Names defaultFields;  // what a default-constructed object writes
    std::function<void(ZrObject&)> check;
  };
  const ZrRecord record = objectRecord();
  const Case cases[] = {
      {L"ZrSchemaMsg",
       [] { return std::make_unique<ZrSchemaMsg>(zr_relay::kSchemaVersion); },
       {"schema_vers"},
       {"schema_vers"},
       [](ZrObject& o) { EXPECT_EQ(dynamic_cast<ZrSchemaMsg&>(o).getSchemaVersion(), 32u); }},
      {L"ZrVolValidateMessage",
       [] { return std::make_unique<ZrVolValidateMessage>(3, 0xFFFFFFF0u); },
       {"reqvid", "vid"},
       {"reqvid", "vid"},
       [](ZrObject& o) {
         auto& m = dynamic_cast<ZrVolValidateMessage&>(o);
         EXPECT_EQ(m.getVolumeId(), 3u);
         EXPECT_EQ(m.getRequestedVolumeId(), 0xFFFFFFF0u);
       }},
      {L"ZrPathMsg",
       [] { return std::make_unique<ZrPathMsg>(token(), ZrDsId(L"/zr/12/3_45"), 5, 6, 7); },
       {"authtok", "deletion_flags", "flags", "path", "vid"},
       {"authtok", "flags", "path"},
       [](ZrObject& o) {
         auto& m = dynamic_cast<ZrPathMsg&>(o);
         EXPECT_EQ(m.getPath(), ZrDsId(L"/zr/12/3_45"));
         EXPECT_EQ(m.getAuthToken().getUserId(), 4711);
         EXPECT_EQ(m.getAuthToken().getDisplayName(), L"Ann \u00c5berg");
         EXPECT_EQ(m.getFlags(), 5u);
         EXPECT_EQ(m.getDeletionFlags(), 6u);
         EXPECT_EQ(m.getVolumeId(), 7u);
       }},
      {L"ZrCounterMsg",
       [] { return std::make_unique<ZrCounterMsg>(token(), ZrDsId(L"/zr/12/c_1"), kBigValue, kTopBitValue, 7); },
       {"authtok", "flags", "incr_amnt", "init_val", "path", "vid"},
       {"authtok", "flags", "incr_amnt", "init_val", "path"},
       [](ZrObject& o) {
         auto& m = dynamic_cast<ZrCounterMsg&>(o);
         EXPECT_EQ(m.getPath(), ZrDsId(L"/zr/12/c_1"));
         EXPECT_EQ(m.getInitialValue(), kBigValue);
         EXPECT_EQ(m.getIncrement(), kTopBitValue);
         EXPECT_EQ(m.getFlags(), 0u);
       }},
      {L"ZrIncrCounterIfEqualMsg",
       [] {
         return std::make_unique<ZrIncrCounterIfEqualMsg>(token(), ZrDsId(L"/zr/12/c_1"), 1, kBigValue, kTopBitValue,
                                                          7);
       },
       {"authtok", "flags", "if_equal_val", "incr_amnt", "init_val", "path", "vid"},
       {"authtok", "flags", "if_equal_val", "incr_amnt", "init_val", "path"},
       [](ZrObject& o) {
         auto& m = dynamic_cast<ZrIncrCounterIfEqualMsg&>(o);
         EXPECT_EQ(m.getInitialValue(), 1);
         EXPECT_EQ(m.getExpectedValue(), kBigValue);
         EXPECT_EQ(m.getIncrement(), kTopBitValue);
       }},
      {L"ZrDatastoreMsg",
       [&record] { return std::make_unique<ZrDatastoreMsg>(token(), &record, 9, 7); },
       {"DsObjRec", "authtok", "flags", "status", "vid"},
       {"DsObjRec", "authtok", "flags", "status"},
       [](ZrObject& o) {
         auto& m = dynamic_cast<ZrDatastoreMsg&>(o);
         EXPECT_EQ(m.getAuthToken().getUserId(), 4711);
         EXPECT_EQ(m.getFlags(), 9u);
         EXPECT_EQ(m.getVolumeId(), 7u);
         ASSERT_NE(m.getRecord(), nullptr);
         EXPECT_EQ(m.getRecord()->getObjectTypePath(), L"ZrDatastoreObject");
         const std::unique_ptr<ZrDatastoreObject> object = m.releaseObject();
         ASSERT_TRUE(object);
         EXPECT_EQ(object->getName(), L"report.txt");
         EXPECT_EQ(object->getChangeId(), 77);
         EXPECT_EQ(m.getRecord(), nullptr);
       }},
      {L"ZrQueryMsg",
       [] { return std::make_unique<ZrQueryMsg>(query(), token(), 7); },
       {"authtok", "query", "vid"},
       {"authtok", "query"},
       [](ZrObject& o) {
         auto& m = dynamic_cast<ZrQueryMsg&>(o);
         ASSERT_NE(m.getQuery(), nullptr);
         EXPECT_EQ(m.getQuery()->getId(), 99u);
         EXPECT_EQ(m.getQuery()->getPath(), ZrDsId(L"/zr/12"));
         EXPECT_EQ(m.getQuery()->getChidMin(), 40);
         EXPECT_EQ(m.getQuery()->getName(), L"contacts");
         EXPECT_EQ(m.getQuery()->getTestSpecCount(), 1u);
         EXPECT_EQ(m.getVolumeId(), 7u);
         EXPECT_TRUE(m.releaseQuery());
         EXPECT_EQ(m.getQuery(), nullptr);
       }},
      {L"ZrBucketChidMsg",
       [] { return std::make_unique<ZrBucketChidMsg>(token(), 0xFFFFFFFEu, -5, 7); },
       {"auth_tok", "bucket", "chid", "vid"},
       {"auth_tok", "bucket", "chid"},
       [](ZrObject& o) {
         auto& m = dynamic_cast<ZrBucketChidMsg&>(o);
         EXPECT_EQ(m.getBucket(), 0xFFFFFFFEu);
         EXPECT_EQ(m.getChangeId(), -5);
         EXPECT_EQ(m.getVolumeId(), 7u);
       }},
      {L"ZrRemoteQueryResult",
       [&record] {
         auto result = std::make_unique<ZrRemoteQueryResult>(
             ZrRemoteQueryResult::kUpdate, std::make_unique<ZrRecord>(record),
             std::make_unique<ZrRecordChanges>(std::vector<std::wstring>{L"dn", L"size"}), true);
         result->setStatus(4);
         result->setResultCount(12);
         return result;
       },
       {"DsObjRec", "changes", "chid", "moreComing", "path", "res_count", "status", "type"},
       {"DsObjRec", "changes", "chid", "moreComing", "path", "type"},
       [](ZrObject& o) {
         auto& m = dynamic_cast<ZrRemoteQueryResult&>(o);
         EXPECT_EQ(m.getType(), ZrRemoteQueryResult::kUpdate);
         EXPECT_TRUE(m.isMoreComing());
         EXPECT_EQ(m.getChangeId(), 77);  // taken from the record's "ch"
         ASSERT_NE(m.getChanges(), nullptr);
         EXPECT_EQ(m.getChanges()->getFieldNames(), (std::vector<std::wstring>{L"dn", L"size"}));
         EXPECT_EQ(m.getStatus(), 4);
         EXPECT_EQ(m.getResultCount(), 12);
         EXPECT_TRUE(m.releaseRecord());
         EXPECT_TRUE(m.releaseChanges());
       }},
      {L"ZrSearchQueryMsg",
       [] { return std::make_unique<ZrSearchQueryMsg>(searchData(), token(), 7); },
       {"authtok", "querydata", "vid"},
       {"authtok", "querydata"},
       [](ZrObject& o) {
         auto& m = dynamic_cast<ZrSearchQueryMsg&>(o);
         EXPECT_EQ(m.getQueryData().getObjectTypePath(), L"ZrSearchQueryData");
         uint32_t bucket = 0;
         EXPECT_EQ(ZrRecordAccess::getInt32(m.getQueryData(), "bucket", bucket), ZrRecordAccess::kFound);
         EXPECT_EQ(bucket, 12u);
         EXPECT_EQ(m.getVolumeId(), 7u);
       }},
      {L"ZrUserSearchQueryMsg",
       [] { return std::make_unique<ZrUserSearchQueryMsg>(searchData(), token(), 7); },
       {"authtok", "querydata", "vid"},
       {"authtok", "querydata"},
       [](ZrObject& o) { EXPECT_EQ(dynamic_cast<ZrUserSearchQueryMsg&>(o).getVolumeId(), 7u); }},
  };
  ZrObjectManager& manager = ZrObjectManager::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.type));
    const std::unique_ptr<ZrObject> original = c.filled();
    const ZrRecord wire = onTheWire(*original);
    EXPECT_EQ(ZrObjectType(wire.getObjectTypePath()).getName(), c.type);
    EXPECT_EQ(fieldNames(wire), c.filledFields);

    // The receiver builds the object by its type and gets every value back:
    // saving it again gives the same bytes.
    const std::unique_ptr<ZrObject> received = manager.createFromRecord(wire);
    ASSERT_TRUE(received);
    EXPECT_EQ(std::type_index(zrtest::dynamicType(received)), std::type_index(zrtest::dynamicType(original)));
    EXPECT_EQ(packedBytes(*received), packedBytes(*original));
    c.check(*received);

    // A default object leaves its optional fields out and loads back.
    const std::unique_ptr<ZrObject> empty = manager.createByName(c.type);
    ASSERT_TRUE(empty);
    const ZrRecord emptyWire = onTheWire(*empty);
    EXPECT_EQ(fieldNames(emptyWire), c.defaultFields);
    EXPECT_EQ(loadFailure(*manager.createByName(c.type), emptyWire), L"loaded");
  }

  // Every body and answer body the relay names is a registered record type
  // (the search answers and the query itself belong to the query side).
  for (const zr_relay::RequestKind& kind : zr_relay::kRequestKinds) {
    SCOPED_TRACE(std::wstring(kind.type));
    EXPECT_EQ(zr_relay::findRequestKind(kind.type), &kind);
    EXPECT_EQ(manager.getFactory(kind.bodyType).getName(), kind.bodyType);
  }
  EXPECT_EQ(zr_relay::findRequestKind(L"QueryResult"), nullptr);
}

TEST_F(RelayMessagesTest, CarriedRecordsAndDefaultsReadAsSpecified) {
  // DsObjRec travels as a binary value; a missing record is a null value.
  ZrRecord saved = objectRecord();
  ZrDatastoreMsg request(token(), &saved, 0, 0);
  const ZrRecord wire = onTheWire(request);
  EXPECT_EQ(wire.lookupField("DsObjRec").getType(), ZrValue::kBinary);

  ZrDatastoreMsg answer(std::unique_ptr<ZrRecord>(), 2, 0, 0);
  const ZrRecord noRecord = onTheWire(answer);
  ASSERT_TRUE(noRecord.lookupField("DsObjRec").isValid());
  EXPECT_EQ(noRecord.lookupField("DsObjRec").getType(), ZrValue::kNull);
  ZrDatastoreMsg loaded(token(), &saved, 1, 1);
  EXPECT_EQ(loadFailure(loaded, noRecord), L"loaded");
  EXPECT_EQ(loaded.getRecord(), nullptr);
  EXPECT_EQ(loaded.getStatus(), 2);
  EXPECT_EQ(loaded.getVolumeId(), 0u);
  EXPECT_EQ(loaded.releaseObject(), nullptr);

  // A counter answer built from the object carries the object's record.
  auto object = std::make_unique<ZrDatastoreObject>();
  object->setChangeId(8);
  ZrDatastoreMsg counter(std::move(object), 0, 0, 0);
  ASSERT_NE(counter.getRecord(), nullptr);
  int64_t ch = 0;
  EXPECT_EQ(ZrRecordAccess::getInt64(*counter.getRecord(), "ch", ch), ZrRecordAccess::kFound);
  EXPECT_EQ(ch, 8);

  // A count answer without status and count reads 0 and -1; a new result
  // object reads as specified too.
  ZrRemoteQueryResult complete(ZrRemoteQueryResult::kUpdatesComplete);
  const ZrRecord completeWire = onTheWire(complete);
  EXPECT_FALSE(completeWire.lookupField("status").isValid());
  EXPECT_FALSE(completeWire.lookupField("res_count").isValid());
  ZrRemoteQueryResult count(ZrRemoteQueryResult::kResultCount);
  count.setStatus(3);
  count.setResultCount(17);
  EXPECT_EQ(loadFailure(count, completeWire), L"loaded");
  EXPECT_EQ(count.getStatus(), 0);
  EXPECT_EQ(count.getResultCount(), -1);
  EXPECT_EQ(count.getType(), ZrRemoteQueryResult::kUpdatesComplete);

  // An access revocation carries path, chid and moreComing.
  ZrRemoteQueryResult revoked(ZrPath(L"/zr/12/3_45"), 91, true);
  ZrRemoteQueryResult back;
  back.load(onTheWire(revoked));
  EXPECT_EQ(back.getType(), ZrRemoteQueryResult::kAccessRevoked);
  EXPECT_EQ(back.getPath(), ZrPath(L"/zr/12/3_45"));
  EXPECT_EQ(back.getChangeId(), 91);
  EXPECT_TRUE(back.isMoreComing());

  // A new bucket message asks for no bucket.
  EXPECT_EQ(ZrBucketChidMsg().getBucket(), 0xFFFFFFFFu);
}

TEST_F(RelayMessagesTest, DamagedBodiesAreRefusedAndLenientOnesTaken) {
  ZrRecord saved = objectRecord();
  ZrPathMsg pathMsg(token(), ZrDsId(L"/zr/12/3_45"), 0, 0, 0);
  ZrCounterMsg counterMsg(token(), ZrDsId(L"/zr/12/c_1"), 1, 2, 0);
  ZrIncrCounterIfEqualMsg ifEqualMsg(token(), ZrDsId(L"/zr/12/c_1"), 1, 2, 3, 0);
  ZrDatastoreMsg datastoreMsg(token(), &saved, 0, 0);
  ZrQueryMsg queryMsg(query(), token(), 0);
  ZrBucketChidMsg bucketMsg(token(), 12, 0, 0);
  ZrRemoteQueryResult resultMsg(ZrRemoteQueryResult::kUpdate, std::make_unique<ZrRecord>(saved),
                                std::make_unique<ZrRecordChanges>(std::vector<std::wstring>{L"dn"}), false);
  ZrSearchQueryMsg searchMsg(searchData(), token(), 0);
  ZrSchemaMsg schemaMsg(32);
  ZrVolValidateMessage validateMsg(1, 2);

  const ZrRecord pathRec = onTheWire(pathMsg);
  const ZrRecord datastoreRec = onTheWire(datastoreMsg);
  const ZrRecord resultRec = onTheWire(resultMsg);
  const ZrRecord bucketRec = onTheWire(bucketMsg);
  ZrUser user;
  const ZrRecord userRec = recordOf(user);
  ZrRecordChanges changes;
  const ZrRecord changesRec = recordOf(changes);
  const Bytes garbage = {0x01, 0x02, 0x03, 0x04, 0x05};
  // A bucket message that spells its token the way every other record does.
  ZrRecord misspelled = without(bucketRec, "auth_tok");
  {
    ZrAuthToken t = token();
    ZrRecordAccess::setObject(misspelled, "authtok", &t, ZrRecordAccess::kKeepFlags);
  }

  struct Case {
    const char* what;
    const wchar_t* type;
    ZrRecord record;
    std::wstring failure;  // L"loaded" for a body that is taken
  };
  const Case cases[] = {
      // Refused: missing required fields.
      {"path request without flags", L"ZrPathMsg", without(pathRec, "flags"),
       L"exchange of flags failed with status 2"},
      {"path request without path", L"ZrPathMsg", without(pathRec, "path"), L"exchange of path failed with status 2"},
      {"path request without token", L"ZrPathMsg", without(pathRec, "authtok"),
       L"exchange of authtok failed with status 2"},
      {"counter without increment", L"ZrCounterMsg", without(onTheWire(counterMsg), "incr_amnt"),
       L"exchange of incr_amnt failed with status 2"},
      {"if-equal without expected value", L"ZrIncrCounterIfEqualMsg", without(onTheWire(ifEqualMsg), "if_equal_val"),
       L"exchange of if_equal_val failed with status 2"},
      {"save without DsObjRec", L"ZrDatastoreMsg", without(datastoreRec, "DsObjRec"),
       L"exchange of DsObjRec failed with status 2"},
      {"save without status", L"ZrDatastoreMsg", without(datastoreRec, "status"),
       L"exchange of status failed with status 2"},
      {"query request without query", L"ZrQueryMsg", without(onTheWire(queryMsg), "query"),
       L"exchange of query failed with status 2"},
      {"bucket message spelling authtok", L"ZrBucketChidMsg", misspelled, L"exchange of auth_tok failed with status 2"},
      {"result without chid", L"ZrRemoteQueryResult", without(resultRec, "chid"),
       L"exchange of chid failed with status 2"},
      {"search without querydata", L"ZrSearchQueryMsg", without(onTheWire(searchMsg), "querydata"),
       L"exchange of querydata failed with status 2"},
      {"schema without version", L"ZrSchemaMsg", without(onTheWire(schemaMsg), "schema_vers"),
       L"exchange of schema_vers failed with status 2"},
      {"validation without reqvid", L"ZrVolValidateMessage", without(onTheWire(validateMsg), "reqvid"),
       L"exchange of reqvid failed with status 2"},
      // Refused: wrong kinds.
      {"path as text", L"ZrPathMsg", with(pathRec, "path", ZrValue(L"/zr/12")),
       L"exchange of path failed with status 1"},
      {"flags signed", L"ZrPathMsg", with(pathRec, "flags", ZrValue(int32_t(1))),
       L"exchange of flags failed with status 1"},
      {"vid as text", L"ZrPathMsg", with(pathRec, "vid", ZrValue(L"7")), L"loaded"},  // optional: the default
      {"null token", L"ZrPathMsg", with(pathRec, "authtok", ZrValue()), L"exchange of authtok failed with status 1"},
      {"token of another type", L"ZrPathMsg", withRecord(pathRec, "authtok", userRec),
       L"exchange of authtok failed with status 1"},
      {"counter value signed", L"ZrCounterMsg", with(onTheWire(counterMsg), "init_val", ZrValue(int64_t(1))),
       L"exchange of init_val failed with status 1"},
      {"DsObjRec as text", L"ZrDatastoreMsg", with(datastoreRec, "DsObjRec", ZrValue(L"record")),
       L"exchange of DsObjRec failed with status 1"},
      {"DsObjRec of damaged bytes", L"ZrDatastoreMsg",
       with(datastoreRec, "DsObjRec", ZrValue(garbage.data(), uint32_t(garbage.size()))),
       L"exchange of DsObjRec failed with status 1"},
      {"query of another type", L"ZrQueryMsg", withRecord(onTheWire(queryMsg), "query", changesRec),
       L"exchange of query failed with status 1"},
      {"changes of another type", L"ZrRemoteQueryResult", withRecord(resultRec, "changes", userRec),
       L"exchange of changes failed with status 1"},
      {"type unsigned", L"ZrRemoteQueryResult", with(resultRec, "type", ZrValue(uint32_t(1))),
       L"exchange of type failed with status 1"},
      {"moreComing as a number", L"ZrRemoteQueryResult", with(resultRec, "moreComing", ZrValue(int32_t(1))),
       L"exchange of moreComing failed with status 1"},
      {"chid unsigned", L"ZrBucketChidMsg", with(bucketRec, "chid", ZrValue(uint64_t(1))),
       L"exchange of chid failed with status 1"},
      {"null querydata", L"ZrSearchQueryMsg", with(onTheWire(searchMsg), "querydata", ZrValue()),
       L"exchange of querydata failed with status 1"},
      // Taken: the lenient forms.
      {"path request without optional fields", L"ZrPathMsg", without(without(pathRec, "vid"), "deletion_flags"),
       L"loaded"},
      {"null DsObjRec", L"ZrDatastoreMsg", with(datastoreRec, "DsObjRec", ZrValue()), L"loaded"},
      {"DsObjRec as a sub-record", L"ZrDatastoreMsg", withRecord(datastoreRec, "DsObjRec", saved), L"loaded"},
      {"null query", L"ZrQueryMsg", with(onTheWire(queryMsg), "query", ZrValue()), L"loaded"},
      {"null changes", L"ZrRemoteQueryResult", with(resultRec, "changes", ZrValue()), L"loaded"},
      {"unknown result type", L"ZrRemoteQueryResult", with(resultRec, "type", ZrValue(int32_t(42))), L"loaded"},
      {"any volume id", L"ZrBucketChidMsg", with(bucketRec, "vid", ZrValue(uint32_t(0xFFFFFFFFu))), L"loaded"},
  };
  ZrObjectManager& manager = ZrObjectManager::instance();
  int refused = 0;
  int taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<ZrObject> object = manager.createByName(c.type);
    // As a receiver sees it: packed and parsed with validation.
    ZrRecord received(c.record);
    received.pack();
    ZrRecord parsed;
    parsed.parse(true, received.buffer());
    const std::wstring failure = loadFailure(*object, parsed);
    EXPECT_EQ(failure, c.failure);
    (failure == L"loaded" ? taken : refused) += 1;
  }
  EXPECT_EQ(refused, 26);
  EXPECT_EQ(taken, 8);

  // What was taken reads as the defaults say.
  ZrPathMsg lenient;
  lenient.load(without(without(pathRec, "vid"), "deletion_flags"));
  EXPECT_EQ(lenient.getDeletionFlags(), 0u);
  EXPECT_EQ(lenient.getVolumeId(), 0u);
  ZrDatastoreMsg nested;
  nested.load(withRecord(datastoreRec, "DsObjRec", saved));
  const std::unique_ptr<ZrDatastoreObject> object = nested.releaseObject();
  ASSERT_TRUE(object);
  EXPECT_EQ(object->getChangeId(), 77);

  // A carried record that does not load as its type gives no object, not a throw.
  ZrRecord brokenUser;
  brokenUser.setObjectTypePath(L"ZrUser.ZrDatastoreObject", false);
  brokenUser.getField("p").setValue(ZrValue(int32_t(3)), ZrRecordAccess::kKeepFlags);
  ZrDatastoreMsg damaged(token(), &brokenUser, 0, 0);
  EXPECT_NO_THROW(EXPECT_EQ(damaged.releaseObject(), nullptr));
}

}  // namespace
}  // namespace zrrelaymessages_test
