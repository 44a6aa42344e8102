// The short paths of validation and packing for the usual block shapes
// (value blocks without slots, 16-byte fields, 11-byte records) must give
// exactly what the generic code gives. Random records, some with blocks
// re-encoded in unusual but valid shapes, and those records damaged at
// random, go through both: validation must accept or refuse them alike (with
// the same exception), and packing must write the same bytes or fail alike.
// The field readers and the record merge have short paths of their own: the
// readers must tell the same of a record in both shapes, and a merge must
// give the same bytes or exception whether its fields take the short way or
// not.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../src/record/zrrecordinternal.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrfieldindex.h"
#include "record/zrmergeinfo.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrrecordlayout.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace zrrecordfastpath_test {
namespace {

using Bytes = std::vector<uint8_t>;

std::shared_ptr<ZrContigBuf> bufferOf(const Bytes& bytes) {
  auto b = std::make_shared<ZrContigBuf>();
  b->appendBytes(bytes.data(), uint32_t(bytes.size()));
  return b;
}

Bytes bytesOf(const ZrContigBuf& b) { return Bytes(b.data(), b.data() + b.size()); }

uint32_t getU32(const Bytes& b, uint32_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void putU32(Bytes& b, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// What a call ended in: "ok" and its result, or the exception.
template <typename F>
std::string outcomeOf(F&& f) {
  try {
    return "ok " + f();
  } catch (const ZrException& e) {
    return std::string("exception ") + std::string(e.typeName().begin(), e.typeName().end()) + ": " +
           std::string(e.message().begin(), e.message().end());
  } catch (const std::exception& e) {
    return std::string("std exception: ") + e.what();
  }
}

// ------------------------------------------------------------ random records

class RecordMaker {
 public:
  explicit RecordMaker(uint32_t seed) : m_rng(seed) {}

  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(m_rng); }
  std::mt19937& rng() { return m_rng; }

  void fill(ZrRecord& r, int depth) {
    if (pick(4)) r.setObjectTypePath(pick(2) ? L"ZrFile.ZrDatastoreObject" : L"ZrAttributes", false);
    // Now and then enough fields for a TOC whose size takes three bytes.
    const uint32_t fields = pick(12) == 0 ? 60 + pick(20) : pick(10);
    for (uint32_t i = 0; i < fields; ++i) {
      static const char* const kNames[] = {
          "a", "ab", "name", "size", "parentId", "parentIdentity", "\xC3\xA9t\xC3\xA9"};
      const std::string name = pick(3) ? kNames[pick(std::size(kNames))] : "f" + std::to_string(pick(100));
      ZrRecordField f = r.getField(name.c_str());
      const uint8_t flags = pick(8) == 0 ? ZrRecordField::kNotPersisted : pick(6) == 0 ? ZrRecordField::kLocal : 0;
      switch (pick(10)) {
        case 0:
          f.setUInt32(pick(2) ? m_rng() : pick(300), flags);
          break;
        case 1:
          f.setInt64(-int64_t(m_rng()), flags);
          break;
        case 2:
          f.setBool(pick(2), flags);
          break;
        case 3:
          f.setString(std::wstring(pick(4) ? pick(30) : 300, L'x'), flags);
          break;  // 300: a 3-byte size
        case 4:
          f.setPath(ZrPath(L"/a/b"), flags);
          break;
        case 5: {
          Bytes bytes(pick(40));
          for (uint8_t& b : bytes) b = uint8_t(m_rng());
          f.setValue(ZrValue(bytes.data(), uint32_t(bytes.size())), flags);
          break;
        }
        case 6:
          f.setValue(ZrValue(), flags);
          break;
        case 7:
        case 8: {
          if (depth >= 3) break;
          ZrRecord sub;
          fill(sub, depth + 1);
          f.setRecord(sub, pick(4) == 0 ? ZrRecordField::kBinaryRecord : flags);
          break;
        }
        default:
          break;  // no value: validation refuses the record
      }
      if (pick(3) == 0) f.setRevision({pick(3), pick(300), pick(3), pick(3)});
    }
  }

 private:
  std::mt19937 m_rng;
};

// ---------------------------------------------------- blocks of packed bytes

struct Block {
  uint32_t at, end, slots, slotCount;
  uint8_t type;
};

// The blocks of a packed record, one after the other from the header on
// (empty when they do not decode so).
std::vector<Block> blocksOf(const Bytes& b) {
  auto varint = [&](uint32_t& pos, uint64_t& v) {
    if (pos >= b.size()) return false;
    const uint32_t w = zr_layout::varintWidth(b[pos]);
    if (pos + w > b.size()) return false;
    v = w == 1 ? b[pos] : 0;
    for (uint32_t i = 1; i < w; ++i) v = v << 8 | b[pos + i];
    pos += w;
    return true;
  };
  std::vector<Block> blocks;
  uint32_t pos = zr_layout::kHeaderSize;
  while (pos < b.size()) {
    Block k;
    k.at = pos;
    uint64_t size, slots;
    if (!varint(pos, size) || size < zr_layout::kMinBlockContent || pos + size > b.size()) return {};
    k.end = uint32_t(pos + size);
    k.type = b[pos++];
    if (!varint(pos, slots) || pos + zr_layout::kSlotSize * slots > k.end) return {};
    k.slots = pos;
    k.slotCount = uint32_t(slots);
    blocks.push_back(k);
    pos = k.end;
  }
  return blocks;
}

void putVarint(Bytes& out, uint64_t v, bool longForm) {
  if (v < zr_layout::kVarintOneByteLimit && !longForm) {
    out.push_back(uint8_t(v));
  } else {
    out.insert(out.end(), {zr_layout::kVarint16Marker, uint8_t(v >> 8), uint8_t(v)});
  }
}

// The packed record with some blocks written in other valid shapes: sizes
// and slot counts in their 3-byte form, records and fields with a spare
// empty slot. Every offset is moved to match.
Bytes reshaped(const Bytes& packed, RecordMaker& maker) {
  const std::vector<Block> blocks = blocksOf(packed);
  struct Shape {
    bool longSize = false, longCount = false, extraSlot = false;
  };
  std::vector<Shape> shapes(blocks.size());
  std::map<uint32_t, uint32_t> moved;
  uint32_t at = zr_layout::kHeaderSize;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& k = blocks[i];
    Shape& s = shapes[i];
    s.longSize = maker.pick(4) == 0;
    s.longCount = maker.pick(6) == 0;
    s.extraSlot = (k.type == ZrRecord::kRecordBlock || k.type == ZrRecord::kFieldBlock) && maker.pick(5) == 0;
    const uint32_t content = (k.end - k.slots) + 1 + (s.longCount ? 3 : 1) + (s.extraSlot ? zr_layout::kSlotSize : 0);
    moved[k.at] = at;
    at += (s.longSize || content >= zr_layout::kVarintOneByteLimit ? 3 : 1) + content;
  }
  Bytes out(packed.begin(), packed.begin() + zr_layout::kHeaderSize);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& k = blocks[i];
    const Shape& s = shapes[i];
    const uint32_t slotsEnd = k.slots + zr_layout::kSlotSize * k.slotCount;
    const uint32_t count = k.slotCount + (s.extraSlot ? 1 : 0);
    const uint32_t content = (k.end - slotsEnd) + 1 + (s.longCount ? 3 : 1) + zr_layout::kSlotSize * count;
    putVarint(out, content, s.longSize);
    out.push_back(k.type);
    putVarint(out, count, s.longCount);
    for (uint32_t slot = k.slots; slot < slotsEnd; slot += zr_layout::kSlotSize) {
      const uint32_t child = getU32(packed, slot);
      out.insert(out.end(), zr_layout::kSlotSize, 0);
      putU32(out, uint32_t(out.size()) - zr_layout::kSlotSize, child ? moved.at(child) : 0);
    }
    if (s.extraSlot) out.insert(out.end(), zr_layout::kSlotSize, 0);
    out.insert(out.end(), packed.begin() + slotsEnd, packed.begin() + k.end);
  }
  putU32(out, zr_layout::kTotalLengthAt, uint32_t(out.size()));
  putU32(out, zr_layout::kRootAt, moved.at(getU32(packed, zr_layout::kRootAt)));
  return out;
}

// Damages one to three places: slots pointed elsewhere, block heads
// changed, any byte changed.
void damage(Bytes& b, RecordMaker& maker) {
  const std::vector<Block> blocks = blocksOf(b);
  if (blocks.empty()) return;
  static const uint8_t kHeadBytes[] = {0, 1, 2, 3, 4, 10, 15, 16, 17, 21, 23, 250, 252, 253, 254, 255};
  for (uint32_t n = 1 + maker.pick(3); n > 0; --n) {
    const Block& k = blocks[maker.pick(uint32_t(blocks.size()))];
    switch (maker.pick(5)) {
      case 0:
      case 1: {
        if (k.slotCount == 0) break;
        const uint32_t slot = k.slots + zr_layout::kSlotSize * maker.pick(k.slotCount);
        const uint32_t choice = maker.pick(4);
        const uint32_t to = choice == 0   ? 0
                            : choice == 1 ? blocks[maker.pick(uint32_t(blocks.size()))].at
                            : choice == 2 ? maker.pick(uint32_t(b.size()) + 8)
                                          : getU32(b, slot) + 1;
        putU32(b, slot, to);
        break;
      }
      case 2:
      case 3: {
        const uint32_t at = k.at + maker.pick(std::min<uint32_t>(3, k.end - k.at));
        b[at] = maker.pick(2) ? kHeadBytes[maker.pick(std::size(kHeadBytes))] : uint8_t(maker.rng()());
        break;
      }
      default:
        b[maker.pick(uint32_t(b.size()))] = uint8_t(maker.rng()());
        break;
    }
  }
}

// ---------------------------------------------------------------- comparing

std::string validated(const Bytes& b, bool fast) {
  const auto buf = bufferOf(b);
  return outcomeOf([&] {
    const uint32_t root = buf->readU32At(zr_layout::kRootAt);
    if (fast) {
      ZrRecord::validateBlock(*buf, root, 1);
    } else {
      zrValidateBlockGeneric(*buf, root, 1);
    }
    return std::string();
  });
}

std::string copied(const ZrContigBuf& src, uint32_t root, bool fast) {
  return outcomeOf([&] {
    ZrContigBuf dst;
    const uint32_t at = fast ? ZrRecord::copyTree(src, root, dst) : zrCopyTreeGeneric(src, root, dst);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = std::to_string(at) + ":";
    for (uint32_t i = 0; i < dst.size(); ++i) {
      out += kHex[dst.data()[i] >> 4];
      out += kHex[dst.data()[i] & 15];
    }
    return out;
  });
}

// The bytes' tree packed after their header, with the header's total length
// and root set; the empty bytes when packing fails.
Bytes packedTree(const Bytes& bytes) {
  const auto src = bufferOf(bytes);
  ZrContigBuf dst;
  dst.appendBytes(bytes.data(), zr_layout::kHeaderSize);
  try {
    const uint32_t root = ZrRecord::copyTree(*src, getU32(bytes, zr_layout::kRootAt), dst);
    Bytes out = bytesOf(dst);
    putU32(out, zr_layout::kTotalLengthAt, uint32_t(out.size()));
    putU32(out, zr_layout::kRootAt, root);
    return out;
  } catch (const ZrException&) {
    return {};
  }
}

struct Tally {
  uint32_t taken = 0, refused = 0;
};

// Validation and packing of the bytes agree, short paths or not. For bytes
// that validate, packing must keep them valid and be final: the packed tree
// validates and packs to itself.
void expectPathsAgree(const Bytes& bytes, Tally& tally) {
  const std::string fast = validated(bytes, true);
  ASSERT_EQ(fast, validated(bytes, false));
  const auto buf = bufferOf(bytes);
  const uint32_t root = getU32(bytes, zr_layout::kRootAt);
  ASSERT_EQ(copied(*buf, root, true), copied(*buf, root, false));
  if (fast != "ok ") {
    ++tally.refused;
    return;
  }
  ++tally.taken;
  const Bytes packed = packedTree(bytes);
  ASSERT_FALSE(packed.empty());
  EXPECT_EQ(validated(packed, true), "ok ");
  EXPECT_EQ(packedTree(packed), packed);
}

TEST(ZrRecordFastPathTest, ShortPathsOfValidationAndPackingAgreeWithTheGenericCode) {
  Tally intact, damaged;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RecordMaker maker(seed);
    ZrRecord r;
    maker.fill(r, 0);
    // The record as built: its buffer holds the blocks left behind by
    // changes and has no header.
    ASSERT_EQ(copied(*r.buffer(), r.root(), true), copied(*r.buffer(), r.root(), false));
    r.pack();
    const Bytes packed = bytesOf(*r.buffer());
    const Bytes variants[] = {packed, reshaped(packed, maker)};
    for (const Bytes& v : variants) {
      expectPathsAgree(v, intact);
      for (int i = 0; i < 10; ++i) {
        Bytes d = v;
        damage(d, maker);
        expectPathsAgree(d, damaged);
      }
    }
  }
  // Records with a field left without a value are refused as they are, the
  // rest taken. Damage is mostly refused, yet some damaged records are
  // taken, and checked as above.
  EXPECT_GT(intact.taken, 300u);
  EXPECT_GT(intact.refused, 100u);
  EXPECT_GT(damaged.refused, 3000u);
  EXPECT_GT(damaged.taken, 500u);
}

// What the field readers tell of a record and its nested records, in order.
// A record the maker fills, packed, as its bytes.
Bytes packedRecord(RecordMaker& maker) {
  ZrRecord r;
  maker.fill(r, 0);
  r.pack();
  return bytesOf(*r.buffer());
}

std::string readOut(const ZrRecord& record) {
  std::string out = "{" + std::to_string(record.usedFieldCount());
  for (uint32_t i = 0; i < record.usedFieldCount(); ++i) {
    const ZrRecordField f = record.fieldAt(i);
    if (!f.isValid()) {
      out += " -";
      continue;
    }
    const ZrFieldRevision r = f.getRevision();
    out += std::string(" ") + f.getName() + ":" + std::to_string(f.getType()) + "/" + std::to_string(f.getFlags()) +
           "/" + std::to_string(r.masterVolume) + "." + std::to_string(r.masterNumber) + "." +
           std::to_string(r.currentVolume) + "." + std::to_string(r.currentNumber);
    ZrRecord sub(ZrRecord::kUnbound);
    if (f.getType() == ZrValue::kRecord && f.bindRecord(sub)) out += readOut(sub);
  }
  return out + "}";
}

// A merge of the record into an empty one, the decisions logged or not:
// the merged record packed, or the exception.
std::string mergedInto(const ZrRecord& from, int32_t type, bool logged) {
  zrtest::LogCapture capture(zrGetLogger(L"framework.record.conflicts"), logged ? ZR_LOG_DEBUG3 : ZR_LOG_DEBUG1);
  return outcomeOf([&] {
    ZrRecord to;
    ZrMergeInfo info;
    info.type = type;
    info.volumeId = 300;
    ZrRecord::mergeRecords(from, to, info);
    to.pack();
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (uint32_t i = 0; i < to.buffer()->size(); ++i) {
      out += kHex[to.buffer()->data()[i] >> 4];
      out += kHex[to.buffer()->data()[i] & 15];
    }
    return out;
  });
}

TEST(ZrRecordFastPathTest, FieldReadersAndMergesAgreeInEveryShape) {
  uint32_t merged = 0, refused = 0;
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RecordMaker maker(seed);
    const Bytes packed = packedRecord(maker);
    if (validated(packed, true) != "ok ") continue;
    ZrRecord usual(ZrRecord::kUnbound);
    ZrRecord other(ZrRecord::kUnbound);
    usual.parse(true, bufferOf(packed));
    other.parse(true, bufferOf(reshaped(packed, maker)));
    ASSERT_EQ(readOut(usual), readOut(other));
    // A merge copies value blocks as they are encoded: each shape merges
    // alike whether its fields take the short way (quiet) or not (logged).
    for (const int32_t type : {ZrMergeInfo::kLocalSave, ZrMergeInfo::kSyncUpload, ZrMergeInfo::kSyncDownload}) {
      const std::string quiet = mergedInto(usual, type, false);
      EXPECT_EQ(quiet, mergedInto(usual, type, true));
      EXPECT_EQ(mergedInto(other, type, false), mergedInto(other, type, true));
      ++(quiet.rfind("ok ", 0) == 0 ? merged : refused);
    }
  }
  // Local saves refuse records with clean fields; the syncs take them.
  EXPECT_GT(merged, 150u);
  EXPECT_GT(refused, 20u);
}

// Every typed read of each field of a record and of its nested records,
// with its result or exception: through the field's getters, or through the
// value the field gives (the general path).
std::string typedReads(const ZrRecord& record, bool throughValue, int depth = 0) {
  std::string out = "{";
  const uint32_t count = record.usedFieldCount();
  for (uint32_t i = 0; i < count; ++i) {
    const ZrRecordField f = record.fieldAt(i);
    if (!f.isValid()) {
      out += " -";
      continue;
    }
    auto read = [&](auto fieldRead, auto valueRead) {
      out += " " + outcomeOf([&] {
               if (!throughValue) return fieldRead();
               // A field holding a record gives an empty value, whose
               // readers answer as the getters must.
               ZrValue v;
               f.getValue(v);
               return valueRead(v);
             });
    };
    auto integer = [&](auto sample, uint8_t type, bool (ZrRecordField::*get)(decltype(sample)&) const) {
      using T = decltype(sample);
      read(
          [&] {
            T x = T(1);
            const bool ok = (f.*get)(x);
            return std::to_string(ok) + "=" + std::to_string(x);
          },
          [&](const ZrValue& v) {
            uint64_t x = 1;
            const bool ok = v.getInteger(x, type);
            return std::to_string(ok) + "=" + std::to_string(ok ? T(x) : T(0));
          });
    };
    integer(uint8_t(), ZrValue::kUnsignedBlock, &ZrRecordField::getUInt8);
    integer(uint16_t(), ZrValue::kUnsignedBlock, &ZrRecordField::getUInt16);
    integer(uint32_t(), ZrValue::kUnsignedBlock, &ZrRecordField::getUInt32);
    integer(uint64_t(), ZrValue::kUnsignedBlock, &ZrRecordField::getUInt64);
    integer(int16_t(), ZrValue::kSignedBlock, &ZrRecordField::getInt16);
    integer(int32_t(), ZrValue::kSignedBlock, &ZrRecordField::getInt32);
    integer(int64_t(), ZrValue::kSignedBlock, &ZrRecordField::getInt64);
    auto text = [](bool ok, const std::wstring& t) { return std::to_string(ok) + "=" + zr::toNarrow(t); };
    read(
        [&] {
          bool x = true;
          const bool ok = f.getBool(x);
          return std::to_string(ok) + "=" + std::to_string(x);
        },
        [&](const ZrValue& v) {
          bool x = true;
          const bool ok = v.getBool(x);
          return std::to_string(ok) + "=" + std::to_string(x);
        });
    read(
        [&] {
          std::string x = "stale";
          const bool ok = f.getUtf8(x);
          return std::to_string(ok) + "=" + x;
        },
        [&](const ZrValue& v) {
          std::string x = "stale";
          const bool ok = v.getUtf8(x);
          return std::to_string(ok) + "=" + x;
        });
    read(
        [&] {
          std::wstring x = L"stale";
          const bool ok = f.getString(x);
          return text(ok, x);
        },
        [&](const ZrValue& v) {
          std::wstring x = L"stale";
          const bool ok = v.getString(x);
          return text(ok, x);
        });
    read(
        [&] {
          ZrPath x(L"/stale");
          const bool ok = f.getPath(x);
          return text(ok, x.getPath());
        },
        [&](const ZrValue& v) {
          ZrPath x(L"/stale");
          const bool ok = v.getPath(x);
          return text(ok, x.getPath());
        });
    ZrRecord sub(ZrRecord::kUnbound);
    out += " " + outcomeOf([&] {
             return depth < 4 && f.getType() == ZrValue::kRecord && f.bindRecord(sub)
                        ? typedReads(sub, throughValue, depth + 1)
                        : std::string("leaf");
           });
  }
  return out + "}";
}

// Stored values of every kind and width, in the packed record and with its
// blocks in their long forms, read back through the field's getters and
// through the values the fields give: each reads as it was written. Texts
// run from empty to past the one-byte block size (whose blocks take the
// long form in any record).
TEST(ZrRecordFastPathTest, EveryKindReadsBackThroughBothPaths) {
  const uint64_t unsignedCases[] = {0, 1, 255, 256, 65535, 65536, 0xFFFFFFFFu, 0x100000000u, UINT64_MAX};
  const int64_t signedCases[] = {0, 1, 255, 65536, -1, INT64_MIN, INT64_MAX};
  const size_t textLengths[] = {0, 1, 7, 8, 9, 249, 250, 251, 300};
  ZrRecord r;
  r.setObjectTypePath(L"ZrAttributes", false);
  auto name = [](const char* kind, size_t i) { return std::string(kind) + std::to_string(i); };
  for (size_t i = 0; i < std::size(unsignedCases); ++i) r.getField(name("u", i).c_str()).setUInt64(unsignedCases[i]);
  for (size_t i = 0; i < std::size(signedCases); ++i) r.getField(name("s", i).c_str()).setInt64(signedCases[i], 0);
  for (size_t i = 0; i < std::size(textLengths); ++i) {
    r.getField(name("t", i).c_str()).setUtf8(std::string(textLengths[i], char('a' + i)));
    r.getField(name("p", i).c_str()).setPath(ZrPath(L"/" + std::wstring(textLengths[i], L'b')), 0);
  }
  r.getField("b0").setBool(false, 0);
  r.getField("b1").setBool(true, 0);
  r.getField("n").setValue(ZrValue(), 0);
  ZrRecord sub;
  sub.getField("inner").setInt64(-5, 0);
  r.getField("r").setRecord(sub, 0);
  r.pack();
  const Bytes packed = bytesOf(*r.buffer());
  RecordMaker maker(7);
  for (const Bytes& bytes : {packed, reshaped(packed, maker)}) {
    ZrRecord read(ZrRecord::kUnbound);
    read.parse(true, bufferOf(bytes));
    auto value = [&](const std::string& n) {
      ZrValue v;
      EXPECT_TRUE(read.lookupField(n.c_str()).getValue(v)) << n;
      return v;
    };
    for (size_t i = 0; i < std::size(unsignedCases); ++i) {
      uint64_t viaField = 1, viaValue = 1;
      EXPECT_TRUE(read.lookupField(name("u", i).c_str()).getUInt64(viaField));
      EXPECT_TRUE(value(name("u", i)).getInteger(viaValue, ZrValue::kUnsignedBlock));
      EXPECT_EQ(viaField, unsignedCases[i]);
      EXPECT_EQ(viaValue, unsignedCases[i]);
      int64_t wrongKind = 1;
      EXPECT_FALSE(read.lookupField(name("u", i).c_str()).getInt64(wrongKind));
      EXPECT_EQ(wrongKind, 0);
    }
    for (size_t i = 0; i < std::size(signedCases); ++i) {
      int64_t viaField = 1;
      uint64_t viaValue = 1;
      EXPECT_TRUE(read.lookupField(name("s", i).c_str()).getInt64(viaField));
      EXPECT_TRUE(value(name("s", i)).getInteger(viaValue, ZrValue::kSignedBlock));
      EXPECT_EQ(viaField, signedCases[i]);
      EXPECT_EQ(int64_t(viaValue), signedCases[i]);
    }
    for (size_t i = 0; i < std::size(textLengths); ++i) {
      const std::string text(textLengths[i], char('a' + i));
      std::string viaField, viaValue;
      std::wstring wide;
      EXPECT_TRUE(read.lookupField(name("t", i).c_str()).getUtf8(viaField));
      EXPECT_TRUE(value(name("t", i)).getUtf8(viaValue));
      EXPECT_TRUE(read.lookupField(name("t", i).c_str()).getString(wide));
      EXPECT_EQ(viaField, text);
      EXPECT_EQ(viaValue, text);
      EXPECT_EQ(wide, std::wstring(text.begin(), text.end()));
      const ZrPath path(L"/" + std::wstring(textLengths[i], L'b'));
      ZrPath pathViaField, pathViaValue;
      EXPECT_TRUE(read.lookupField(name("p", i).c_str()).getPath(pathViaField));
      EXPECT_TRUE(value(name("p", i)).getPath(pathViaValue));
      EXPECT_EQ(pathViaField.getPath(), path.getPath());
      EXPECT_EQ(pathViaValue.getPath(), path.getPath());
      // A text is no path and a path no text.
      EXPECT_FALSE(read.lookupField(name("t", i).c_str()).getPath(pathViaField));
      EXPECT_FALSE(read.lookupField(name("p", i).c_str()).getUtf8(viaField));
      EXPECT_TRUE(viaField.empty());
    }
    bool flag = true;
    EXPECT_TRUE(read.lookupField("b0").getBool(flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(read.lookupField("b1").getBool(flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(value("b1").getBool(flag));
    EXPECT_TRUE(flag);
    // The null value and the sub-record answer no typed read.
    for (const char* n : {"n", "r"}) {
      uint64_t number = 1;
      std::string text = "x";
      EXPECT_FALSE(read.lookupField(n).getUInt64(number));
      EXPECT_EQ(number, 0u);
      EXPECT_FALSE(read.lookupField(n).getUtf8(text));
      EXPECT_TRUE(text.empty());
      EXPECT_FALSE(read.lookupField(n).getBool(flag));
      EXPECT_FALSE(flag);
    }
  }
}

// The field's typed getters read the data block in place, without taking
// a value first: on records of every shape, and on damaged bytes read
// without validation, they must tell exactly what the value's readers tell,
// the exception included.
TEST(ZrRecordFastPathTest, TypedGettersReadWhatTheValueReadersRead) {
  Tally intact, damaged;
  auto expectSame = [](const Bytes& bytes, bool validate, Tally& tally) {
    ZrRecord r(ZrRecord::kUnbound);
    const std::string parsed = outcomeOf([&] {
      r.parse(validate, bufferOf(bytes));
      return std::string();
    });
    if (parsed != "ok ") {
      ++tally.refused;
      return;
    }
    const std::string fast = outcomeOf([&] { return typedReads(r, false); });
    ASSERT_EQ(fast, outcomeOf([&] { return typedReads(r, true); }));
    ++(fast.find("exception") == std::string::npos ? tally.taken : tally.refused);
  };
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RecordMaker maker(seed);
    const Bytes packed = packedRecord(maker);
    const Bytes variants[] = {packed, reshaped(packed, maker)};
    for (const Bytes& v : variants) {
      expectSame(v, false, intact);
      for (int i = 0; i < 10; ++i) {
        Bytes d = v;
        damage(d, maker);
        expectSame(d, false, damaged);
      }
    }
  }
  // Intact records read without an exception; damaged ones mostly read too
  // (values that are merely wrong), some reads meet bytes past the end.
  EXPECT_EQ(intact.refused, 0u);
  EXPECT_GT(intact.taken, 390u);
  EXPECT_GT(damaged.refused, 50u);
  EXPECT_GT(damaged.taken, 1000u);
}

// Where a look-up by each name lands (the field's offset, 0 for none, or
// the exception), through the record or through an index of it.
std::string lookedUp(const ZrRecord& record, const std::vector<std::string>& names, bool indexed) {
  const ZrFieldIndex index(record);
  std::string out;
  for (const std::string& name : names) {
    out += " " + outcomeOf([&] {
             const ZrRecordField f = indexed ? index.lookupField(name.c_str()) : record.lookupField(name.c_str());
             return std::to_string(f.isValid() ? f.offset() : 0);
           });
  }
  return out;
}

// An index of the names finds what the record's own look-up finds, for
// names present, absent, prefixes and extensions of present ones, on
// records of every shape and on damaged bytes read without validation.
TEST(ZrRecordFastPathTest, FieldIndexFindsWhatTheLookUpFinds) {
  const std::vector<std::string> names = {"",
                                          "a",
                                          "ab",
                                          "abc",
                                          "name",
                                          "nam",
                                          "names",
                                          "size",
                                          "parentId",
                                          "parentIdentity",
                                          "parentIdent",
                                          "\xC3\xA9t\xC3\xA9",
                                          "f1",
                                          "f10",
                                          "f99",
                                          "zz",
                                          "\x7F",
                                          "\xFF"};
  uint32_t found = 0, refused = 0;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RecordMaker maker(seed);
    const Bytes packed = packedRecord(maker);
    std::vector<Bytes> variants = {packed, reshaped(packed, maker)};
    for (int i = 0; i < 10; ++i) {
      Bytes d = packed;
      damage(d, maker);
      variants.push_back(d);
    }
    for (const Bytes& v : variants) {
      ZrRecord parsed(ZrRecord::kUnbound);
      try {
        parsed.parse(false, bufferOf(v));
      } catch (const ZrException&) {
        continue;
      }
      const std::string direct = lookedUp(parsed, names, false);
      ASSERT_EQ(lookedUp(parsed, names, true), direct);
      ++(direct.find("exception") == std::string::npos ? found : refused);
    }
  }
  EXPECT_GT(found, 1000u);
  EXPECT_GT(refused, 20u);

  // A record that gains a field after the index was built is looked up
  // afresh.
  ZrRecord record;
  record.getField("b").setUInt32(1, 0);
  const ZrFieldIndex index(record);
  EXPECT_TRUE(index.lookupField("b").isValid());
  EXPECT_FALSE(index.lookupField("a").isValid());
  record.getField("a").setUInt32(2, 0);
  EXPECT_EQ(index.lookupField("a").offset(), record.lookupField("a").offset());
  EXPECT_EQ(index.lookupField("b").offset(), record.lookupField("b").offset());
}

// The by-name setters write a scalar straight into the record: the bytes
// must be those setValue of the value built from it writes, whether the
// field is missing, dirty, or clean (with a revision) holding the same value
// or another, and whatever the flags.
TEST(ZrRecordFastPathTest, ByNameSettersWriteWhatSetValueOfTheBuiltValueWrites) {
  using Set = std::function<void(ZrRecord&, const char*, uint8_t)>;
  struct Setter {
    const char* label;
    Set direct;    // the by-name setter
    Set viaValue;  // setValue of the value built first
    Set other;     // another value of the same kind
  };
  const auto viaValue = [](ZrValue value) {
    return [value](ZrRecord& r, const char* name, uint8_t flags) { r.getField(name).setValue(value, flags); };
  };
  const std::wstring text = L"last \u00e9 key \U0001F600";
  const std::wstring withNul(L"cut\0here", 8);
  // Records stored as binary: the value is the packed tree, short enough for
  // a one-byte block size or not.
  ZrRecord small;
  ZrRecordAccess::setInt32(small, "c", 3, 0);
  ZrRecord large;
  large.setObjectTypePath(L"ZrFile.ZrDatastoreObject", false);
  ZrRecordAccess::setString(large, "name", std::wstring(300, L'n'), 0);
  large.getField("sub").setRecord(small, 0);
  const auto packedTree = [](const ZrRecord& record) {
    ZrContigBuf tree;
    ZrRecord::copyTree(*record.buffer(), record.root(), tree);
    return ZrValue(tree.data(), tree.size());
  };
  const auto asBinary = [](const ZrRecord& record) {
    return [&record](ZrRecord& r, const char* n, uint8_t f) {
      r.getField(n).setRecord(record, uint8_t(f | ZrRecordField::kBinaryRecord));
    };
  };
  const std::vector<Setter> setters = {
      {"uint32", [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setInt32(r, n, 4000000000u, f); },
       viaValue(ZrValue(uint32_t{4000000000u})),
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setInt32(r, n, 7, f); }},
      {"uint32 0", [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setInt32(r, n, 0, f); },
       viaValue(ZrValue(uint32_t{0})),
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setInt32(r, n, 1, f); }},
      {"int32", [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setSignedInt32(r, n, -70000, f); },
       viaValue(ZrValue(int32_t{-70000})),
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setSignedInt32(r, n, 5, f); }},
      {"int64", [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setInt64(r, n, -(int64_t{1} << 40), f); },
       viaValue(ZrValue(-(int64_t{1} << 40))),
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setInt64(r, n, 1700000000, f); }},
      {"bool", [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setBool(r, n, true, f); },
       viaValue(ZrValue(true)), [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setBool(r, n, false, f); }},
      {"string", [&](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setString(r, n, text, f); },
       viaValue(ZrValue(text)),
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setString(r, n, L"other", f); }},
      {"string with NUL", [&](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setString(r, n, withNul, f); },
       viaValue(ZrValue(withNul)),
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setString(r, n, L"x", f); }},
      {"long string",
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setString(r, n, std::wstring(300, L'q'), f); },
       viaValue(ZrValue(std::wstring(300, L'q'))),
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setString(r, n, L"y", f); }},
      {"uint32 if not default",
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setInt32IfNotDefault(r, n, 12, 0, f); },
       viaValue(ZrValue(uint32_t{12})),
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setInt32(r, n, 3, f); }},
      {"int64 if not default",
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setInt64IfNotDefault(r, n, 1001, 0, f); },
       viaValue(ZrValue(int64_t{1001})),
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setInt64(r, n, 3, f); }},
      {"bool if not default",
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setBoolIfNotDefault(r, n, true, false, f); },
       viaValue(ZrValue(true)), [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setBool(r, n, false, f); }},
      {"string if not default",
       [&](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setStringIfNotDefault(r, n, text, f); },
       viaValue(ZrValue(text)),
       [](ZrRecord& r, const char* n, uint8_t f) { ZrRecordAccess::setString(r, n, L"z", f); }},
      {"record as binary", asBinary(small), viaValue(packedTree(small)), asBinary(large)},
      {"large record as binary", asBinary(large), viaValue(packedTree(large)), asBinary(small)},
  };
  // How the field stands before the set.
  enum class Before { kMissing, kDirtyOther, kCleanSame, kCleanOther };
  const auto prepare = [](ZrRecord& r, const Setter& s, Before before) {
    r.setObjectTypePath(L"ZrFile.ZrDatastoreObject", false);
    ZrRecordAccess::setInt64(r, "a", 1, 0);
    ZrRecordAccess::setString(r, "z", L"after", 0);
    if (before == Before::kMissing) return;
    (before == Before::kCleanSame ? s.viaValue : s.other)(r, "m", 0);
    if (before != Before::kDirtyOther) r.getField("m").setRevision(ZrFieldRevision{3, 4, 5, 6});
  };
  for (const Setter& s : setters) {
    for (const Before before : {Before::kMissing, Before::kDirtyOther, Before::kCleanSame, Before::kCleanOther}) {
      for (const uint8_t flags :
           {uint8_t{0}, ZrRecordField::kLocal, uint8_t(ZrRecordField::kLocal | ZrRecordField::kManuallyResolved),
            ZrRecordAccess::kKeepFlags}) {
        SCOPED_TRACE(std::string(s.label) + " before " + std::to_string(int(before)) + " flags " +
                     std::to_string(flags));
        ZrRecord direct;
        ZrRecord built;
        prepare(direct, s, before);
        prepare(built, s, before);
        s.direct(direct, "m", flags);
        s.viaValue(built, "m", flags);
        EXPECT_EQ(bytesOf(*direct.buffer()), bytesOf(*built.buffer()));
      }
    }
  }
}

// Near the depth limit the short paths must stop exactly where the generic
// code does. A record nested to the deepest level that may hold fields, and
// beside it a record of values only, with every slot in turn pointed at
// every block: cycles, TOCs and records taken for values, values taken for
// fields, subtrees moved below the deepest level.
TEST(ZrRecordFastPathTest, EverySlotOfTheDeepestRecordPointedAtEveryBlock) {
  ZrRecord current;
  current.setObjectTypePath(L"ZrLeaf", false);
  current.getField("v").setUInt32(1, 0);
  for (uint32_t level = 0; level < ZrRecord::kMaxFieldLevel; ++level) {
    ZrRecord parent;
    parent.setObjectTypePath(L"ZrLevel", false);
    parent.getField("s").setRecord(current, 0);
    parent.getField("t").setBool(true, 0);
    current = parent;
  }
  ZrRecord values;
  values.getField("x").setUInt32(2, 0);
  values.getField("y").setString(L"y", 0);
  current.getField("values").setRecord(values, 0);
  current.pack();
  const Bytes packed = bytesOf(*current.buffer());
  const std::vector<Block> blocks = blocksOf(packed);
  const auto isRecord = [](const Block& k) { return k.type == ZrRecord::kRecordBlock; };
  ASSERT_EQ(std::count_if(blocks.begin(), blocks.end(), isRecord), ZrRecord::kMaxFieldLevel + 2);
  Tally tally;
  for (const Block& k : blocks) {
    for (uint32_t slot = k.slots; slot < k.slots + zr_layout::kSlotSize * k.slotCount; slot += zr_layout::kSlotSize) {
      for (const Block& to : blocks) {
        Bytes b = packed;
        putU32(b, slot, to.at);
        expectPathsAgree(b, tally);
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
  // A slot pointed at another value, or at the block it held, is taken.
  EXPECT_GT(tally.taken, 1000u);
  EXPECT_GT(tally.refused, 9000u);
}

}  // namespace
}  // namespace zrrecordfastpath_test
