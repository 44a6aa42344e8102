/*
 * Tests ZrFsXattrs from three sides: the hash and the checksum built on it, the rules of set and
 * remove, and the exchange with a ZrRecord. A record holds the set as a sub-record "xattr" with
 * one field per attribute, and the checksum as a number in "xattc". The round trips go through
 * saveInto, repacked and loadFrom, so that the load sees parsed bytes. The checksum is cached, so
 * isChecksumValid has to be asked before getChecksum, which computes a missing one.
 */
#include "xattr/zrfsxattrs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"

namespace zrfsxattrs_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

uint32_t hashOf(const Bytes& bytes) { return xattrHash(bytes.data(), uint32_t(bytes.size())); }

// Saving also brings the cached checksum up to date, so a caller need not ask for it first.
void saveInto(ZrFsXattrs& xattrs, ZrRecord& record) {
  ZrRecordExchange ex(&record, ZrRecordExchange::kSave);
  xattrs.exchange(ex);
}

void loadFrom(ZrFsXattrs& xattrs, ZrRecord& record) {
  ZrRecordExchange ex(&record, ZrRecordExchange::kLoad);
  xattrs.exchange(ex);
}

// Packs the record and parses the bytes with validation, as a peer would.
ZrRecord repacked(ZrRecord& record) {
  record.pack();
  ZrRecord parsed;
  parsed.parse(true, record.buffer());
  return parsed;
}

// The sub-record "xattr" of a record (unbound when there is none).
ZrRecord attributesOf(const ZrRecord& record) {
  ZrRecord sub(ZrRecord::kUnbound);
  const ZrRecordField field = record.lookupField("xattr");
  if (field.isValid()) field.bindRecord(sub);
  return sub;
}

// When the field gives no number the test fails here but goes on with 0, so a comparison with 0
// cannot pass unnoticed.
uint64_t storedChecksum(const ZrRecord& record) {
  uint64_t value = 0;
  EXPECT_TRUE(record.lookupField("xattc").getUInt64(value));
  return value;
}

TEST(ZrFsXattrsTest, HashMatchesKnownValues) {
  // No bytes leave the start value, with both 16-bit halves at FFFF.
  EXPECT_EQ(xattrHash(nullptr, 0), 0xFFFFFFFFu);
  // In hex, as two 16-bit sums modulo FFFF: the low half is 61+62+63 = 126, and the high half adds
  // up the low sums after each byte, 61+C3+126 = 24A.
  EXPECT_EQ(hashOf(bytesOf("abc")), 0x024A0126u);
  // The byte counts as signed, -1: the low half is FFFF-1 = FFFE, the high half FFFF+FFFE = 1FFFD,
  // folded to FFFE. Read as 255 it would give 00FF in both halves.
  EXPECT_EQ(hashOf(Bytes{0xFF}), 0xFFFEFFFEu);
}

TEST(ZrFsXattrsTest, ChecksumSumsNameHashTimesDataHashOverUtf16LeNames) {
  const Bytes value = bytesOf("same bytes");
  ZrFsXattrs xattrs;
  xattrs.set(L"a", value);
  xattrs.set(L"\u00e9", value);      // one UTF-16 unit: E9 00
  xattrs.set(L"\U0001F600", value);  // a surrogate pair: 3D D8 00 DE

  // Held in 64 bits so that the products below are not cut to 32 bits, as a product of two
  // uint32_t would be.
  const uint64_t data = hashOf(value);
  const uint64_t keyA = hashOf(Bytes{0x61, 0x00});
  const uint64_t keyE = hashOf(Bytes{0xE9, 0x00});
  const uint64_t keyEmoji = hashOf(Bytes{0x3D, 0xD8, 0x00, 0xDE});
  EXPECT_NE(keyA * data, keyE * data);  // the name is part of each product
  EXPECT_FALSE(xattrs.isChecksumValid());
  EXPECT_EQ(xattrs.getChecksum(), keyA * data + keyE * data + keyEmoji * data);
  EXPECT_TRUE(xattrs.isChecksumValid());

  EXPECT_EQ(ZrFsXattrs().getChecksum(), 0u);
}

TEST(ZrFsXattrsTest, ChecksumLogsEachIncrementInHex) {
  zrtest::LogCapture capture(zrGetLogger(L"fs.stat.xattr"), ZR_LOG_DEBUG1);
  ZrFsXattrs xattrs;
  xattrs.set(L"n", bytesOf("abc"));
  xattrs.set(L"o", Bytes{0xFF});
  const uint64_t keyN = hashOf(Bytes{'n', 0}), keyO = hashOf(Bytes{'o', 0});
  const uint64_t incN = keyN * 0x024A0126u, incO = keyO * 0xFFFEFFFEu;
  xattrs.getChecksum();

  auto hex = [](uint64_t v) {
    // Room for the 16 digits of a 64-bit value and the terminator. The format pads no zeros, which
    // is why 0x024A0126 appears as 24a0126 below.
    wchar_t text[17];
    swprintf(text, 17, L"%llx", static_cast<unsigned long long>(v));
    return std::wstring(text);
  };
  const std::vector<std::wstring> expected = {
      L"xattr \"n\" has key hash " + hex(keyN) + L" and data hash 24a0126; increment hash is " + hex(incN) +
          L" and total hash " + hex(incN),
      L"xattr \"o\" has key hash " + hex(keyO) + L" and data hash fffefffe; increment hash is " + hex(incO) +
          L" and total hash " + hex(incN + incO),
  };
  EXPECT_EQ(capture.messages(), expected);
}

TEST(ZrFsXattrsTest, SetReplacesByNameAndRefusesEmptyValues) {
  zrtest::LogCapture capture(zrGetLogger(L"fs.stat.xattr"), ZR_LOG_ERROR);
  ZrFsXattrs xattrs;
  xattrs.set(L"k", bytesOf("first"));
  const uint64_t first = xattrs.getChecksum();
  xattrs.set(L"k", bytesOf("second"));
  EXPECT_FALSE(xattrs.isChecksumValid());
  ASSERT_EQ(xattrs.size(), 1u);
  EXPECT_EQ(*xattrs.find(L"k"), bytesOf("second"));
  EXPECT_NE(xattrs.getChecksum(), first);
  EXPECT_TRUE(capture.messages().empty());

  // A refused value changes nothing: "k" keeps its bytes, and the checksum computed just above
  // stays valid.
  xattrs.set(L"k", Bytes{});
  xattrs.set(L"new", nullptr, 0);
  EXPECT_TRUE(xattrs.isChecksumValid());
  EXPECT_EQ(*xattrs.find(L"k"), bytesOf("second"));
  EXPECT_EQ(xattrs.find(L"new"), nullptr);
  const std::vector<std::wstring> messages = capture.messages();
  // Stops the test here on a wrong count, since the lines below index both messages.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with(L"zrfsxattrs.cpp:"));
  EXPECT_TRUE(messages[0].ends_with(L" trying to set empty xattr at \"k\"")) << messages[0];
  EXPECT_TRUE(messages[1].ends_with(L" trying to set empty xattr at \"new\"")) << messages[1];
}

TEST(ZrFsXattrsTest, SavedRecordLoadsBackWithNamesBytesAndChecksum) {
  ZrFsXattrs xattrs;
  const std::wstring wide = L"caf\u00e9 \u65e5\u672c \U0001F600";
  xattrs.set(L"user.plain", bytesOf("v"));
  // A leading zero byte and bytes above 7F show that values travel by length, not as text.
  xattrs.set(wide, Bytes{0x00, 0x80, 0xFF, 0x7F});
  xattrs.set(L"B", Bytes(1000, 0xA5));  // more than one 360-byte hash block
  const uint64_t checksum = xattrs.getChecksum();
  // Rules out 0, the checksum of an empty set, so that the comparisons after the load mean
  // something.
  ASSERT_NE(checksum, 0u);

  ZrRecord record;
  saveInto(xattrs, record);
  ZrRecord parsed = repacked(record);
  EXPECT_EQ(storedChecksum(parsed), checksum);
  // Field names are the UTF-8 names (a character above U+FFFF as two 3-byte units).
  const ZrRecord sub = attributesOf(parsed);
  ASSERT_EQ(sub.usedFieldCount(), 3u);
  // U+1F600 is the pair D83D DE00; each half is encoded alone, as ED A0 BD and ED B8 80, where
  // standard UTF-8 would have F0 9F 98 80.
  const std::string utf8 = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xED\xA0\xBD\xED\xB8\x80";
  EXPECT_EQ(sub.lookupField(utf8.c_str()).getType(), ZrValue::kBinary);

  ZrFsXattrs loaded;
  // A load replaces the contents, so this entry must be gone afterwards.
  loaded.set(L"stale", bytesOf("dropped by the load"));
  loadFrom(loaded, parsed);
  EXPECT_EQ(loaded.getAttributes(), xattrs.getAttributes());
  EXPECT_TRUE(loaded.isChecksumValid());
  EXPECT_EQ(loaded.getChecksum(), checksum);
}

TEST(ZrFsXattrsTest, RemovalIsNeverSavedWithAStaleChecksum) {
  ZrFsXattrs xattrs;
  xattrs.set(L"keep", bytesOf("1"));
  xattrs.set(L"drop", bytesOf("2"));
  ZrRecord record;
  saveInto(xattrs, record);
  ASSERT_TRUE(xattrs.isChecksumValid());

  EXPECT_FALSE(xattrs.remove(L"absent"));
  EXPECT_TRUE(xattrs.isChecksumValid());
  EXPECT_TRUE(xattrs.remove(L"drop"));
  EXPECT_FALSE(xattrs.isChecksumValid());
  // Goes into the same record on purpose: it already has a field "drop", which the save must
  // clear.
  saveInto(xattrs, record);

  ZrFsXattrs onlyKeep;
  onlyKeep.set(L"keep", bytesOf("1"));
  ZrRecord parsed = repacked(record);
  EXPECT_EQ(storedChecksum(parsed), onlyKeep.getChecksum());
  // The removed attribute's field stays with the null value, and loads as absent.
  EXPECT_EQ(attributesOf(parsed).lookupField("drop").getType(), ZrValue::kNull);
  ZrFsXattrs loaded;
  loadFrom(loaded, parsed);
  EXPECT_EQ(loaded.getAttributes(), onlyKeep.getAttributes());
  EXPECT_EQ(loaded.find(L"drop"), nullptr);

  // Removing the last one writes a checksum of 0 over the existing field.
  EXPECT_TRUE(xattrs.remove(L"keep"));
  saveInto(xattrs, record);
  EXPECT_EQ(storedChecksum(record), 0u);
  EXPECT_EQ(attributesOf(record).lookupField("keep").getType(), ZrValue::kNull);
}

TEST(ZrFsXattrsTest, EmptySetWritesNoFields) {
  ZrFsXattrs xattrs;
  ZrRecord record;
  saveInto(xattrs, record);
  EXPECT_EQ(record.usedFieldCount(), 0u);
}

TEST(ZrFsXattrsTest, MissingChecksumIsRecomputedOnFirstUse) {
  ZrRecord record;
  ZrRecordField field = record.getField("xattr");
  field.makeRecord();
  ZrRecord sub(ZrRecord::kUnbound);
  field.bindRecord(sub);
  sub.getField("n").setValue(ZrValue("abc", 3), ZrRecordField::kKeepFlags);
  ZrRecord parsed = repacked(record);

  ZrFsXattrs loaded;
  loadFrom(loaded, parsed);
  EXPECT_FALSE(loaded.isChecksumValid());
  // The cast widens the first factor, so the multiplication runs in 64 bits.
  EXPECT_EQ(loaded.getChecksum(), uint64_t(hashOf(Bytes{'n', 0})) * 0x024A0126u);

  // A stored checksum is taken as it is, even one that does not match.
  parsed.getField("xattc").setUInt64(42);
  loadFrom(loaded, parsed);
  EXPECT_TRUE(loaded.isChecksumValid());
  EXPECT_EQ(loaded.getChecksum(), 42u);
}

TEST(ZrFsXattrsTest, MalformedFieldsLoadAsNoAttributesAndZeroChecksum) {
  struct Case {
    const char* what;
    std::function<void(ZrRecord&)> build;
  };
  auto withSub = [](const std::function<void(ZrRecord&)>& fill) {
    // Captures fill by value: the returned function is stored in the table and runs after the
    // argument of withSub is gone.
    return [fill](ZrRecord& record) {
      ZrRecordField field = record.getField("xattr");
      field.makeRecord();
      ZrRecord sub(ZrRecord::kUnbound);
      field.bindRecord(sub);
      // A valid attribute beside the bad one: a single bad field must empty the whole set. In name
      // order "a" comes before "good", "m" and "z" after it.
      sub.getField("good").setValue(ZrValue("x", 1), ZrRecordField::kKeepFlags);
      fill(sub);
    };
  };
  const std::vector<Case> cases = {
      {"xattr is a string", [](ZrRecord& r) { r.getField("xattr").setString(L"text", 0); }},
      {"xattr is binary", [](ZrRecord& r) { r.getField("xattr").setValue(ZrValue("ab", 2), 0); }},
      {"a string attribute", withSub([](ZrRecord& s) { s.getField("z").setString(L"text", 0); })},
      {"an integer attribute", withSub([](ZrRecord& s) { s.getField("a").setUInt64(7); })},
      {"a nested record", withSub([](ZrRecord& s) { s.getField("m").makeRecord(); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZrRecord record;
    c.build(record);
    record.getField("xattc").setString(L"not a number", 0);
    ZrRecord parsed = repacked(record);
    ZrFsXattrs loaded;
    // Shows that a load of malformed fields still clears what the set held.
    loaded.set(L"before", bytesOf("gone"));
    loadFrom(loaded, parsed);
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(loaded.isChecksumValid());
    EXPECT_EQ(loaded.getChecksum(), 0u);
  }
}

TEST(ZrFsXattrsTest, SaveMergesIntoAnExistingSubRecordInNameOrder) {
  ZrFsXattrs xattrs;
  xattrs.set(L"b", bytesOf("1"));
  xattrs.set(L"d", bytesOf("2"));
  ZrRecord record;
  saveInto(xattrs, record);

  xattrs.set(L"a", bytesOf("3"));
  xattrs.set(L"c", bytesOf("4"));
  // In UTF-16 order the surrogate pair of U+10000 (D800 DC00) comes before U+FF21.
  xattrs.set(L"\uFF21", bytesOf("5"));
  // Where wchar_t has 32 bits, a plain wstring comparison would put FF21 before 10000, so the
  // expected key order depends on comparing UTF-16 units.
  xattrs.set(L"\U00010000", bytesOf("6"));
  xattrs.set(L"d", bytesOf("changed"));
  xattrs.remove(L"b");
  std::vector<std::wstring> keys;
  for (const auto& entry : xattrs.getAttributes()) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"a", L"c", L"d", L"\U00010000", L"\uFF21"}));
  saveInto(xattrs, record);

  ZrRecord parsed = repacked(record);  // validation checks the field order
  const ZrRecord sub = attributesOf(parsed);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < sub.usedFieldCount(); ++i) names.push_back(sub.fieldAt(i).getName());
  // Six fields for five attributes, as the removed "b" stays. The byte order agrees with the key
  // order because ED sorts before EF; the four-byte form of U+10000, starting with F0, would sort
  // last.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "\xED\xA0\x80\xED\xB0\x80", "\xEF\xBC\xA1"}));
  ZrFsXattrs loaded;
  loadFrom(loaded, parsed);
  EXPECT_EQ(loaded.getAttributes(), xattrs.getAttributes());
  EXPECT_EQ(loaded.getChecksum(), xattrs.getChecksum());
}

}  // namespace
}  // namespace zrfsxattrs_test
