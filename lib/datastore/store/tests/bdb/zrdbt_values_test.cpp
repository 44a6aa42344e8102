/*
 * Tests how stored Berkeley DB values turn back into records, whether plain or wrapped in zlib
 * compression. The fixture builds one fixed record, packs it to bytes and puts them under a Dbt,
 * either malloc'd for the callee to take over or borrowed from a vector. The tests pass such a Dbt
 * to ZrDbt, compare the packed bytes of the result with the source, and read key fields (change
 * id, bucket, path, type, memberships) from the value itself. The last two tests separate bytes
 * that are no valid record, which throw, from a valid wrapper whose content cannot be decoded,
 * which gives an empty result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bdb/zrbdbvaluecodec.h"
#include "bdb/zrdbt.h"
#include "bdb/zrencodedrecord.h"
#include "bdb/zrzlibencodedrecord.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "zrdatastoreobjecttypes.h"

namespace zrdbt_values_test {
namespace {

using Bytes = std::vector<uint8_t>;

class ZrDbtValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before each test in the same process and calls this twice, so registration has to
    // tolerate repetition.
    zrRegisterDatastoreObjectTypes();
    zrRegisterDatastoreObjectTypes();
  }

  // A datastore object of bucket 12 with two memberships in "filefolder"
  // (the first in key order removed) and one in "graveyard".
  static ZrRecord objectRecord() {
    ZrDatastoreObject object;
    object.setDsId(ZrDsId(L"/zr/12/3_4"));
    object.setName(L"doc");
    object.setChangeId(258);
    object.addMembership(L"filefolder", ZrDsId(L"/zr/12/1_1"), 0, false);
    object.addMembership(L"filefolder", ZrDsId(L"/zr/12/2_2"), 0, false);
    object.addMembership(L"graveyard", ZrDsId(L"/zr/12/9_9"), 0, true);
    // Removal keeps the entry and marks it: the key list expected further down still has
    // "filefolder_1_/zr/12/1_1", with 1 for removed, while parent lookup skips it.
    object.removeMembership(ZrDsId(L"/zr/12/1_1"), L"filefolder");
    ZrRecord record;
    object.save(record);
    record.pack();
    return record;
  }
  static Bytes bytesOf(const ZrRecord& record) {
    // The argument is const, so the packing happens on a copy. Comparing packed bytes makes two
    // records equal when their stored form is equal.
    ZrRecord copy(record);
    copy.pack();
    const auto buf = copy.buffer();
    return Bytes(buf->data(), buf->data() + buf->size());
  }
  // A Dbt over malloc'd bytes, as Berkeley DB returns with DB_DBT_MALLOC.
  static Dbt mallocDbt(const Bytes& bytes) {
    // malloc(0) may return null. One byte is allocated for an empty value so that the pointer
    // starts non-null and a later check for null really shows a release.
    void* memory = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!bytes.empty()) std::memcpy(memory, bytes.data(), bytes.size());
    Dbt dbt(memory, uint32_t(bytes.size()));
    dbt.set_flags(DB_DBT_MALLOC);
    return dbt;
  }
  // Borrows the vector's memory, so the vector must outlive the Dbt and must not be resized
  // meanwhile.
  static Dbt over(Bytes& bytes) { return Dbt(bytes.data(), uint32_t(bytes.size())); }
};

TEST_F(ZrDbtValueTest, PlainValuesReadBackWithOrWithoutTakeOver) {
  const ZrRecord record = objectRecord();
  Bytes stored = bytesOf(record);

  std::unique_ptr<ZrRecord> out = std::make_unique<ZrRecord>();
  Dbt borrowed = over(stored);
  // With false the Dbt keeps its pointer and the vector stays the owner; freeing this memory would
  // be an error, since it does not come from malloc.
  ZrDbt::toRecord(borrowed, out, false);
  EXPECT_EQ(bytesOf(*out), stored);
  EXPECT_EQ(borrowed.get_data(), stored.data());

  Dbt owned = mallocDbt(stored);
  ZrDbt::toRecord(owned, out, true);  // frees Berkeley DB's copy (leak checker)
  // After a take-over the Dbt is left with a null pointer and size 0, so nothing can reach or free
  // the old block through it.
  EXPECT_EQ(owned.get_data(), nullptr);
  EXPECT_EQ(owned.get_size(), 0u);
  EXPECT_EQ(bytesOf(*out), stored);
  EXPECT_EQ(out->getObjectTypePath(), L"ZrDatastoreObject");

  // A plain value passes through toDecodedRecord unchanged.
  Dbt again = mallocDbt(stored);
  ZrDbt::toDecodedRecord(again, out);
  ASSERT_TRUE(out);
  EXPECT_EQ(bytesOf(*out), stored);
}

TEST_F(ZrDbtValueTest, CompressedValuesCarryPlainKeyFieldsAndDecodeToTheRecord) {
  const ZrRecord record = objectRecord();
  const ZrPath path(L"/zr/12/3_4");
  // The path supplies the bucket field: "/zr/12/3_4" gives "bdb-o" = 12. The change id 258 and the
  // type path are taken from the record itself.
  std::unique_ptr<ZrRecord> wrapper = ZrBdbValueCodec::encodeForStorage(record, path);
  EXPECT_TRUE(ZrBdbValueCodec::isZlibEncoded(*wrapper));
  int64_t changeId = 0;
  EXPECT_EQ(ZrRecordAccess::getInt64(*wrapper, "bdb-c", changeId), ZrRecordAccess::kFound);
  EXPECT_EQ(changeId, 258);
  std::wstring typePath;
  ZrRecordAccess::getString(*wrapper, "bdb-t", typePath);
  EXPECT_EQ(typePath, L"ZrDatastoreObject");
  int32_t bucket = 0;
  ZrRecordAccess::getSignedInt32(*wrapper, "bdb-o", bucket);
  EXPECT_EQ(bucket, 12);

  Bytes stored = bytesOf(*wrapper);
  // The stored value validates as a record.
  auto buf = std::make_shared<ZrContigBuf>();
  buf->appendBytes(stored.data(), uint32_t(stored.size()));
  ZrRecord validated;
  // Passing true asks parse to validate the bytes, so the wrapper has to be a well-formed record
  // in its own right, not just a compressed blob.
  EXPECT_NO_THROW(validated.parse(true, buf));

  Dbt data = mallocDbt(stored);
  std::unique_ptr<ZrRecord> out;
  ZrDbt::toDecodedRecord(data, out);
  ASSERT_TRUE(out);
  EXPECT_EQ(bytesOf(*out), bytesOf(record));

  // The key extractors read the plain fields without decompressing.
  Dbt view = over(stored);
  // The decoding above released its own malloc'd copy, so the bytes in stored are still there to
  // be viewed.
  EXPECT_EQ(ZrDbt::extractChangeId(view), 258);
  int32_t userId = 0;
  ZrPath extractedPath;
  ZrObjectType type;
  ZrDbt::extractUserIdObjectType(view, userId, extractedPath, type);
  EXPECT_EQ(userId, 12);
  EXPECT_EQ(extractedPath, path);
  EXPECT_EQ(type.getTypePath(), L"ZrDatastoreObject");

  // A record without a change id gets no "bdb-c"; a path outside the root
  // the bucket -1.
  ZrRecord bare;
  bare.setObjectTypePath(L"ZrDatastoreObject", false);
  bare.getField("dn").setString(L"x", 0);
  std::unique_ptr<ZrRecord> bareWrapper = ZrBdbValueCodec::encodeForStorage(bare, ZrPath(L"/elsewhere/1"));
  // Looking up an absent field gives an invalid field, and the extractor then turns the absence
  // into change id 0.
  EXPECT_FALSE(bareWrapper->lookupField("bdb-c").isValid());
  EXPECT_EQ(ZrBdbValueCodec::extractChangeId(*bareWrapper), 0);
  ZrBdbValueCodec::extractUserIdObjectType(*bareWrapper, userId, extractedPath, type);
  // userId still holds 12 from the extraction above, so -1 shows that the output is overwritten
  // when the path has no bucket.
  EXPECT_EQ(userId, -1);
  EXPECT_EQ(extractedPath.getPath(), L"/elsewhere/1");
}

TEST_F(ZrDbtValueTest, KeySourcesOfPlainValues) {
  Bytes stored = bytesOf(objectRecord());
  Dbt data = over(stored);
  EXPECT_EQ(ZrDbt::extractChangeId(data), 258);
  int32_t userId = 0;
  ZrPath path;
  ZrObjectType type;
  ZrDbt::extractUserIdObjectType(data, userId, path, type);
  EXPECT_EQ(userId, 12);
  EXPECT_EQ(path.getPath(), L"/zr/12/3_4");
  EXPECT_EQ(type.getTypePath(), L"ZrDatastoreObject");

  // The removed membership is skipped; the vector name must match exactly.
  ZrPath parent(L"/stale");
  // parent starts with a stale path to prove that the call replaces it. Of the two "filefolder"
  // entries the first is removed, so the second, "/zr/12/2_2", is the answer.
  ZrDbt::extractParentInVector(data, L"filefolder", parent);
  EXPECT_EQ(parent.getPath(), L"/zr/12/2_2");
  ZrDbt::extractParentInVector(data, L"graveyard", parent);
  EXPECT_EQ(parent.getPath(), L"/zr/12/9_9");
  ZrDbt::extractParentInVector(data, L"FileFolder", parent);
  // A lookup without a match empties the output; the "/zr/12/9_9" left by the previous call must
  // not survive.
  EXPECT_TRUE(parent.isEmpty());

  std::vector<std::wstring> keys{L"kept"};
  // Keys are appended to the vector, hence the "kept" element. Each key is the vector name, 1 or 0
  // for removed, and the path, joined by underscores; removed memberships are listed too.
  ZrDbt::extractMembershipKeys(data, keys);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"kept", L"filefolder_1_/zr/12/1_1", L"filefolder_0_/zr/12/2_2",
                                             L"graveyard_0_/zr/12/9_9"}));

  // A record without memberships or "p" or "ch".
  ZrRecord empty;
  empty.setObjectTypePath(L"ZrContact.ZrDatastoreObject", false);
  empty.getField("dn").setString(L"x", 0);
  Bytes emptyBytes = bytesOf(empty);
  Dbt emptyData = over(emptyBytes);
  keys.clear();
  ZrDbt::extractMembershipKeys(emptyData, keys);
  EXPECT_TRUE(keys.empty());
  ZrDbt::extractParentInVector(emptyData, L"filefolder", parent);
  EXPECT_TRUE(parent.isEmpty());
  EXPECT_EQ(ZrDbt::extractChangeId(emptyData), 0);
  // userId and path still hold 12 and "/zr/12/3_4" from above, so both have to be reset when the
  // record has no "p" field.
  ZrDbt::extractUserIdObjectType(emptyData, userId, path, type);
  EXPECT_EQ(userId, -1);
  EXPECT_TRUE(path.isEmpty());
  EXPECT_EQ(type.getTypePath(), L"ZrContact.ZrDatastoreObject");
}

// Runs damaged plain and wrapped values through toDecodedRecord, each of which must throw a
// ZrException, leave the result empty and still release the Dbt's memory.
TEST_F(ZrDbtValueTest, DamagedValuesAreRefused) {
  const Bytes good = bytesOf(objectRecord());
  Bytes wrapper = bytesOf(*ZrBdbValueCodec::encodeForStorage(objectRecord(), ZrPath(L"/zr/12/3_4")));
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes badTag = good;
  badTag[4] ^= 0xFF;
  Bytes longer = good;
  longer[3] = 0xFF;  // total length beyond the bytes
  const Case cases[] = {
      {"empty", {}},
      {"header only", Bytes(good.begin(), good.begin() + 12)},
      {"cut in half", Bytes(good.begin(), good.begin() + good.size() / 2)},
      {"bad tag", badTag},
      {"root past the end",
       [&] {
         Bytes b = good;
         b[b.size() > 12 ? 9 : 0] = 0x7F;
         return b;
       }()},
      // Without validation the type name at the end would read cut off.
      {"wrapper cut short", Bytes(wrapper.begin(), wrapper.begin() + wrapper.size() - 20)},
      {"trailing bytes",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
  };
  int refused = 0, taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own malloc'd copy because decoding consumes the Dbt whether it succeeds
    // or throws.
    Dbt data = mallocDbt(c.bytes);
    // out starts with a record, so finding it empty after a throw proves that it was reset and not
    // merely left alone.
    std::unique_ptr<ZrRecord> out = std::make_unique<ZrRecord>();
    bool threw = false;
    try {
      ZrDbt::toDecodedRecord(data, out);
    } catch (const ZrException&) {
      threw = true;
    }
    if (threw) {
      ++refused;
      EXPECT_FALSE(out);
    } else {
      // What is taken must be the intact record, never damaged data.
      ++taken;
      ASSERT_TRUE(out);
      EXPECT_EQ(bytesOf(*out), good);
    }
    EXPECT_EQ(data.get_data(), nullptr);  // released either way
  }
  EXPECT_EQ(refused + taken, int(std::size(cases)));
  // The seven cases in the table must all be refused, so adding a case means changing this number.
  // The taken branch above gives a more telling failure if one slips through.
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(taken, 0);
}

// Here the outer record is valid and just its content is unusable. That must not throw: the caller
// gets an empty result, and the Dbt is released all the same.
TEST_F(ZrDbtValueTest, AWrapperThatFailsToDecodeGivesAnEmptyResult) {
  ZrZlibEncodedRecord encoded(objectRecord());
  ZrRecord& carrier = encoded.getRecord();
  const Bytes junk{1, 2, 3, 4, 5};
  // getRecord returns a reference, so this replaces the compressed data inside the encoded object.
  // Five junk bytes are no zlib stream, yet the carrier still packs into a valid record, which
  // moves the failure from validation to decoding.
  carrier.getField(ZrZlibEncodedRecord::kDataField).setValue(ZrValue(junk.data(), uint32_t(junk.size())), 0);
  const Bytes stored = bytesOf(carrier);
  Dbt data = mallocDbt(stored);
  std::unique_ptr<ZrRecord> out = std::make_unique<ZrRecord>();
  EXPECT_NO_THROW(ZrDbt::toDecodedRecord(data, out));
  EXPECT_FALSE(out);
  EXPECT_EQ(data.get_data(), nullptr);

  // The same for an encoded type that has no encoding class.
  ZrRecord unknown;
  // The type path names ZrEncodedRecord as ancestor, which marks the value as encoded, but no
  // class exists that could decode it.
  unknown.setObjectTypePath(L"ZrOtherEncoding.ZrEncodedRecord", false);
  unknown.getField("x").setInt32(1, 0);
  Dbt other = mallocDbt(bytesOf(unknown));
  out = std::make_unique<ZrRecord>();
  ZrDbt::toDecodedRecord(other, out);
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace zrdbt_values_test
