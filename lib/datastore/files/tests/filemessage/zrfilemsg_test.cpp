// The file channel's bodies as records: round trips of ZrFileMsg and
// ZrFileChanStatus, the required fields, the writing rules of the optional
// fields, the status names, and bodies damaged on the wire.

#include "filemessage/zrfilemsg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "filehash/zrsha1filehash.h"
#include "filemessage/zrfilechanstatus.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "zrdatastoreobjecttypes.h"

namespace zrfilemsg_test {
namespace {

// Message bodies are saved into records and rebuilt from them through the object manager, then
// compared getter by getter. The helpers form a chain: saved fills a record, bytesOf packs one
// into bytes, and made builds a typed object from a record. The tests vary what lies between
// saving and loading: fields left out, given another kind of value, already present in the record,
// or damaged in the packed bytes. The object types must be registered before a record can be
// turned into an object, which the fixture does before each test.
const uint8_t kDigest[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 0x10, 0x11, 0x12, 0x13};
const wchar_t kGroup[] = L"/zr/1234/5_678";
const wchar_t kKey[] = L"!7_42";

// A SHA-1 hash, made from its record as hashes are.
std::unique_ptr<ZrFileHash> sha1() {
  ZrRecord record;
  // The type path is what the object manager goes by to choose the class, so it has to be set
  // before createFromRecord.
  record.setObjectTypePath(L"ZrSHA1FileHash.ZrFileHash", false);
  record.getField("hash_data").setValue(ZrValue(kDigest, sizeof kDigest), 0);
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(record);
  auto* hash = dynamic_cast<ZrFileHash*>(object.get());
  // Ownership is released only after the cast has succeeded. An object of another type is still
  // held by the unique_ptr and is destroyed on this return.
  if (hash == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<ZrFileHash>(hash);
}

// Each call makes a new hash, so two bodies from here share nothing.
ZrFileMsg pushBody() { return ZrFileMsg(ZrDsId(kGroup), kKey, 0, 1000, sha1()); }

ZrRecord saved(ZrObject& object) {
  ZrRecord record;
  object.save(record);
  return record;
}

// The record's packed bytes.
std::vector<uint8_t> bytesOf(ZrObject& object) {
  ZrRecord record = saved(object);
  // The record is packed before its buffer is read, and the bytes are copied out so that they
  // outlive the record.
  record.pack();
  const std::shared_ptr<ZrContigBuf> buffer = record.buffer();
  return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
}

// An object of the record's type, which must be T.
template <class T>
std::unique_ptr<T> made(const ZrRecord& record) {
  // There are two ways to fail: an object of another type gives null, while an exception from the
  // load, such as for a missing required field, passes through to the caller.
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(record);
  auto* typed = dynamic_cast<T*>(object.get());
  if (typed == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<T>(typed);
}

std::wstring hashBytes(const ZrFileHash* hash) {
  // A marker for null keeps a missing hash different from one with no bytes. Otherwise each byte
  // becomes one wide character, so the strings compare like the digests.
  if (hash == nullptr) return L"none";
  return std::wstring(hash->getHashBytes(), hash->getHashBytes() + hash->getHashLength());
}

// The hash is compared by its bytes only, so its class needs a check of its own where it matters.
void expectSameBody(const ZrFileMsg& a, const ZrFileMsg& b) {
  EXPECT_EQ(a.getGroupPath().getPath(), b.getGroupPath().getPath());
  EXPECT_EQ(a.getGroupKey(), b.getGroupKey());
  EXPECT_EQ(a.getOffset(), b.getOffset());
  EXPECT_EQ(a.getBytesRequested(), b.getBytesRequested());
  EXPECT_EQ(a.getResumption(), b.getResumption());
  EXPECT_EQ(hashBytes(a.getHash()), hashBytes(b.getHash()));
  EXPECT_EQ(a.getTransformQuery(), b.getTransformQuery());
  EXPECT_EQ(a.getTransformType(), b.getTransformType());
}

class FileMsgTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

TEST_F(FileMsgTest, BodiesComeBackFromTheirRecordsAsTheyWere) {
  // The three bodies differ in what they carry: a non-zero offset with no hash, a hash with a
  // fixed length, and transform fields with resumption switched off.
  ZrFileMsg plain(ZrDsId(kGroup), kKey, 90, ZrFileMsg::kToEnd, nullptr);
  ZrFileMsg push = pushBody();
  ZrFileMsg transformed(ZrDsId(kGroup), kKey, 0, ZrFileMsg::kToEnd, nullptr);
  transformed.setResumption(false);
  transformed.setTransform(ZrFileMsg::kFenOnDemand, L"w=64&h=64");
  for (ZrFileMsg* body : {&plain, &push, &transformed}) {
    SCOPED_TRACE(testing::PrintToString(body->getOffset()));
    const ZrRecord record = saved(*body);
    EXPECT_EQ(record.getObjectTypePath(), L"ZrFileMsg");
    std::unique_ptr<ZrFileMsg> back = made<ZrFileMsg>(record);
    ASSERT_TRUE(back);
    expectSameBody(*back, *body);
  }
  std::unique_ptr<ZrFileMsg> back = made<ZrFileMsg>(saved(push));
  ASSERT_TRUE(back);
  EXPECT_NE(dynamic_cast<const ZrSHA1FileHash*>(back->getHash()), nullptr) << "the hash keeps its kind";

  // A copy owns a hash of its own.
  const ZrFileMsg copy = push;
  ASSERT_NE(copy.getHash(), nullptr);
  // Different addresses with equal contents show a deep copy and not a shared pointer.
  EXPECT_NE(copy.getHash(), push.getHash());
  expectSameBody(copy, push);

  ZrFileChanStatus status(ZrFileChanStatus::kHashMismatch, L"unexpected / conflicting file data");
  std::unique_ptr<ZrFileChanStatus> statusBack = made<ZrFileChanStatus>(saved(status));
  ASSERT_TRUE(statusBack);
  // Compared with the plain number and not the enumerator, so renumbering the enumeration would be
  // noticed here.
  EXPECT_EQ(statusBack->getStatus(), 7);
  EXPECT_EQ(statusBack->getDescrip(), L"unexpected / conflicting file data");
  const ZrFileChanStatus fresh;
  // The initial -1 has no status name of its own, so a status that was never filled in cannot be
  // read as 0, which is ok.
  EXPECT_EQ(fresh.getStatus(), -1);
  EXPECT_EQ(fresh.getDescrip(), L"");
}

TEST_F(FileMsgTest, ARecordWithoutTheOptionalFieldsReadsAsTheirDefaults) {
  ZrRecord record;
  record.setObjectTypePath(L"ZrFileMsg", false);
  ZrRecordAccess::setPath(record, "group_path", ZrDsId(kGroup), 0);
  ZrRecordAccess::setString(record, "group_key", kKey, 0);
  ZrRecordAccess::setInt64(record, "offset", 5, 0);
  ZrRecordAccess::setInt64(record, "bytes_requested", 6, 0);
  std::unique_ptr<ZrFileMsg> body = made<ZrFileMsg>(record);
  ASSERT_TRUE(body);
  // A missing field loads as false, although a body built with the five-argument constructor has
  // resumption true. The difference shows up when such a body is saved, as the field is then
  // written.
  EXPECT_FALSE(body->getResumption());
  EXPECT_EQ(body->getHash(), nullptr);
  EXPECT_EQ(body->getTransformQuery(), L"");
  EXPECT_EQ(body->getTransformType(), 0);

  // An unreadable type reads as 0 as well: another kind, or wider than a byte.
  for (const ZrValue& type : {ZrValue(L"1"), ZrValue(int32_t{1}), ZrValue(uint16_t{257})}) {
    record.getField("transform_type").setValue(type, 0);
    body = made<ZrFileMsg>(record);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->getTransformType(), 0);
  }
  record.getField("transform_type").setValue(ZrValue(uint32_t{1}), 0);
  body = made<ZrFileMsg>(record);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->getTransformType(), 1) << "a wider unsigned field holding a byte's value is read";
}

TEST_F(FileMsgTest, AMissingOrMistypedRequiredFieldFailsTheLoad) {
  struct Case {
    const wchar_t* type;
    const char* field;
    // Mostly a near miss of the right kind: the group path as a string, an unsigned 64-bit count
    // where a signed one is expected, an unsigned status.
    ZrValue wrong;
  };
  const Case kCases[] = {
      {L"ZrFileMsg", "group_path", ZrValue(L"/zr/1234/5_678")},
      {L"ZrFileMsg", "group_key", ZrValue(int64_t{7})},
      {L"ZrFileMsg", "offset", ZrValue(L"0")},
      {L"ZrFileMsg", "bytes_requested", ZrValue(uint64_t{10})},
      {L"ZrFileChanStatus", "status", ZrValue(uint32_t{0})},
      {L"ZrFileChanStatus", "descrip", ZrValue(true)},
  };
  ZrFileMsg body = pushBody();
  ZrFileChanStatus status(ZrFileChanStatus::kOk, L"");
  for (const Case& c : kCases) {
    // The type is compared as a string because c.type is a bare pointer. The cast gives both
    // branches the common type ZrObject&.
    ZrObject& object = std::wstring(c.type) == L"ZrFileMsg" ? static_cast<ZrObject&>(body) : status;
    for (const bool missing : {true, false}) {
      ZrRecord full = saved(object);
      ZrRecord record;
      record.setObjectTypePath(c.type, false);
      // Copies the saved record field by field into an empty one, so that the two differ only in
      // the field under test, which is dropped or given the wrong value, and in the optional hash.
      for (ZrRecordFieldIterator it = full.beginFields(); it.hasNext(); ++it) {
        it.next();
        const ZrRecordField& field = it.field();
        ZrValue value;
        if (std::string(field.getName()) == c.field) {
          if (missing) continue;
          value = c.wrong;
        } else if (field.getType() == ZrValue::kRecord) {
          continue;  // the hash plays no part here
        } else {
          ASSERT_TRUE(field.getValue(value));
        }
        record.getField(field.getName()).setValue(value, 0);
      }
      // Status 2 stands for a missing field and 1 for a mistyped one, as in "exchange of offset
      // failed with status 2". The field name is widened character by character, which is enough
      // for these ASCII names.
      const std::wstring expected = std::wstring(L"exchange of ") + std::wstring(c.field, c.field + strlen(c.field)) +
                                    L" failed with status " + (missing ? L"2" : L"1");
      try {
        (void)ZrObjectManager::instance().createFromRecord(record);
        ADD_FAILURE() << c.field << (missing ? " missing" : " mistyped") << " was accepted";
      } catch (const ZrRecordException& e) {
        // Matching the whole message proves that the load failed on the intended field and not on
        // another one that the copy lost.
        EXPECT_EQ(e.message(), expected);
      }
    }
  }
}

TEST_F(FileMsgTest, OptionalFieldsAreWrittenOnlyWhenSetOrAlreadyThere) {
  // The record may already hold the field (written with flags 1) or not.
  struct Case {
    const char* field;
    std::function<void(ZrFileMsg&)> set;  // null: the value stays the default
    bool recordHasField;
    // In this table a field is written when the body sets it or the record already has it, and
    // left out only when neither holds.
    bool written;
  };
  const auto resume = [](ZrFileMsg& m) { m.setResumption(true); };
  const auto hash = [](ZrFileMsg& m) { m.setHash(sha1()); };
  // Type 0 with a query, and below a type with an empty query, move just one of the two transform
  // fields away from its default.
  const auto query = [](ZrFileMsg& m) { m.setTransform(0, L"q=1"); };
  const auto type = [](ZrFileMsg& m) { m.setTransform(ZrFileMsg::kFenOnDemand, L""); };
  const Case kCases[] = {
      {"resumption", nullptr, false, false},
      {"resumption", resume, false, true},
      {"resumption", nullptr, true, true},
      {"hash", nullptr, false, false},
      {"hash", hash, false, true},
      {"hash", nullptr, true, true},
      {"transform_query", nullptr, false, false},
      {"transform_query", query, false, true},
      {"transform_query", nullptr, true, true},
      {"transform_type", nullptr, false, false},
      {"transform_type", type, false, true},
      {"transform_type", nullptr, true, true},
  };
  constexpr uint8_t kExistingFlags = ZrRecordField::kLocal;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.field) + (c.set ? " set" : " default") + (c.recordHasField ? " in record" : ""));
    ZrFileMsg body;
    body.setResumption(false);  // the factory's state, all optional fields at their defaults
    if (c.set) c.set(body);
    ZrRecord record;
    if (c.recordHasField) {
      // The holder puts non-default values in all four optional fields. Saving the default body
      // over it must replace them: with "q=2" in the record and an empty query in the body, the
      // reload has to give the empty query.
      ZrFileMsg holder = pushBody();
      holder.setTransform(ZrFileMsg::kFenOnDemand, L"q=2");
      holder.save(record);
      // Marks the existing field, so that the check after the save can tell kept flags from those
      // of a newly written field.
      record.lookupField(c.field).setFlags(kExistingFlags);
    }
    body.save(record);
    const ZrRecordField field = record.lookupField(c.field);
    ASSERT_EQ(field.isValid(), c.written);
    if (c.written) {
      EXPECT_EQ(field.getFlags(), c.recordHasField ? kExistingFlags : 0) << "flags 128 keep a field's flags";
      std::unique_ptr<ZrFileMsg> back = made<ZrFileMsg>(record);
      ASSERT_TRUE(back);
      expectSameBody(*back, body);
    }
  }

  // The channel's own request: resumption written true, no transform fields.
  ZrFileMsg request(ZrDsId(kGroup), kKey, 0, 10, nullptr);
  const ZrRecord record = saved(request);
  // Starts as false so that the true checked below can only have come from the record.
  bool resumption = false;
  EXPECT_EQ(ZrRecordAccess::getBool(record, "resumption", resumption), ZrRecordAccess::kFound);
  EXPECT_TRUE(resumption);
  EXPECT_FALSE(record.lookupField("transform_type").isValid());
  EXPECT_FALSE(record.lookupField("transform_query").isValid());
  EXPECT_FALSE(record.lookupField("hash").isValid());
}

TEST_F(FileMsgTest, StatusCodesHaveTheirLogNames) {
  struct Case {
    int32_t code;
    const wchar_t* name;
  };
  // Codes 0 to 7 have names. 8 lies just past the end, and -1 and INT32_MIN lie below the start;
  // these must give the fallback text.
  const Case kCases[] = {
      {0, L"ok"},
      {1, L"quota exceeded"},
      {2, L"access denied"},
      {3, L"invalid"},
      {4, L"temporary system error"},
      {5, L"fatal system error"},
      {6, L"file not needed because of hash match"},
      {7, L"file rejected because of hash mismatch"},
      {8, L"UNKNOWN STATUS CODE"},
      {-1, L"UNKNOWN STATUS CODE"},
      {INT32_MIN, L"UNKNOWN STATUS CODE"},
  };
  for (const Case& c : kCases) {
    EXPECT_STREQ(ZrFileChanStatus::getStatusName(c.code), c.name) << c.code;
    // The member form has to agree with the static one, including for codes that have no name.
    EXPECT_STREQ(ZrFileChanStatus(c.code, L"").getStatusName(), c.name) << c.code;
  }
}

// Every body is damaged in every byte, three ways, and the result read as
// the channel's handlers read a body: parsed with validation, then made by
// its type. Damage must end in a refusal by the core's exceptions or in a
// body that is whole: what was taken saves and loads back to itself.
template <class T>
void damageEveryByte(ZrObject& original, const std::function<void(const T&, const T&)>& expectSame, int& refused,
                     int& taken) {
  const std::vector<uint8_t> good = bytesOf(original);
  for (size_t at = 0; at < good.size(); ++at) {
    // A body of n bytes gives 3n cases: one byte with its bits flipped, one byte set to zero, and
    // the body cut off before that byte. At position 0 the cut leaves an empty buffer.
    for (const int how : {0, 1, 2}) {
      std::vector<uint8_t> bytes = good;
      if (how == 0) bytes[at] ^= 0xFF;
      // A byte that is already zero stays as it was, so this case can also load the undamaged
      // body.
      if (how == 1) bytes[at] = 0;
      if (how == 2) bytes.resize(at);
      auto buffer = std::make_shared<ZrContigBuf>();
      buffer->appendBytes(bytes.data(), uint32_t(bytes.size()));
      std::unique_ptr<T> body;
      try {
        ZrRecord record(ZrRecord::kUnbound);
        record.parse(true, buffer);
        body = made<T>(record);
      } catch (const ZrException&) {
      }
      // Refusals come here by two routes: a caught exception, or null because the damaged record
      // produced an object of another type.
      if (!body) {
        ++refused;
        continue;
      }
      ++taken;
      // Done outside the try block, so an exception while a taken body is saved or reloaded fails
      // the test and is not counted as a refusal.
      std::unique_ptr<T> again = made<T>(saved(*body));
      ASSERT_TRUE(again) << "byte " << at << " damage " << how;
      expectSame(*again, *body);
    }
  }
}

TEST_F(FileMsgTest, DamagedBodiesAreRefusedOrTakenWhole) {
  ZrFileMsg push = pushBody();
  // Adds the transform fields to the hash and resumption already in the push body, so the damage
  // also reaches the optional fields.
  push.setTransform(ZrFileMsg::kFenOnDemand, L"w=1");
  int refused = 0;
  int taken = 0;
  damageEveryByte<ZrFileMsg>(push, expectSameBody, refused, taken);
  // Both counts must be above zero. Otherwise a loader that refused everything, or one that
  // noticed nothing, would pass.
  EXPECT_GT(refused, 0);
  EXPECT_GT(taken, 0);

  ZrFileChanStatus status(ZrFileChanStatus::kInvalid, L"invalid offset");
  int statusRefused = 0;
  int statusTaken = 0;
  // The template argument is spelled out because T cannot be deduced from a lambda passed as a
  // std::function.
  damageEveryByte<ZrFileChanStatus>(
      status,
      [](const ZrFileChanStatus& a, const ZrFileChanStatus& b) {
        EXPECT_EQ(a.getStatus(), b.getStatus());
        EXPECT_EQ(a.getDescrip(), b.getDescrip());
      },
      statusRefused, statusTaken);
  EXPECT_GT(statusRefused, 0);
  EXPECT_GT(statusTaken, 0);
}

}  // namespace
}  // namespace zrfilemsg_test
