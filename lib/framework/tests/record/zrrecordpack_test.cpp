// Records built by random sequences of field operations must pack to exactly
// the canonical bytes, computed here from a plain model of the record by an
// independent packer (depth-first in slot order, identical value and revision
// blocks stored once, unpersisted fields dropped, TOCs cut to their fields),
// and must read back every value after a validating parse.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordversion.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace zrrecordpack_test {
namespace {

using Bytes = std::vector<uint8_t>;

// 252 is the byte FC, 253 is FF 00 FD and 70000 is FE 00 01 11 70: a marker, then the value high
// byte first. The last form writes only the low 32 bits, so v must fit them.
void putVarint(Bytes& out, uint64_t v) {
  if (v < 253) {
    out.push_back(uint8_t(v));
  } else if (v <= 0xFFFF) {
    out.insert(out.end(), {0xFF, uint8_t(v >> 8), uint8_t(v)});
  } else {
    out.push_back(0xFE);
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  }
}

// The size counts what follows it, so the + 2 is the type byte and the slot count, which is 0
// here. A one-byte payload 01 gives 03, type, 00, 01.
Bytes valueBlock(uint8_t type, const Bytes& payload) {
  Bytes b;
  putVarint(b, payload.size() + 2);
  b.push_back(type);
  b.push_back(0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The payload has 0, 1, 2, 4 or 8 bytes: 0 has none, 300 gives 01 2C and 70000 takes four, not
// three. A negative number cast to uint64_t has its top bits set and takes eight.
Bytes integerBlock(uint8_t type, uint64_t v) {
  const int w = v == 0 ? 0 : v < 256 ? 1 : v < 65536 ? 2 : (v >> 32) == 0 ? 4 : 8;
  Bytes p;
  for (int i = w - 1; i >= 0; --i) p.push_back(uint8_t(v >> (8 * i)));
  return valueBlock(type, p);
}

// The terminating zero belongs to the payload, so an empty text still differs from a null block,
// whose payload is empty.
Bytes textBlock(uint8_t type, const std::string& utf8) {
  Bytes p(utf8.begin(), utf8.end());
  p.push_back(0);
  return valueBlock(type, p);
}

// What a record should hold, kept beside the real one.
struct ModelRecord;
// Data is in value or in sub, and setting one clears the other. With hasData false the field
// exists by name, but its data slot packs as 0.
struct ModelField {
  bool hasData = false;
  Bytes value;  // the value block, when not a sub-record
  std::shared_ptr<ModelRecord> sub;
  uint8_t flags = 0;
  ZrFieldRevision revision;
};
struct ModelRecord {
  std::string type;                          // UTF-8 type path, empty for none
  std::map<std::string, ModelField> fields;  // byte-wise name order
};

// The canonical packer, written from the format description alone.
class ReferencePacker {
 public:
  // Bytes 0 to 3 hold the total size and 9 to 12 the root record's offset; both are patched once
  // record() has run. A packer serves one record: m_seen keeps offsets into the output that
  // another pack() would discard.
  Bytes pack(const ModelRecord& r) {
    m_out.assign(13, 0);
    m_out[4] = 'Z';
    m_out[5] = 'R';
    m_out[7] = ZrRecordVersion::majorNumber();
    m_out[8] = ZrRecordVersion::minorNumber();
    const uint32_t root = record(r);
    patch(0, uint32_t(m_out.size()));
    patch(9, root);
    return m_out;
  }

 private:
  void patch(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m_out[at + i] = uint8_t(v >> (24 - 8 * i));
  }
  // Appends a block with zeroed slots and returns its offset. Parents are written before their
  // children, so the callers patch the slots afterwards, and a slot left at 0 means there is no
  // child. The size leaves out its own varint: two slots without payload make 1 + 1 + 8 = 10, so
  // 11 bytes in all.
  uint32_t block(uint8_t type, uint32_t slots, const Bytes& payload) {
    const uint32_t at = uint32_t(m_out.size());
    Bytes b;
    uint64_t content = 1 + (slots < 253 ? 1 : 3) + 4ull * slots + payload.size();
    putVarint(b, content);
    b.push_back(type);
    putVarint(b, slots);
    b.insert(b.end(), 4ull * slots, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    m_out.insert(m_out.end(), b.begin(), b.end());
    return at;
  }
  // Steps over the size, the type and the slot count, where both numbers may take one or three
  // bytes. For a record block at 13 that is one byte each, so slot 0 is at 16 and slot 1 at 20.
  uint32_t slotOf(uint32_t blockAt, uint32_t index) {
    uint32_t pos = blockAt;
    pos += m_out[pos] < 253 ? 1 : 3;
    ++pos;
    pos += m_out[pos] < 253 ? 1 : 3;
    return pos + 4 * index;
  }
  // Keyed by the whole block, type included, across all nested records of one pack. A field named
  // "size" and a string value "size" point at one block; a path with that text needs its own.
  uint32_t shared(const Bytes& b) {
    auto it = m_seen.find(b);
    if (it != m_seen.end()) return it->second;
    const uint32_t at = uint32_t(m_out.size());
    m_seen.emplace(b, at);
    m_out.insert(m_out.end(), b.begin(), b.end());
    return at;
  }
  // The order of the calls fixes the bytes: record block, TOC, each kept field with its children,
  // and the type path last.
  uint32_t record(const ModelRecord& r) {
    const uint32_t rec = block(ZrRecord::kRecordBlock, 2, {});
    std::vector<const std::pair<const std::string, ModelField>*> kept;
    for (const auto& f : r.fields) {
      if (!(f.second.flags & ZrRecordField::kNotPersisted)) kept.push_back(&f);
    }
    const uint32_t k = uint32_t(kept.size());
    const uint32_t toc =
        block(ZrRecord::kTocBlock, k, {uint8_t(k >> 24), uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)});
    patch(slotOf(rec, 0), toc);
    // field() may move the storage of m_out, but slotOf() returns an offset, not a pointer, so the
    // slot is right whichever argument is evaluated first.
    for (uint32_t i = 0; i < k; ++i) patch(slotOf(toc, i), field(kept[i]->first, kept[i]->second));
    if (!r.type.empty()) patch(slotOf(rec, 1), shared(textBlock(ZrValue::kStringBlock, r.type)));
    return rec;
  }
  // Writes the name, then the data, then the revision. A sub-record's tree comes before the
  // revision and is written out even if an equal one exists; only the name, value, type and
  // revision blocks in it are shared.
  uint32_t field(const std::string& name, const ModelField& f) {
    const uint32_t at = block(ZrRecord::kFieldBlock, 3, {f.flags});
    patch(slotOf(at, 0), shared(textBlock(ZrValue::kStringBlock, name)));
    if (f.sub) {
      patch(slotOf(at, 1), record(*f.sub));
    } else if (f.hasData) {
      patch(slotOf(at, 1), shared(f.value));
    }
    // A default revision leaves slot 2 at 0. Otherwise 1, 300, 2, 0 packs as 01 FF 01 2C 02 00,
    // six bytes, so the size is 8.
    if (!(f.revision == ZrFieldRevision{})) {
      Bytes p;
      for (uint32_t v :
           {f.revision.masterVolume, f.revision.masterNumber, f.revision.currentVolume, f.revision.currentNumber}) {
        putVarint(p, v);
      }
      Bytes b;
      putVarint(b, p.size() + 2);
      b.push_back(ZrRecord::kRevisionBlock);
      b.push_back(0);
      b.insert(b.end(), p.begin(), p.end());
      patch(slotOf(at, 2), shared(b));
    }
    return at;
  }

  Bytes m_out;
  std::map<Bytes, uint32_t> m_seen;
};

// Applies random operations to a record and its model side by side.
class Driver {
 public:
  explicit Driver(uint32_t seed) : m_rng(seed) {}

  void run(ZrRecord& r, ModelRecord& m, int operations, int depth) {
    for (int i = 0; i < operations; ++i) step(r, m, depth);
  }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(m_rng); }

  std::string name() {
    // Prefixes of each other, names that share their first seven or eight
    // bytes and differ later, and bytes above 0x7F, which sort last.
    static const char* const kNames[] = {"a",
                                         "b",
                                         "ab",
                                         "name",
                                         "size",
                                         "x",
                                         "\xC3\xA9t\xC3\xA9",
                                         "z9",
                                         "ZZ",
                                         "id",
                                         "parentI",
                                         "parentId",
                                         "parentIc",
                                         "parentIdentity",
                                         "parentIdentitx",
                                         "\xFF\x01",
                                         "\x7F"};
    return kNames[pick(std::size(kNames))];
  }

  uint8_t flags() {
    // Repeated entries are weights: three draws in ten ask for no flags and two for keeping the
    // present ones. The 10 in pick(10) must match the length.
    static const uint8_t kFlags[] = {
        0,    0,   0, ZrRecordField::kKeepFlags, ZrRecordField::kKeepFlags, 0x01, 0x08, ZrRecordField::kNotPersisted,
        0x05, 0xFF};
    return kFlags[pick(10)];
  }

  std::wstring text() {
    static const wchar_t* const kTexts[] = {L"",
                                            L"x",
                                            L"ab",
                                            L"size",
                                            L"caf\u00e9",
                                            L"\U0001F600 smile",
                                            L"a somewhat longer text that is more than a few words long"};
    std::wstring t = kTexts[pick(7)];
    if (pick(8) == 0) t.append(300, L'q');  // a block whose size takes three bytes
    return t;
  }

  // The model's flag rule: a changed flags argument is stored masked and
  // marks the field dirty.
  static void applyFlags(ModelField& f, uint8_t flags) {
    // The argument is compared before masking, so one with bits outside kStoredMask differs from
    // what is stored and marks the field dirty each time it is set.
    if (flags == ZrRecordField::kKeepFlags || flags == f.flags) return;
    f.flags = flags & ZrRecordField::kStoredMask;
    markDirty(f);
  }
  // Only currentVolume is cleared. The other three numbers stay, so a dirty field can still pack a
  // revision block.
  static void markDirty(ModelField& f) { f.revision.currentVolume = 0; }
  static bool dirty(const ModelField& f) { return f.revision.currentVolume == 0; }

  // The value rule: an unchanged value of a clean field only takes the flags.
  static void applyValue(ModelField& f, const Bytes& block, uint8_t flags) {
    if (!dirty(f) && !f.sub) {
      // Same kind and payload: with every block type distinct, the same bytes.
      const bool same = f.hasData ? f.value == block : block[1] == ZrValue::kNullBlock;
      if (same) {
        applyFlags(f, flags);
        return;
      }
    }
    f.hasData = true;
    f.sub.reset();
    f.value = block;
    markDirty(f);
    applyFlags(f, flags);
  }

  void step(ZrRecord& r, ModelRecord& m, int depth) {
    const std::string n = name();
    // Both sides create the field if it is missing, before the operation is chosen. An operation
    // that then sets no value, such as a new type path, leaves a field without data.
    ModelField& f = m.fields[n];
    ZrRecordField rf = r.getField(n.c_str());
    const uint8_t fl = flags();
    switch (pick(13)) {
      case 0: {
        const uint32_t v = pick(2) ? m_rng() : pick(300);
        rf.setUInt32(v, fl);
        applyValue(f, integerBlock(ZrValue::kUnsignedBlock, v), fl);
        break;
      }
      case 1: {
        const int64_t v = pick(2) ? -int64_t(m_rng()) : int64_t(m_rng()) << pick(32);
        rf.setInt64(v, fl);
        applyValue(f, integerBlock(ZrValue::kSignedBlock, uint64_t(v)), fl);
        break;
      }
      case 2: {
        const uint64_t v = uint64_t(m_rng()) << 32 | m_rng();
        rf.setUInt64(v);
        applyValue(f, integerBlock(ZrValue::kUnsignedBlock, v), ZrRecordField::kKeepFlags);
        break;
      }
      case 3: {
        const bool v = pick(2);
        rf.setBool(v, fl);
        applyValue(f, valueBlock(ZrValue::kBoolBlock, {uint8_t(v)}), fl);
        break;
      }
      case 4: {
        const std::wstring t = text();
        rf.setString(t, fl);
        applyValue(f, textBlock(ZrValue::kStringBlock, zr::wstringToUtf8String(t)), fl);
        break;
      }
      case 5: {
        const ZrPath p(L"/dir/" + text());
        rf.setPath(p, fl);
        // The expected text is taken from the ZrPath, so both sides use whatever form it gives the
        // path.
        applyValue(f, textBlock(ZrValue::kPathBlock, zr::wstringToUtf8String(p.getPath())), fl);
        break;
      }
      case 6: {
        Bytes bytes(pick(40));
        for (auto& b : bytes) b = uint8_t(m_rng());
        rf.setValue(ZrValue(bytes.data(), uint32_t(bytes.size())), fl);
        applyValue(f, valueBlock(ZrValue::kBinaryBlock, bytes), fl);
        break;
      }
      case 7:
        rf.setValue(ZrValue(), fl);
        applyValue(f, valueBlock(ZrValue::kNullBlock, {}), fl);
        break;
      case 8: {
        // Two draws in three give a non-zero currentVolume and so a clean field; only then can
        // applyValue() treat a later equal value as unchanged.
        ZrFieldRevision rev{pick(3), pick(300), pick(3), pick(3)};
        rf.setRevision(rev);
        f.revision = rev;
        break;
      }
      case 9: {
        const std::string s = "k" + std::to_string(pick(3));
        rf.setUtf8(s);
        applyValue(f, textBlock(ZrValue::kStringBlock, s), ZrRecordField::kKeepFlags);
        break;
      }
      case 10:
      case 11: {
        if (depth >= 3) break;
        // The argument varies but the model has no place for it: the packed bytes must not depend
        // on it.
        rf.makeRecord(1 + pick(40));
        // A field that already holds a sub-record keeps it and is not marked dirty, so the
        // operations below continue on the existing contents.
        if (!f.sub) {
          f.sub = std::make_shared<ModelRecord>();
          f.hasData = true;
          f.value.clear();
          markDirty(f);
        }
        ZrRecord sub(ZrRecord::kUnbound);
        ASSERT_TRUE(rf.bindRecord(sub));
        run(sub, *f.sub, 1 + int(pick(6)), depth + 1);
        break;
      }
      default: {
        static const wchar_t* const kTypes[] = {L"ZrThing", L"ZrFolder.ZrCollection.ZrDatastoreObject", L"x",
                                                L"Zr\u00c9t\u00e9.Zr\U0001F600"};
        const std::wstring t = kTypes[pick(std::size(kTypes))];
        r.setObjectTypePath(t, false);
        m.type = zr::wstringToUtf8String(t);
        break;
      }
    }
  }

  std::mt19937 m_rng;
};

Bytes packedBytes(const ZrRecord& r) {
  const ZrContigBuf& b = *r.buffer();
  return Bytes(b.data(), b.data() + b.size());
}

// Every persisted field of the model reads back from the parsed record.
void expectReadsBack(const ZrRecord& r, const ModelRecord& m) {
  // Counts the persisted fields in map order, so the field found by name must also be the one in
  // the next slot. This checks the order as well as the content, and at the end the count.
  uint32_t index = 0;
  for (const auto& [name, f] : m.fields) {
    if (f.flags & ZrRecordField::kNotPersisted) continue;
    const ZrRecordField rf = r.lookupField(name.c_str());
    ASSERT_TRUE(rf.isValid()) << name;
    EXPECT_EQ(r.fieldAt(index++).offset(), rf.offset()) << name;
    EXPECT_EQ(rf.getFlags(), f.flags) << name;
    EXPECT_EQ(rf.getRevision(), f.revision) << name;
    if (f.sub) {
      ZrRecord sub(ZrRecord::kUnbound);
      ASSERT_TRUE(rf.getRecord(sub)) << name;
      EXPECT_EQ(zr::wstringToUtf8String(sub.getObjectTypePath()), f.sub->type);
      expectReadsBack(sub, *f.sub);
    } else if (f.hasData) {
      ZrValue v;
      ASSERT_TRUE(rf.getValue(v)) << name;
      Bytes block;
      if (!v.isEmpty()) {
        const ZrContigBuf& b = *v.buffer();
        block.assign(b.data() + v.offset(), b.data() + v.offset() + b.blockLength(v.offset()));
      }
      // A null value reads as the empty value.
      const bool null = f.value.size() == 3 && f.value[1] == ZrValue::kNullBlock;
      EXPECT_EQ(block, null ? Bytes() : f.value) << name;
    } else {
      EXPECT_EQ(rf.getType(), ZrValue::kNull) << name;
    }
  }
  EXPECT_EQ(r.usedFieldCount(), index);
}

// A field created but never given a value has no data block, which
// validation refuses; such records are parsed without validation.
bool everyFieldHasData(const ModelRecord& m) {
  // Dropped fields are skipped because the packed bytes lack them. A gap in a nested record counts
  // as much as one at the top.
  for (const auto& [name, f] : m.fields) {
    if (f.flags & ZrRecordField::kNotPersisted) continue;
    if (!f.hasData || (f.sub && !everyFieldHasData(*f.sub))) return false;
  }
  return true;
}

TEST(ZrRecordPackTest, RandomRecordsPackToCanonicalBytesAndReadBack) {
  // The number of operations runs from 1 to 40: seed 39 gives 40 and seed 40 gives 1. A failed
  // ASSERT here ends the test at that seed, which the trace names.
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ZrRecord r;
    ModelRecord m;
    Driver(seed).run(r, m, 1 + int(seed % 40), 0);
    ZrRecord copy(r);  // packing one holder leaves a record sharing the buffer alone
    r.pack();
    const Bytes packed = packedBytes(r);
    ASSERT_EQ(packed, ReferencePacker().pack(m));
    EXPECT_NE(copy.buffer(), r.buffer());

    ZrRecord parsed(ZrRecord::kUnbound);
    parsed.parse(everyFieldHasData(m), r.buffer());
    expectReadsBack(parsed, m);
    EXPECT_EQ(zr::wstringToUtf8String(parsed.getObjectTypePath()), m.type);

    // Packing is idempotent, also for the record that was never packed.
    copy.pack();
    EXPECT_EQ(packedBytes(copy), packed);
    parsed.pack();
    EXPECT_EQ(packedBytes(parsed), packed);
  }
}

}  // namespace
}  // namespace zrrecordpack_test
