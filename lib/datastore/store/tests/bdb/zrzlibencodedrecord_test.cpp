/*
 * Tests the record type that carries another record as a zlib stream together with its original
 * size. Round trips go from a record through encoding, storing and loading back to the same packed
 * bytes. For the failure cases the fixture compresses bytes itself and builds carriers with a
 * chosen stream and declared size, so that either can be wrong on its own. Decoding must then
 * report a zlib error code, and the declared size must bound how much is inflated.
 */
#include "bdb/zrzlibencodedrecord.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bdb/zrbdbvaluecodec.h"
#include "buf/zrdatablock.h"
#include "dsobject/zrdatastoreobject.h"
#include "object/zrobjectmanager.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "zrdatastoreobjecttypes.h"

namespace zrzlibencodedrecord_test {
namespace {

using Bytes = std::vector<uint8_t>;

class ZrZlibEncodedRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    zrRegisterDatastoreObjectTypes();
  }

  static ZrRecord sampleRecord(const std::wstring& name) {
    ZrDatastoreObject object;
    object.setDsId(ZrDsId(L"/zr/12/3_4"));
    object.setName(name);
    object.setChangeId(41);
    ZrRecord record;
    object.save(record);
    record.pack();
    return record;
  }
  static Bytes packedBytes(const ZrRecord& record) {
    ZrRecord copy(record);
    copy.pack();
    const auto buf = copy.buffer();
    return Bytes(buf->data(), buf->data() + buf->size());
  }
  // Takes the bytes up to dataEnd, the filled part of the block; its capacity is checked
  // separately.
  static Bytes blockBytes(const ZrDataBlock& block) { return Bytes(block.begin(), block.dataEnd()); }

  // A carrier holding the given stream and declared size, as a stored value
  // would be read back.
  static std::unique_ptr<ZrZlibEncodedRecord> loaded(const Bytes& stream, const int32_t* declared) {
    ZrRecord carrier;
    carrier.setObjectTypePath(ZrZlibEncodedRecord::kTypeName, false);
    if (!stream.empty()) {
      carrier.getField(ZrZlibEncodedRecord::kDataField).setValue(ZrValue(stream.data(), uint32_t(stream.size())), 0);
    }
    if (declared) carrier.getField(ZrZlibEncodedRecord::kOrigSizeField).setInt32(*declared, 0);
    carrier.pack();
    auto object = std::make_unique<ZrZlibEncodedRecord>();
    object->load(carrier);
    return object;
  }
  // Returns the code carried by the ZrZlibError, or 0 when decoding succeeds. Other exception
  // types are not caught here and fail the test.
  static int decodeError(ZrZlibEncodedRecord& object) {
    try {
      object.decode();
    } catch (const ZrZlibError& e) {
      EXPECT_EQ(e.message(), L"zlib returned error #" + std::to_wstring(e.code()));
      EXPECT_EQ(e.typeName(), L"ZrZlibError");
      return e.code();
    }
    return 0;
  }
  static Bytes deflate(const Bytes& plain) {
    // compressBound gives the worst-case output size. compress2 then sets length to the size
    // really used, and the buffer is cut to that.
    uLongf length = compressBound(plain.size());
    Bytes out(length);
    EXPECT_EQ(compress2(out.data(), &length, plain.data(), plain.size(), 9), Z_OK);
    out.resize(length);
    return out;
  }
};

TEST_F(ZrZlibEncodedRecordTest, EncodingThenDecodingGivesThePackedBytes) {
  // A small record, and one with a long repetitive name that compresses well.
  for (const std::wstring& name : {std::wstring(L"n\u00e9"), std::wstring(20000, L'x')}) {
    const ZrRecord record = sampleRecord(name);
    const Bytes plain = packedBytes(record);
    ZrZlibEncodedRecord encoded(record);
    ZrRecord& carrier = encoded.getRecord();
    int32_t origSize = 0;
    ASSERT_TRUE(carrier.lookupField(ZrZlibEncodedRecord::kOrigSizeField).getInt32(origSize));
    // The declared size is that of the packed record, which the decoder relies on to size its
    // output.
    EXPECT_EQ(uint32_t(origSize), plain.size());
    std::unique_ptr<ZrDataBlock> block = encoded.decode();
    EXPECT_EQ(blockBytes(*block), plain);
    // The block is allocated to exactly the declared size, with no slack.
    EXPECT_EQ(block->capacity(), plain.size());

    // The same through a stored carrier: packed, parsed, loaded.
    carrier.pack();
    const auto stored = carrier.buffer();
    ZrRecord parsed;
    parsed.parse(true, stored);
    ZrZlibEncodedRecord reloaded;
    reloaded.load(parsed);
    EXPECT_EQ(blockBytes(*reloaded.decode()), plain);
  }
}

TEST_F(ZrZlibEncodedRecordTest, ACarrierBearsTheEncodingTypeAfterLoadOfAnotherType) {
  ZrZlibEncodedRecord object;
  object.load(sampleRecord(L"plain"));
  // The loaded record was of another type, but the carrier takes the encoding type, which the
  // codec's checks go by.
  EXPECT_EQ(object.getRecord().getObjectTypePath(), L"ZrZlibEncodedRecord.ZrEncodedRecord");
  EXPECT_TRUE(ZrBdbValueCodec::isZlibEncoded(object.getRecord()));
  EXPECT_TRUE(ZrBdbValueCodec::isEncoded(object.getRecord()));
  EXPECT_FALSE(ZrBdbValueCodec::isEncoded(sampleRecord(L"plain")));
  // The object manager builds the right class from a stored carrier.
  std::unique_ptr<ZrObject> built = ZrObjectManager::instance().createFromRecord(object.getRecord());
  // The cast gives null for any other class, so this shows that the type path in the carrier led
  // to the encoding class.
  EXPECT_NE(dynamic_cast<ZrZlibEncodedRecord*>(built.get()), nullptr);
}

TEST_F(ZrZlibEncodedRecordTest, DamagedCarriersFailWithZlibCodes) {
  const Bytes plain = packedBytes(sampleRecord(std::wstring(3000, L'q')));
  const Bytes stream = deflate(plain);
  const int32_t size = int32_t(plain.size());
  // One byte less than the stream inflates to, so the output fills up before the stream ends and
  // zlib reports Z_BUF_ERROR.
  const int32_t smaller = size - 1;
  const int32_t zero = 0;
  Bytes flipped = stream;
  flipped[stream.size() / 2] ^= 0x55;
  Bytes badHeader = stream;
  // The low four bits of the first zlib byte name the method, which must be 8 for deflate; 0 is
  // rejected as a data error before anything is inflated.
  badHeader[0] = 0x00;

  struct Case {
    const char* what;
    Bytes stream;
    const int32_t* declared;
    // Where several codes are listed, the outcome depends on whether zlib runs out of input or
    // output, or meets invalid data first.
    std::vector<int> codes;  // any of these
  };
  const Case cases[] = {
      {"cut short", Bytes(stream.begin(), stream.begin() + stream.size() / 2), &size, {Z_DATA_ERROR, Z_BUF_ERROR}},
      {"cut before the checksum", Bytes(stream.begin(), stream.end() - 2), &size, {Z_DATA_ERROR, Z_BUF_ERROR}},
      {"flipped byte", flipped, &size, {Z_DATA_ERROR, Z_BUF_ERROR}},
      {"bad header", badHeader, &size, {Z_DATA_ERROR}},
      {"declared one byte short", stream, &smaller, {Z_BUF_ERROR}},
      {"declared zero", stream, &zero, {Z_DATA_ERROR, Z_BUF_ERROR}},
      {"no declared size", stream, nullptr, {Z_DATA_ERROR, Z_BUF_ERROR}},
      {"no stream", Bytes{}, &size, {Z_DATA_ERROR, Z_BUF_ERROR}},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int code = decodeError(*loaded(c.stream, c.declared));
    // Code 0 is in none of the lists, so a damaged carrier that decodes fails here as well as in
    // the count below.
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << code;
    if (code != 0) ++refused;
  }
  EXPECT_EQ(refused, int(std::size(cases)));

  // The intact carrier decodes (the cases above fail for their damage).
  EXPECT_EQ(blockBytes(*loaded(stream, &size)->decode()), plain);
}

TEST_F(ZrZlibEncodedRecordTest, DecompressionIsBoundedByTheDeclaredSizeAndTheLimit) {
  // A zip bomb: 64 MiB of zeros compress to about 64 KiB. Declared small, it
  // is refused without inflating past the declared size.
  const Bytes zeros(64u << 20, 0);
  const Bytes bomb = deflate(zeros);
  // 64 MiB is 67,108,864 bytes and deflate shrinks data at most about 1032 to 1, so roughly 65,000
  // bytes remain, under the bound of 102,400.
  ASSERT_LT(bomb.size(), 100u << 10);
  const int32_t small = 1024;
  // The output is limited to 1024 bytes, so inflation stops there with Z_BUF_ERROR although the
  // stream itself is intact.
  EXPECT_EQ(decodeError(*loaded(bomb, &small)), Z_BUF_ERROR);

  // Declared sizes beyond the limit, or negative, are refused before any
  // allocation.
  const int32_t tooLarge = int32_t(ZrZlibEncodedRecord::kMaxDecodedSize + 1);
  const int32_t huge = INT32_MAX;
  const int32_t negative = -1;
  for (const int32_t* declared : {&tooLarge, &huge, &negative}) {
    // The same intact stream gives Z_DATA_ERROR here and not the Z_BUF_ERROR of a full buffer,
    // which tells a refused declaration apart from an inflation that was started.
    EXPECT_EQ(decodeError(*loaded(bomb, declared)), Z_DATA_ERROR) << *declared;
  }

  // Exactly what it declares is accepted.
  const int32_t exact = int32_t(zeros.size());
  std::unique_ptr<ZrDataBlock> block = loaded(bomb, &exact)->decode();
  EXPECT_EQ(block->size(), zeros.size());
}

}  // namespace
}  // namespace zrzlibencodedrecord_test
