#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bdb/zrbdbkeycodec.h"
#include "bdb/zrdbt.h"
#include "buf/zrdatablock.h"
#include "record/zrcontigbuf.h"
#include "record/zrobjecttype.h"
#include "util/zrpath.h"

namespace zrdbt_keys_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const Dbt& dbt) {
  const auto* p = static_cast<const uint8_t*>(dbt.get_data());
  return Bytes(p, p + dbt.get_size());
}

// A Dbt over test bytes (borrowed, like a key Berkeley DB hands back).
Dbt keyOver(Bytes& bytes) { return Dbt(bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size())); }

// The message of the ZrContigBufException the call throws, or "" when it
// does not throw.
template <class F>
std::wstring contigBufError(F&& call) {
  try {
    call();
  } catch (const ZrContigBufException& e) {
    return e.message();
  }
  return L"";
}

TEST(ZrDbtKeyTest, PathKeysFollowTheTextRuleAndReadBack) {
  struct Case {
    const wchar_t* path;
    Bytes bytes;
  };
  const Case cases[] = {
      {L"", {0x00}},
      {L"/", {0x2F, 0x00}},
      {L"/a/b", {0x2F, 0x61, 0x2F, 0x62, 0x00}},
      // Two- and three-byte units.
      {L"/\u00e9\u20ac", {0x2F, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0x00}},
      // Above U+FFFF: the two surrogates, three bytes each, not one 4-byte sequence.
      {L"/\U0001F600", {0x2F, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    ZrDbt key;
    key.setPath(ZrPath(c.path));
    EXPECT_EQ(bytesOf(key), c.bytes);
    EXPECT_EQ(key.get_flags(), uint32_t(DB_DBT_APPMALLOC));
    EXPECT_EQ(ZrDbt::toPath(key).getPath(), std::wstring(c.path));

    ZrDbt parent;
    parent.setParentPath(ZrPath(c.path));
    EXPECT_EQ(bytesOf(parent), c.bytes);
    key.freeData();
    parent.freeData();
    EXPECT_EQ(key.get_data(), nullptr);
    EXPECT_EQ(key.get_size(), 0u);
  }
}

TEST(ZrDbtKeyTest, ChangeIdsAreEightBigEndianBytesThatSortNumerically) {
  struct Case {
    int64_t id;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {258, {0, 0, 0, 0, 0, 0, 0x01, 0x02}},
      {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
      {INT64_MAX, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    ZrDbt key;
    key.setChangeId(c.id);
    EXPECT_EQ(bytesOf(key), c.bytes) << c.id;
    EXPECT_EQ(ZrDbt::toChangeId(key), c.id);
    key.freeData();
  }
  // Byte-wise order of the keys is numeric order from 0 upward.
  const int64_t ids[] = {0, 1, 255, 256, 258, 65535, 1 << 24, int64_t(1) << 40, INT64_MAX};
  std::vector<std::string> keys;
  for (int64_t id : ids) keys.push_back(ZrBdbKeyCodec::encodeChangeId(id));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(ZrDbtKeyTest, UserIdObjectTypeKeysHoldTheReversedTypePath) {
  ZrDbt key;
  key.setUserIdObjectType(7, ZrObjectType(L"Ab.C"), ZrPath(L"/x"));
  EXPECT_EQ(bytesOf(key), (Bytes{0, 0, 0, 0, 0, 0, 0, 7, 0x43, 0x2E, 0x62, 0x41, 0x00, 0x2F, 0x78, 0x00}));
  uint32_t userId = 0;
  ZrObjectType type;
  ZrPath path;
  ZrDbt::toUserIdObjectType(key, userId, type, path);
  EXPECT_EQ(userId, 7u);
  EXPECT_EQ(type.getTypePath(), L"Ab.C");
  EXPECT_EQ(path.getPath(), L"/x");
  key.freeData();

  // The bucket -1 (outside the root) is stored as the unsigned 32-bit number.
  key.setUserIdObjectType(uint32_t(-1), ZrObjectType(L"ZrFileGroup.ZrDatastoreObject"), ZrPath(L"/zr/1/\u00e9"));
  ZrDbt::toUserIdObjectType(key, userId, type, path);
  EXPECT_EQ(bytesOf(key)[3], 0x00);
  EXPECT_EQ(bytesOf(key)[4], 0xFF);
  EXPECT_EQ(int32_t(userId), -1);
  EXPECT_EQ(type, ZrObjectType(L"ZrFileGroup.ZrDatastoreObject"));
  EXPECT_EQ(path.getPath(), L"/zr/1/\u00e9");
  key.freeData();
}

TEST(ZrDbtKeyTest, UserIdKeysGroupEachTypeBeforeItsSubtypes) {
  // Within one user id: the base type's records, then every subtype's (in
  // the order of their reversed names: "looPatouQ" before "puorGtcatnoC"),
  // each ordered by path; another user id comes after all of them.
  const std::string expected[] = {
      ZrBdbKeyCodec::encodeUserIdObjectType(3, ZrObjectType(L"ZrCollection.ZrDatastoreObject"), ZrPath(L"/a")),
      ZrBdbKeyCodec::encodeUserIdObjectType(3, ZrObjectType(L"ZrCollection.ZrDatastoreObject"), ZrPath(L"/b")),
      ZrBdbKeyCodec::encodeUserIdObjectType(3, ZrObjectType(L"ZrQuotaPool.ZrCollection.ZrDatastoreObject"),
                                            ZrPath(L"/a")),
      ZrBdbKeyCodec::encodeUserIdObjectType(3, ZrObjectType(L"ZrContactGroup.ZrCollection.ZrDatastoreObject"),
                                            ZrPath(L"/a")),
      ZrBdbKeyCodec::encodeUserIdObjectType(256, ZrObjectType(L"ZrCollection.ZrDatastoreObject"), ZrPath(L"/a")),
  };
  EXPECT_TRUE(std::is_sorted(std::begin(expected), std::end(expected)));
  // The records of a type and its subtypes share the base's prefix.
  const std::string prefix = expected[0].substr(0, 8 + std::string("tcejbOerotsataDrZ.noitcelloCrZ").size());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(expected[i].compare(0, prefix.size(), prefix), 0) << i;
}

TEST(ZrDbtKeyTest, PathKeysSortInUtf16Order) {
  // U+FF5E sorts after U+1F600 in code points, before it in UTF-16 units.
  const wchar_t* ordered[] = {L"", L"/", L"/a", L"/a/b", L"/ab", L"/\u00e9", L"/\U0001F600", L"/\uff5e"};
  std::vector<std::string> keys;
  for (const wchar_t* p : ordered) keys.push_back(ZrBdbKeyCodec::encodePath(ZrPath(p)));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(ZrDbtKeyTest, BooleanKeysAreOneByte) {
  for (bool value : {false, true}) {
    ZrDbt key;
    key.setBool(value);
    EXPECT_EQ(bytesOf(key), Bytes{uint8_t(value ? 1 : 0)});
    EXPECT_EQ(ZrDbt::toBool(key), value);
    key.freeData();
  }
  // Any byte other than 0 reads as true.
  Bytes two{2};
  EXPECT_TRUE(ZrDbt::toBool(keyOver(two)));
}

TEST(ZrDbtKeyTest, DataBlockIsBorrowedNotCopied) {
  ZrDataBlock block;
  const char bytes[] = "record bytes";
  block.assign(sizeof bytes, bytes);
  ZrDbt data;
  data.setDataBlock(block);
  EXPECT_EQ(data.get_data(), block.begin());
  EXPECT_EQ(data.get_size(), sizeof bytes);
  EXPECT_EQ(data.get_flags(), 0u);
  data.freeData();  // forgets the borrowed bytes; the block still owns them
  EXPECT_EQ(data.get_data(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.begin())), "record bytes");
}

TEST(ZrDbtKeyTest, SettingAgainReleasesTheOldKey) {
  // Run under the leak checker: the first key's memory must not be lost.
  ZrDbt key;
  key.setPath(ZrPath(L"/first"));
  key.setChangeId(5);
  EXPECT_EQ(bytesOf(key), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
  key.freeData();
}

TEST(ZrDbtKeyTest, DamagedKeysAreRefusedWithinTheirBytes) {
  // Each damaged key is copied into memory of exactly its length, so a read
  // past the end shows up under the address sanitizer.
  struct Case {
    const char* what;
    Bytes bytes;
    int kind;  // 0 path, 1 change id, 2 user id/type, 3 bool
    const wchar_t* error;
  };
  const wchar_t* past = L"offset is past the end of buffer";
  const wchar_t* passed = L"offset is passed the end of buffer";
  const Case cases[] = {
      {"empty path", {}, 0, passed},
      {"unterminated path", {0x2F, 0x61}, 0, passed},
      {"short change id", {0, 0, 0, 0, 0, 0, 1}, 1, past},
      {"empty change id", {}, 1, past},
      {"user id of 7 bytes", {0, 0, 0, 0, 0, 0, 7}, 2, past},
      {"user id without type", {0, 0, 0, 0, 0, 0, 0, 7}, 2, passed},
      {"unterminated type", {0, 0, 0, 0, 0, 0, 0, 7, 0x43}, 2, passed},
      {"type without path", {0, 0, 0, 0, 0, 0, 0, 7, 0x43, 0x00}, 2, passed},
      {"unterminated path", {0, 0, 0, 0, 0, 0, 0, 7, 0x43, 0x00, 0x2F}, 2, passed},
      {"empty bool", {}, 3, past},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* exact = static_cast<uint8_t*>(std::malloc(c.bytes.size() + (c.bytes.empty() ? 1 : 0)));
    std::copy(c.bytes.begin(), c.bytes.end(), exact);
    Dbt key(c.bytes.empty() ? nullptr : exact, uint32_t(c.bytes.size()));
    uint32_t userId = 99;
    ZrObjectType type(L"Kept");
    ZrPath path(L"/kept");
    const std::wstring error = contigBufError([&] {
      switch (c.kind) {
        case 0:
          (void)ZrDbt::toPath(key);
          break;
        case 1:
          (void)ZrDbt::toChangeId(key);
          break;
        case 2:
          ZrDbt::toUserIdObjectType(key, userId, type, path);
          break;
        default:
          (void)ZrDbt::toBool(key);
          break;
      }
    });
    std::free(exact);
    EXPECT_EQ(error, c.error);
    if (!error.empty()) ++refused;
    // A refused key leaves the outputs as they were.
    EXPECT_EQ(userId, 99u);
    EXPECT_EQ(type.getTypePath(), L"Kept");
    EXPECT_EQ(path.getPath(), L"/kept");
  }
  EXPECT_EQ(refused, int(std::size(cases)));

  // Bytes after the last part are ignored; what was read is kept.
  Bytes trailing{0x2F, 0x78, 0x00, 0xFF, 0xFF};
  EXPECT_EQ(ZrDbt::toPath(keyOver(trailing)).getPath(), L"/x");
}

}  // namespace
}  // namespace zrdbt_keys_test
