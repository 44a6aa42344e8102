#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>

#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "record/zrcontigbuf.h"
#include "record/zrmergeinfo.h"
#include "record/zrrecord.h"
#include "record/zrrecordversion.h"
#include "record/zrvalue.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"

namespace zrrecord_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const ZrContigBuf& b, uint32_t from = 0, uint32_t to = UINT32_MAX) {
  to = std::min(to, b.size());
  return Bytes(b.data() + from, b.data() + to);
}

std::shared_ptr<ZrContigBuf> bufferOf(const Bytes& bytes) {
  auto b = std::make_shared<ZrContigBuf>();
  b->appendBytes(bytes.data(), uint32_t(bytes.size()));
  return b;
}

template <typename E>
std::wstring messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.message();
  }
  return L"<no exception>";
}

const Bytes kVersionRecord = {0x00, 0x00, 0x00, 0x4D, 0x5A, 0x52, 0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x0D,  // header
                              0x0A, 0x01, 0x02, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x40,              // record
                              0x0A, 0x02, 0x01, 0x00, 0x00, 0x00, 0x23, 0x00, 0x00, 0x00, 0x01,              // TOC
                              0x0F, 0x03, 0x03, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x08, 0x15, 0x00, 'm',  'a',  'j',  'o',  'r',  0x00,  // name
                              0x03, 0x13, 0x00, 0x05,                                                  // value 5
                              0x0C, 0x15, 0x00, 'Z',  'r',  'V',  'e',  'r',  's',  'i',  'o',  'n',  0x00};

TEST(ZrContigBufTest, BlocksHaveTheirExactBytes) {
  ZrContigBuf a;
  EXPECT_EQ(a.allocBlock(17, 0, 0), 0u);
  EXPECT_EQ(bytesOf(a), (Bytes{0x02, 0x11, 0x00}));
  EXPECT_EQ(a.capacity(), 32u);

  ZrContigBuf b;
  b.allocBlock(1, 2, 0);
  EXPECT_EQ(bytesOf(b), (Bytes{0x0A, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));

  ZrContigBuf c;
  c.beginBlock(21);
  c.appendBytes("ab", 3);
  EXPECT_EQ(c.endBlock(), 4u);
  EXPECT_EQ(bytesOf(c, 4), (Bytes{0x05, 0x15, 0x00, 0x61, 0x62, 0x00}));

  ZrContigBuf d;
  d.allocBlock(23, 0, 300);
  EXPECT_EQ(bytesOf(d, 0, 3), (Bytes{0xFF, 0x01, 0x2E}));
  EXPECT_EQ(d.blockLength(0), 305u);
}

TEST(ZrContigBufTest, ReserveGrowthAndBounds) {
  ZrContigBuf b;
  b.reallocate(100);
  b.appendUninitialized(90);
  b.reserve(20);
  EXPECT_EQ(b.capacity(), 200u);
  ZrContigBuf c;
  c.reallocate(100);
  c.appendUninitialized(90);
  c.reserve(300);
  EXPECT_EQ(c.capacity(), 390u);

  ZrContigBuf r;
  r.appendBytes("abcdef", 6);
  EXPECT_EQ(messageOf<ZrContigBufException>([&] { r.readU32At(r.size() - 3); }), L"offset is past the end of buffer");
  uint32_t at = 0;
  EXPECT_EQ(messageOf<ZrContigBufException>([&] { r.readCString(at); }), L"offset is passed the end of buffer");
  uint32_t w = 5;
  EXPECT_EQ(messageOf<ZrContigBufException>([&] { r.writeVarint(w, 70000); }), L"offset is past the end of buffer");
}

// A buffer whose bytes share its allocation: filled to its capacity, grown
// out of it, replaced by attach, and empty; each keeps its bytes and frees
// only what it owns (the sanitizer builds see a wrong free).
TEST(ZrContigBufTest, SharedAllocationKeepsBytesWhenGrownOrReplaced) {
  std::shared_ptr<ZrContigBuf> full = ZrContigBuf::makeShared(6);
  EXPECT_EQ(full->capacity(), 6u);
  full->appendBytes("abcdef", 6);
  EXPECT_EQ(bytesOf(*full), (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
  const uint8_t* inPlace = full->data();
  full->appendByte('g');
  EXPECT_NE(full->data(), inPlace);
  EXPECT_EQ(bytesOf(*full), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g'}));
  full->reallocate(3);
  EXPECT_EQ(bytesOf(*full), (Bytes{'a', 'b', 'c'}));

  std::shared_ptr<ZrContigBuf> replaced = ZrContigBuf::makeShared(4);
  replaced->appendBytes("wxyz", 4);
  replaced->attach(new uint8_t[2]{'p', 'q'}, 2, 2);
  EXPECT_EQ(bytesOf(*replaced), (Bytes{'p', 'q'}));

  std::shared_ptr<ZrContigBuf> empty = ZrContigBuf::makeShared(0);
  EXPECT_EQ(empty->size(), 0u);
  empty->appendBytes("hi", 2);
  EXPECT_EQ(bytesOf(*empty), (Bytes{'h', 'i'}));

  // A record parses from such a buffer as from any.
  ZrRecord source;
  source.setObjectTypePath(L"ZrVersion", false);
  source.getField("major").setUInt32(5, 0);
  source.pack();
  const auto packed = source.buffer();
  std::shared_ptr<ZrContigBuf> copy = ZrContigBuf::makeShared(packed->size());
  copy->appendBytes(packed->data(), packed->size());
  ZrRecord parsed(ZrRecord::kUnbound);
  parsed.parse(/*validate=*/true, copy);
  uint32_t major = 0;
  EXPECT_TRUE(parsed.lookupField("major").getUInt32(major));
  EXPECT_EQ(major, 5u);
}

TEST(ZrRecordTest, WorkedExamplePacksToExactBytesAndParsesBack) {
  ZrRecord r;
  r.setObjectTypePath(L"ZrVersion", false);
  r.getField("major").setUInt32(5, 0);
  r.pack();
  EXPECT_EQ(bytesOf(*r.buffer()), kVersionRecord);

  ZrRecord parsed(ZrRecord::kUnbound);
  parsed.parse(true, bufferOf(kVersionRecord));
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrVersion");
  uint32_t major = 0;
  EXPECT_TRUE(parsed.lookupField("major").getUInt32(major));
  EXPECT_EQ(major, 5u);
  // Packing a packed record again gives the same bytes.
  parsed.pack();
  EXPECT_EQ(bytesOf(*parsed.buffer()), kVersionRecord);
}

TEST(ZrRecordTest, HeaderErrors) {
  Bytes shortBuf(kVersionRecord.begin(), kVersionRecord.begin() + 12);
  Bytes badLength = kVersionRecord;
  badLength[3] = 12;
  Bytes badTag = kVersionRecord;
  badTag[5] = 'X';
  for (const Bytes& in : {shortBuf, badLength}) {
    ZrRecord r(ZrRecord::kUnbound);
    EXPECT_EQ(messageOf<ZrRecordException>([&] { r.parse(true, bufferOf(in)); }), L"invalid record: bad size");
  }
  ZrRecord r(ZrRecord::kUnbound);
  EXPECT_EQ(messageOf<ZrRecordException>([&] { r.parse(true, bufferOf(badTag)); }), L"invalid record: bad tag");

  Bytes oldMajor = kVersionRecord;
  oldMajor[7] = 4;
  oldMajor[8] = 7;
  try {
    r.parse(true, bufferOf(oldMajor));
    FAIL();
  } catch (const ZrIncompatibleVersionException& e) {
    EXPECT_EQ(e.typeName(), L"ZrIncompatiableVersionException");
    EXPECT_EQ(e.message(), L"Incompatible version 4.7 for type record (requires compatibility with 5.2");
  }
  EXPECT_FALSE(r.isBound());  // a failed parse leaves the record unchanged
  Bytes otherMinor = kVersionRecord;
  otherMinor[8] = 9;
  r.parse(true, bufferOf(otherMinor));
  EXPECT_TRUE(r.isBound());

  ZrRecordVersion::setVersion(6, 1);
  ZrRecord v;
  v.pack();
  EXPECT_EQ(v.buffer()->data()[7], 6);
  EXPECT_EQ(v.buffer()->data()[8], 1);
  EXPECT_EQ(messageOf<ZrIncompatibleVersionException>([&] { r.parse(true, bufferOf(kVersionRecord)); }).substr(0, 25),
            L"Incompatible version 5.2 ");
  ZrRecordVersion::resetToBuiltIn();
}

// Hand-made damaged and hostile inputs: each must end in the record's or
// the buffer's exception, never a crash, hang or huge allocation.
TEST(ZrRecordTest, ValidationRejectsDamagedRecords) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const wchar_t* message;
  };
  const Case cases[] = {
      {"root beyond end", [](Bytes& b) { b[12] = 0xF0; }, L"invalid record: bad block offset"},
      {"block longer than buffer", [](Bytes& b) { b[64] = 0x40; }, L"invalid record: bad block offset or size"},
      {"64-bit block size", [](Bytes& b) { b[64] = 0xFD; }, L"invalid record: bad block size"},
      {"huge slot count", [](Bytes& b) { b[26] = 0xFE; }, L"invalid record: bad block size"},
      {"record without toc", [](Bytes& b) { b[19] = 0; }, L"invalid record: record has no toc block"},
      {"toc is a value", [](Bytes& b) { b[19] = 0x3C; }, L"invalid record: toc block is not the correct type"},
      {"used beyond slots", [](Bytes& b) { b[34] = 2; }, L"invalid record: bad toc used field count"},
      {"used slot zero", [](Bytes& b) { b[30] = 0; }, L"invalid record: used toc field is zero"},
      {"field has no data", [](Bytes& b) { b[45] = 0; }, L"invalid record: field has no data block"},
      {"field has no name", [](Bytes& b) { b[41] = 0; }, L"invalid record: field has no name block"},
      {"revision is a string", [](Bytes& b) { b[49] = 0x33; },
       L"invalid record: revision block is not the correct type"},
      {"field is a value", [](Bytes& b) { b[30] = 0x3C; }, L"invalid record: field block is not the correct type"},
      {"record points at itself", [](Bytes& b) { b[45] = 0x0D; }, L"invalid record: block is referenced twice"},
      // The name would run on into the value block, and change when packed.
      {"name without its 0 byte", [](Bytes& b) { b[59] = 'x'; }, L"invalid record: field name is not terminated"},
  };
  for (const Case& c : cases) {
    Bytes b = kVersionRecord;
    c.damage(b);
    ZrRecord r(ZrRecord::kUnbound);
    std::wstring got;
    try {
      r.parse(true, bufferOf(b));
      got = L"<parsed>";
    } catch (const ZrException& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.message) << c.what;
  }
}

TEST(ZrRecordTest, OrderAndUnusedSlotsAreValidated) {
  // Two fields whose names are equal, then a non-zero unused slot.
  ZrRecord r;
  r.getField("a").setUInt32(1, 0);
  r.getField("b").setUInt32(2, 0);
  r.pack();
  Bytes b = bytesOf(*r.buffer());
  const std::string image(b.begin(), b.end());
  const size_t nameB =
      image.find(std::string("\x15\x00"
                             "b",
                             3));
  ASSERT_NE(nameB, std::string::npos);
  Bytes equal = b;
  equal[nameB + 2] = 'a';
  ZrRecord p(ZrRecord::kUnbound);
  EXPECT_EQ(messageOf<ZrRecordException>([&] { p.parse(true, bufferOf(equal)); }),
            L"invalid record: fields are out of order");

  ZrRecord unused;
  unused.getField("a").setUInt32(1, 0);
  const uint32_t toc = unused.buffer()->slotValue(unused.root(), 0);
  ZrContigBuf& ub = *unused.buffer();
  ub.writeU32At(ub.slotAt(toc, 5), unused.lookupField("a").getDataOffset());
  EXPECT_EQ(messageOf<ZrRecordException>([&] { ZrRecord::validateBlock(ub, unused.root(), 1); }),
            L"invalid record: unused toc field is non-zero");

  ZrRecord noData;
  noData.getField("x");
  EXPECT_EQ(noData.lookupField("x").getType(), ZrValue::kNull);
  EXPECT_EQ(messageOf<ZrRecordException>([&] { ZrRecord::validateBlock(*noData.buffer(), noData.root(), 1); }),
            L"invalid record: field has no data block");
}

// A chain of records, each holding the next in field "s", with a field "v"
// in the innermost one when it is to have fields.
ZrRecord chainOf(uint32_t levels, bool innermostHasFields) {
  ZrRecord current;
  if (innermostHasFields) current.getField("v").setUInt32(1, 0);
  for (uint32_t i = 0; i < levels; ++i) {
    ZrRecord parent;
    parent.getField("s").setRecord(current, 0);
    current = parent;
  }
  return current;
}

TEST(ZrRecordTest, RecordsAreBuiltNoDeeperThanTheyCanBePackedAndParsed) {
  // The deepest records that can be built pack, and parse with validation.
  for (const bool withFields : {true, false}) {
    const uint32_t levels = withFields ? ZrRecord::kMaxFieldLevel : ZrRecord::kMaxRecordLevel;
    ZrRecord deepest = chainOf(levels, withFields);
    ASSERT_NO_THROW(deepest.pack());
    ZrRecord r(ZrRecord::kUnbound);
    EXPECT_NO_THROW(r.parse(true, bufferOf(bytesOf(*deepest.buffer()))));
  }
  EXPECT_EQ(ZrRecord::kMaxFieldLevel, 15u);
  EXPECT_EQ(ZrRecord::kMaxRecordLevel, 16u);

  // One level more is refused where it is built, and the record it was to
  // go into is left as it was.
  const ZrRecord tooDeep[] = {chainOf(ZrRecord::kMaxFieldLevel, true), chainOf(ZrRecord::kMaxRecordLevel, false)};
  for (const ZrRecord& inner : tooDeep) {
    ZrRecord parent;
    parent.getField("keep").setUInt32(7, 0);
    const Bytes before = bytesOf(*parent.buffer());
    EXPECT_EQ(messageOf<ZrRecordException>([&] { parent.getField("keep").setRecord(inner, 0); }),
              L"invalid record: block depth is too deep");
    EXPECT_EQ(bytesOf(*parent.buffer()), before);
  }

  // The same limits hold when sub-records are made and filled in place.
  ZrRecord root;
  ZrRecordField field = root.getField("s");
  for (uint32_t k = 1; k <= ZrRecord::kMaxRecordLevel; ++k) {
    field.makeRecord();
    ZrRecord sub(ZrRecord::kUnbound);
    ASSERT_TRUE(field.bindRecord(sub));
    EXPECT_EQ(sub.level(), k);
    if (k < ZrRecord::kMaxRecordLevel) {
      field = sub.getField("s");
    } else {
      EXPECT_EQ(messageOf<ZrRecordException>([&] { sub.getField("s"); }), L"invalid record: block depth is too deep");
      EXPECT_EQ(sub.usedFieldCount(), 0u);
    }
  }
  ASSERT_NO_THROW(root.pack());
  ZrRecord parsed(ZrRecord::kUnbound);
  EXPECT_NO_THROW(parsed.parse(true, bufferOf(bytesOf(*root.buffer()))));
}

TEST(ZrRecordTest, ValidationRequiresTheObjectTypeToEndInItsBlock) {
  ZrRecord typed;
  typed.setObjectTypePath(L"ZrVersion", false);
  typed.getField("a").setUInt32(1, 0);
  typed.pack();
  Bytes bytes = bytesOf(*typed.buffer());
  ZrRecord r(ZrRecord::kUnbound);
  ASSERT_NO_THROW(r.parse(true, bufferOf(bytes)));
  // The type block's last byte, its 0, overwritten: the text would run on
  // into the next block.
  const auto buf = bufferOf(bytes);
  const uint32_t typeBlock = buf->slotValue(buf->readU32At(9), 1);
  uint32_t end = buf->payloadOf(typeBlock);
  while (bytes[end] != 0) ++end;
  bytes[end] = 'x';
  EXPECT_EQ(messageOf<ZrRecordException>([&] { r.parse(true, bufferOf(bytes)); }),
            L"invalid record: object type is not terminated");
}

TEST(ZrRecordTest, ValidationRefusesFieldsBelowTheDeepestLevel) {
  // Built block by block, as damaged or hostile bytes could be: each level
  // bound as a record of its own, so nothing counts the nesting while it is
  // built.
  auto chain = [](uint32_t levels) {
    auto buf = std::make_shared<ZrContigBuf>();
    const uint32_t root = ZrRecord::createRecordBlock(*buf, 4);
    uint32_t block = root;
    for (uint32_t k = 0; k <= levels; ++k) {
      ZrRecord r(ZrRecord::kUnbound);
      r.bind(block, buf, false);
      ZrRecordField f = r.getField(k == levels ? "v" : "s");
      if (k == levels) {
        f.setUInt32(1, 0);
      } else {
        f.makeRecord(4);
      }
      buf = r.buffer();
      block = buf->slotValue(f.offset(), 1);
    }
    ZrRecord whole(ZrRecord::kUnbound);
    whole.bind(root, buf, false);
    return whole;
  };
  ZrRecord ok = chain(ZrRecord::kMaxFieldLevel);
  ASSERT_NO_THROW(ok.pack());
  ZrRecord r(ZrRecord::kUnbound);
  EXPECT_NO_THROW(r.parse(true, bufferOf(bytesOf(*ok.buffer()))));

  ZrRecord deep = chain(ZrRecord::kMaxFieldLevel + 1);
  // Walked down from its root, the field below the deepest level can take
  // neither a new sub-record nor a copied one.
  std::list<ZrRecord> path;  // bound records, never copied
  const ZrRecord* at = &deep;
  for (uint32_t k = 0; k <= ZrRecord::kMaxFieldLevel; ++k) {
    path.emplace_back(ZrRecord::kUnbound);
    ASSERT_TRUE(at->lookupField("s").bindRecord(path.back()));
    at = &path.back();
  }
  ZrRecordField v = at->lookupField("v");
  ASSERT_EQ(v.level(), ZrRecord::kMaxFieldLevel + 1);
  EXPECT_EQ(messageOf<ZrRecordException>([&] { v.makeRecord(); }), L"invalid record: block depth is too deep");
  EXPECT_EQ(messageOf<ZrRecordException>([&] { v.setRecord(ZrRecord(), 0); }),
            L"invalid record: block depth is too deep");

  EXPECT_EQ(messageOf<ZrRecordException>([&] { ZrRecord::validateBlock(*deep.buffer(), deep.root(), 1); }),
            L"invalid record: block depth is too deep");
  EXPECT_EQ(messageOf<ZrRecordException>([&] { deep.pack(); }), L"invalid record: block depth is too deep");
}

// {"s": {"s": {"v": 1}}}, packed; then the middle record's field is made to
// point back at the root record block, and the bytes are parsed without
// validation, as records from trusted stores are.
ZrRecord cyclicRecord() {
  ZrRecord chain = chainOf(2, true);
  chain.pack();
  std::shared_ptr<ZrContigBuf> buf(chain.buffer()->clone());
  const uint32_t root = buf->readU32At(9);
  const uint32_t middle = buf->slotValue(buf->slotValue(buf->slotValue(root, 0), 0), 1);
  const uint32_t field = buf->slotValue(buf->slotValue(middle, 0), 0);
  buf->writeU32At(buf->slotAt(field, 1), root);
  ZrRecord cyclic(ZrRecord::kUnbound);
  cyclic.parse(false, buf);
  return cyclic;
}

// Levels of fields "f0" ... "f<fanOut-1>" over a record with a field "v",
// packed; then, at each level, every field is made to point at the record
// block that "f0" holds, and the bytes are parsed without validation. A few
// hundred bytes then stand for fanOut^levels nested records.
ZrRecord sharedRecord(uint32_t levels, uint32_t fanOut) {
  ZrRecord current;
  current.getField("v").setUInt32(1, 0);
  for (uint32_t k = 0; k < levels; ++k) {
    ZrRecord parent;
    parent.getField("f0").setRecord(current, 0);
    for (uint32_t i = 1; i < fanOut; ++i) parent.getField(("f" + std::to_string(i)).c_str()).setUInt32(0, 0);
    current = parent;
  }
  current.pack();
  std::shared_ptr<ZrContigBuf> buf(current.buffer()->clone());
  uint32_t record = buf->readU32At(9);
  for (uint32_t k = 0; k < levels; ++k) {
    const uint32_t toc = buf->slotValue(record, 0);
    const uint32_t first = buf->slotValue(buf->slotValue(toc, 0), 1);
    for (uint32_t i = 1; i < fanOut; ++i) buf->writeU32At(buf->slotAt(buf->slotValue(toc, i), 1), first);
    record = first;
  }
  ZrRecord shared(ZrRecord::kUnbound);
  shared.parse(false, buf);
  return shared;
}

// Every walk over nested records, each refused with the message given
// (packing with packMessage).
void expectWalksRefused(const ZrRecord& record, const std::wstring& message, const std::wstring& packMessage) {
  ZrRecord r(ZrRecord::kUnbound);
  EXPECT_THROW(r.parse(true, record.buffer()), ZrRecordException);  // validation refuses it
  const std::pair<const char*, std::function<void()>> walks[] = {
      {"text dump",
       [&] {
         std::wostringstream os;
         record.print(os);
       }},
      {"xml dump",
       [&] {
         std::wostringstream os;
         record.printXml(os, 0);
       }},
      {"copy into a field",
       [&] {
         ZrRecord to;
         to.getField("c").setRecord(record, 0);
       }},
      {"copy in place",
       [&] {
         ZrRecord to(record);
         to.getField("s").setRecord(record, 0);
       }},
      {"merge",
       [&] {
         ZrRecord to;
         ZrMergeInfo info;
         info.type = ZrMergeInfo::kSyncDownload;
         ZrRecord::mergeRecords(record, to, info);
       }},
      {"merge into itself",
       [&] {
         ZrRecord to(record);
         ZrRecord::mergeRecords(record, to, ZrMergeInfo());
       }},
      {"sync check", [&] { (void)record.isInSync(); }},
      {"copy without revisions",
       [&] {
         ZrRecord to;
         to.copyFrom(record, ZrRecord::kClearRevisions);
       }},
  };
  for (const auto& [name, walk] : walks) {
    SCOPED_TRACE(name);
    EXPECT_EQ(messageOf<ZrRecordException>(walk), message);
  }
  ZrRecord packed(record);
  EXPECT_EQ(messageOf<ZrRecordException>([&] { packed.pack(); }), packMessage);
}

TEST(ZrRecordTest, WalksOverACyclicRecordEndInTheRecordException) {
  expectWalksRefused(cyclicRecord(), L"invalid record: block depth is too deep",
                     L"invalid record: block is referenced twice");
  // A dump that stopped leaves nothing behind: the next one starts afresh.
  std::wostringstream os;
  EXPECT_NO_THROW(chainOf(ZrRecord::kMaxFieldLevel, true).print(os));
}

TEST(ZrRecordTest, WalksOverARecordReachedFromManyFieldsEndInTheRecordException) {
  // 8^12 nested records: without a bound, any walk would run for days.
  expectWalksRefused(sharedRecord(12, 8), L"invalid record: too many nested records",
                     L"invalid record: block is referenced twice");
  // A little sharing stays within the budget, and the walks see every path.
  const ZrRecord small = sharedRecord(3, 3);
  std::wostringstream os;
  ASSERT_NO_THROW(small.print(os));
  const std::wstring text = os.str();
  size_t leaves = 0;
  for (size_t at = text.find(L"v="); at != std::wstring::npos; at = text.find(L"v=", at + 1)) ++leaves;
  EXPECT_EQ(leaves, 27u);
}

TEST(ZrRecordTest, PackSharesValuesAndDropsUnpersistedFields) {
  ZrRecord r(ZrRecord::kUnbound);
  {
    ZrRecord src;
    src.getField("a").setUtf8("x");
    src.getField("b").setUtf8("x");
    src.getField("c").setUInt32(1, 0);
    src.getField("d").setUInt32(2, 0);
    src.lookupField("c").setRevision({7, 3, 7, 3});
    src.lookupField("d").setRevision({7, 3, 7, 3});
    src.getField("tmp").setUInt32(9, ZrRecordField::kNotPersisted);
    for (int i = 0; i < 40; ++i) src.getField(("f" + std::to_string(i)).c_str()).setUInt32(1, 0);
    src.pack();
    r.parse(true, src.buffer());
  }
  const ZrContigBuf& b = *r.buffer();
  EXPECT_EQ(b.slotValue(r.lookupField("a").offset(), 1), b.slotValue(r.lookupField("b").offset(), 1));
  EXPECT_EQ(b.slotValue(r.lookupField("c").offset(), 2), b.slotValue(r.lookupField("d").offset(), 2));
  EXPECT_FALSE(r.lookupField("tmp").isValid());
  EXPECT_EQ(r.usedFieldCount(), 44u);
  EXPECT_EQ(b.blockSlotCount(b.slotValue(r.root(), 0)), 44u);
}

TEST(ZrRecordFieldTest, IntegersAndKinds) {
  ZrRecord r;
  ZrRecordField f = r.getField("n");
  f.setInt32(-1, 0);
  ZrValue v;
  ASSERT_TRUE(f.getValue(v));
  const uint8_t* p;
  uint32_t n;
  v.getBinary(p, n);
  EXPECT_EQ(Bytes(p, p + n), Bytes(8, 0xFF));
  int32_t i32 = 0;
  EXPECT_TRUE(f.getInt32(i32));
  EXPECT_EQ(i32, -1);
  uint32_t u32 = 7;
  EXPECT_FALSE(f.getUInt32(u32));
  EXPECT_EQ(u32, 0u);

  r.getField("z").setUInt32(0, 0);
  r.lookupField("z").getValue(v);
  v.getBinary(p, n);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(r.lookupField("z").getUInt32(u32));
  EXPECT_EQ(u32, 0u);

  bool same = true;
  auto nb = std::make_shared<ZrContigBuf>();
  nb->allocBlock(17, 0, 0);
  EXPECT_TRUE(ZrValue::equals(ZrValue(), ZrValue(nb, 0), same));
  EXPECT_FALSE(ZrValue::equals(ZrValue(int32_t(1)), ZrValue(uint32_t(1)), same));
  EXPECT_FALSE(same);
  EXPECT_TRUE(ZrValue::strictlyLess(ZrValue("a"), ZrValue("ab")));
  const uint8_t b12[] = {1, 2}, b1[] = {1};
  EXPECT_TRUE(ZrValue::strictlyLess(ZrValue(b1, 1), ZrValue(b12, 2)));
  EXPECT_TRUE(ZrValue::strictlyLess(ZrValue(int64_t(-5)), ZrValue(int64_t(3))));
  EXPECT_FALSE(ZrValue::strictlyLess(ZrValue(int64_t(-5)), ZrValue(uint64_t(3))));
  EXPECT_FALSE(ZrValue::notLess(ZrValue(int64_t(-5)), ZrValue(uint64_t(3))));
}

TEST(ZrRecordFieldTest, RevisionsFlagsAndDirtiness) {
  ZrRecord r;
  ZrRecordField f = r.getField("n");
  f.setUInt32(4, 0);
  f.setRevision({7, 3, 7, 3});
  f.setUInt32(4, ZrRecordField::kKeepFlags);
  EXPECT_EQ(f.getRevision(), (ZrFieldRevision{7, 3, 7, 3}));
  f.setUInt32(5, ZrRecordField::kKeepFlags);
  EXPECT_EQ(f.getRevision(), (ZrFieldRevision{7, 3, 0, 3}));
  EXPECT_TRUE(f.isDirty());

  f.setRevision({7, 3, 7, 3});
  f.setFlags(0x80);
  EXPECT_FALSE(f.isDirty());
  f.setFlags(0x02);
  EXPECT_EQ(f.getFlags(), 0);
  EXPECT_TRUE(f.isDirty());
  f.setFlags(0xFF);
  EXPECT_EQ(f.getFlags(), 0x4D);
}

TEST(ZrRecordFieldTest, TocStaysSortedAndGrows) {
  ZrRecord r;
  for (const char* n : {"b", "a", "c", "ab"}) r.getField(n).setBool(true, 0);
  std::vector<std::string> names;
  for (auto it = r.beginFields(); it.hasNext(); ++it) {
    it.next();
    names.push_back(it.field().getName());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b", "c"}));
  for (int i = 0; i < 29; ++i) r.getField(("k" + std::to_string(100 + i)).c_str()).setBool(false, 0);
  const ZrContigBuf& b = *r.buffer();
  EXPECT_EQ(b.blockSlotCount(b.slotValue(r.root(), 0)), 64u);
  EXPECT_EQ(r.usedFieldCount(), 33u);
  EXPECT_NO_THROW(ZrRecord::validateBlock(b, r.root(), 1));
}

TEST(ZrRecordFieldTest, SetRecordMergesByName) {
  ZrRecord parent;
  ZrRecord old;
  old.getField("a").setUInt32(1, 0);
  old.getField("b").setUInt32(2, 0);
  parent.getField("s").setRecord(old, 0);
  ZrRecord bound(ZrRecord::kUnbound);
  ASSERT_TRUE(parent.lookupField("s").bindRecord(bound));
  bound.lookupField("a").setRevision({1, 1, 1, 1});

  ZrRecord next;
  next.getField("a").setUInt32(1, 0);
  next.getField("c").setUInt32(3, 0);
  parent.lookupField("s").setRecord(next, 0);

  ZrRecord sub(ZrRecord::kUnbound);
  ASSERT_TRUE(parent.lookupField("s").getRecord(sub));
  EXPECT_EQ(sub.lookupField("a").getRevision(), (ZrFieldRevision{1, 1, 1, 1}));
  EXPECT_EQ(sub.lookupField("b").getType(), ZrValue::kNull);
  uint32_t c = 0;
  EXPECT_TRUE(sub.lookupField("c").getUInt32(c));
  EXPECT_EQ(c, 3u);
  EXPECT_TRUE(sub.lookupField("c").isDirty());

  // getRecord copies before a change; bindRecord changes the parent.
  sub.getField("x").setUInt32(1, 0);
  EXPECT_FALSE(ZrRecord(parent).lookupField("s").isValid() == false);
  ZrRecord check(ZrRecord::kUnbound);
  parent.lookupField("s").getRecord(check);
  EXPECT_FALSE(check.lookupField("x").isValid());
  parent.lookupField("s").bindRecord(bound);
  bound.getField("y").setUInt32(1, 0);
  parent.pack();
  parent.lookupField("s").getRecord(check);
  EXPECT_TRUE(check.lookupField("y").isValid());

  // Binary form round-trips.
  ZrRecord holder;
  holder.getField("bin").setRecord(next, ZrRecordField::kBinaryRecord);
  EXPECT_EQ(holder.lookupField("bin").getType(), ZrValue::kBinary);
  ZrRecord fromBinary(ZrRecord::kUnbound);
  ASSERT_TRUE(holder.lookupField("bin").getRecord(fromBinary));
  EXPECT_TRUE(fromBinary.lookupField("c").getUInt32(c));
  // A damaged binary is refused, not followed.
  const uint8_t junk[] = {0x0A, 0x01, 0x02, 0, 0, 0, 0x70, 0, 0, 0, 0};
  holder.getField("bad").setValue(ZrValue(junk, sizeof junk), 0);
  EXPECT_FALSE(holder.lookupField("bad").getRecord(fromBinary));
}

TEST(ZrRecordFieldTest, StringSetsKeepRemovedElementsAsNull) {
  ZrRecord r;
  r.getField("set").saveStringSet({L"x", L"y"});
  r.getField("set").saveStringSet({L"x"});
  std::set<std::wstring> loaded;
  r.lookupField("set").loadStringSet(loaded);
  EXPECT_EQ(loaded, (std::set<std::wstring>{L"x"}));
}

TEST(ZrRecordTest, CopyWithClearedRevisionsLeavesSourceAlone) {
  ZrRecord r;
  r.getField("a").setUInt32(1, 0);
  r.lookupField("a").setRevision({2, 2, 2, 2});
  EXPECT_TRUE(r.isInSync());
  ZrRecord copy(ZrRecord::kUnbound);
  copy.copyFrom(r, ZrRecord::kClearRevisions);
  EXPECT_TRUE(copy.lookupField("a").isDirty());
  EXPECT_TRUE(copy.hasDirtyField(0));
  EXPECT_FALSE(r.hasDirtyField(0));
  EXPECT_TRUE(copy.isInSync());  // 0.0 master equals 0.0 current
}

}  // namespace

TEST(ZrRecordTest, RevisionNumbersMustLieInsideTheirBlock) {
  ZrRecord r;
  r.getField("f").setUInt32(1, 0);
  r.lookupField("f").setRevision({7, 3, 7, 3});
  r.pack();
  Bytes b = bytesOf(*r.buffer());
  // The revision block 06 04 00 07 03 07 03: let its last number claim the
  // 16-bit form, whose two bytes lie in the next block.
  const Bytes revision = {0x06, 0x04, 0x00, 0x07, 0x03, 0x07, 0x03};
  auto at = std::search(b.begin(), b.end(), revision.begin(), revision.end());
  ASSERT_NE(at, b.end());
  at[6] = 0xFF;
  ZrRecord parsed(ZrRecord::kUnbound);
  std::wstring got;
  try {
    parsed.parse(true, bufferOf(b));
  } catch (const ZrException& e) {
    got = e.message();
  }
  // Refused whether the claimed bytes run into the next block or past the
  // end of the buffer.
  EXPECT_TRUE(got == L"invalid record: bad revision block size" || got == L"offset is past the end of buffer") << got;
}

namespace {

// Every reader over a record, nested records included: what a caller may do
// with a record once it has passed validation. Returns how many fields were
// read.
int readEverything(const ZrRecord& record, int depth = 0) {
  int fields = 0;
  (void)record.getObjectType().getName();
  (void)record.isInSync();
  (void)record.hasDirtyField(0);
  std::wostringstream os;
  record.print(os);
  record.printXml(os, 0);
  for (const char* name : {"", "a", "ab", "zzzzzzzzzz", "\xFF"}) (void)record.lookupField(name);
  for (ZrRecordFieldIterator it = record.beginFields(); it.hasNext(); ++it) {
    it.next();
    const ZrRecordField& f = it.field();
    ++fields;
    uint32_t index;
    EXPECT_EQ(record.findField(f.getName(), index).offset(), f.offset()) << f.getName();
    EXPECT_EQ(record.fieldAt(it.index()).offset(), f.offset());
    (void)f.getFlags();
    (void)f.getRevision();
    uint64_t n;
    std::wstring s;
    ZrValue v;
    if (f.getValue(v)) {
      v.getInteger(n, ZrValue::kUnsignedBlock);
      v.getString(s);
    }
    ZrRecord sub(ZrRecord::kUnbound);
    if (depth < 4 && f.getRecord(sub)) fields += readEverything(sub, depth + 1);
  }
  return fields;
}

// A record of every kind of block: a type, a revision, a short name, a text,
// a nested record and a nested record stored as binary.
Bytes sampleRecord() {
  ZrRecord inner;
  inner.getField("c").setUInt32(3, 0);
  ZrRecord r;
  r.setObjectTypePath(L"T.U", false);
  r.getField("ab").setUInt32(1, 0);
  r.lookupField("ab").setRevision({7, 3, 7, 3});
  r.getField("s").setString(L"x", 0);
  r.getField("r").setRecord(inner, 0);
  r.getField("b").setRecord(inner, ZrRecordField::kBinaryRecord);
  r.pack();
  return bytesOf(*r.buffer());
}

}  // namespace

// The root offset aimed at a block that is not a record block: validation
// must refuse it, as every reader would take it for a record block.
TEST(ZrRecordTest, ValidationRefusesARootThatIsNotARecordBlock) {
  const Bytes sample = sampleRecord();
  ZrRecord good(ZrRecord::kUnbound);
  good.parse(true, bufferOf(sample));
  const ZrContigBuf& buf = *good.buffer();
  const uint32_t toc = buf.slotValue(good.root(), zr_layout::kRecordTocSlot);
  const ZrRecordField field = good.lookupField("ab");
  const struct {
    const char* what;
    uint32_t root;
  } cases[] = {
      {"the record block", good.root()},
      {"a field block, whose short name would be taken for its TOC", field.offset()},
      {"the TOC", toc},
      {"a value block", field.getDataOffset()},
  };
  int taken = 0, refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = sample;
    for (uint32_t i = 0; i < 4; ++i) b[zr_layout::kRootAt + i] = uint8_t(c.root >> (24 - 8 * i));
    ZrRecord r(ZrRecord::kUnbound);
    try {
      r.parse(true, bufferOf(b));
      ++taken;
      EXPECT_EQ(readEverything(r), 6);
      uint32_t one = 0;
      EXPECT_TRUE(r.lookupField("ab").getUInt32(one));
      EXPECT_EQ(one, 1u);
    } catch (const ZrException& e) {
      ++refused;
      EXPECT_EQ(e.message(), L"invalid record: root is not a record block");
    }
  }
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(refused, 3);
}

// Calls taken(at, value, record) for each one-byte change of the sample
// (each byte set to each value that matters to its layout) that validation
// takes; returns how many it refused.
template <typename Taken>
int forEachTakenChangeOfTheSample(Taken taken) {
  const Bytes sample = sampleRecord();
  EXPECT_LT(sample.size(), 256u);  // every offset fits in a slot's last byte
  std::vector<uint8_t> values = {0x00, 0x01, 0x02, 0x03, 0x04, 0x7F, 0xFC, 0xFD, 0xFE, 0xFF};
  for (uint32_t at = zr_layout::kHeaderSize; at < sample.size(); ++at) values.push_back(uint8_t(at));
  int refused = 0;
  for (uint32_t at = zr_layout::kRootAt; at < sample.size(); ++at) {
    for (const uint8_t value : values) {
      if (sample[at] == value) continue;
      Bytes b = sample;
      b[at] = value;
      ZrRecord r(ZrRecord::kUnbound);
      try {
        r.parse(true, bufferOf(b));
      } catch (const ZrException&) {
        ++refused;
        continue;
      }
      taken(at, value, r);
    }
  }
  return refused;
}

// Every byte of a record set to each value that matters to its layout (the
// offset of every block among them, so every slot is aimed at every block):
// whatever validation takes, every reader reads without an exception.
TEST(ZrRecordTest, WhatValidationTakesReadsWithoutExceptions) {
  int taken = 0, failedToRead = 0;
  const int refused = forEachTakenChangeOfTheSample([&](uint32_t at, uint8_t value, ZrRecord& r) {
    ++taken;
    try {
      readEverything(r);
    } catch (const ZrException& e) {
      ++failedToRead;
      ADD_FAILURE() << "byte " << at << " = " << int(value) << ": " << zr::wstringToUtf8String(e.message());
    }
  });
  EXPECT_EQ(failedToRead, 0);
  // Damage inside texts and numbers is taken, damage to the structure is not.
  EXPECT_GT(taken, 100);
  EXPECT_GT(refused, 1000);
}

// Edits rewrite the slots and flags of fields in place. A record whose
// object type block lies over its field block validates as long as the
// flags byte, the type's last, is 0; setting the field's flags would end
// the type without its 0 byte, and the record, once packed and stored,
// would never be read again. Such bytes are refused.
TEST(ZrRecordTest, ValidationRefusesBlocksLyingOverEachOther) {
  const Bytes typeOverField = {
      0x00, 0x00, 0x00, 0x3F, 0x5A, 0x52, 0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x0D,  // header
      0x0A, 0x01, 0x02, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x23,              // record: TOC 24, type 35
      0x0A, 0x02, 0x01, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00, 0x00, 0x01,              // TOC: field 38
      0x12, 0x15, 0x00,                                                              // type: 18 bytes, to 53
      0x0F, 0x03, 0x03, 0x00, 0x00, 0x00, 0x36, 0x00, 0x00, 0x00, 0x3B, 0x00, 0x00,  // field: name 54, data 59
      0x00, 0x00, 0x00,                                                              // no revision, flags 0
      0x04, 0x15, 0x00, 'a',  0x00,                                                  // name
      0x03, 0x13, 0x00, 0x05};                                                       // value 5
  ASSERT_EQ(typeOverField.size(), 0x3Fu);
  ZrRecord r(ZrRecord::kUnbound);
  EXPECT_EQ(messageOf<ZrRecordException>([&] { r.parse(true, bufferOf(typeOverField)); }),
            L"invalid record: blocks overlap");
}

// Every byte of the sample set to each value that matters to its layout, as
// above: whatever validation takes, with every field's flags and revision
// rewritten and a field added, packs into bytes that validation takes again.
TEST(ZrRecordTest, WhatValidationTakesStaysValidWhenEditedAndPacked) {
  int taken = 0, unreadable = 0;
  forEachTakenChangeOfTheSample([&](uint32_t at, uint8_t value, ZrRecord& r) {
    ++taken;
    const uint32_t used = r.usedFieldCount();
    for (uint32_t i = 0; i < used; ++i) {
      ZrRecordField f = r.fieldAt(i);
      f.setFlags(ZrRecordField::kExtra);
      f.setRevision({1, 2, 3, 4});
    }
    r.getField("zz").setUInt32(5, 0);
    r.pack();
    ZrRecord back(ZrRecord::kUnbound);
    try {
      back.parse(true, r.buffer());
      EXPECT_EQ(back.usedFieldCount(), used + 1);
      for (uint32_t i = 0; i < used + 1; ++i) {
        const ZrRecordField f = back.fieldAt(i);
        EXPECT_EQ(f.getFlags(), std::strcmp(f.getName(), "zz") == 0 ? 0 : ZrRecordField::kExtra);
      }
    } catch (const ZrException& e) {
      ++unreadable;
      ADD_FAILURE() << "byte " << at << " = " << int(value) << ": " << zr::wstringToUtf8String(e.message());
    }
  });
  EXPECT_EQ(unreadable, 0);
  EXPECT_GT(taken, 100);
}

// A type path read from a record, stored again from its parsed form and read
// back, any number of times, stays the same type, trailing dots included.
TEST(ZrRecordTest, ObjectTypesSurviveRoundTrips) {
  const struct {
    const wchar_t* path;
    const wchar_t* stored;
    size_t components;
  } cases[] = {
      {L"A", L"A", 1},        {L"A.", L"A.", 2},          {L"A..", L"A..", 3},
      {L"A...", L"A...", 4},  {L".A", L".A", 2},          {L"A..B", L"A..B", 3},
      {L".", L".", 2},        {L"..", L"..", 3},          {L"ZrObject.", L"", 0},
      {L".ZrObject", L"", 0}, {L"ZrObject.A.", L"A.", 2}, {L"", L"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zr::wstringToUtf8String(c.path));
    ZrRecord r;
    r.setObjectTypePath(c.path, true);
    ZrObjectType previous = r.getObjectType();
    EXPECT_EQ(previous.getTypePath(), c.stored);
    EXPECT_EQ(previous.getComponentCount(), c.components);
    for (int round = 0; round < 3; ++round) {
      r.pack();
      ZrRecord parsed(ZrRecord::kUnbound);
      parsed.parse(true, bufferOf(bytesOf(*r.buffer())));
      EXPECT_EQ(parsed.getObjectType(), previous) << "round " << round;
      EXPECT_EQ(parsed.getObjectTypePath(), c.stored);
      // Stored again from the parsed form, as a copy into another record does.
      r = ZrRecord();
      r.setObjectType(parsed.getObjectType(), true);
      previous = parsed.getObjectType();
    }
  }
  // A lone empty component has the root type's empty path: taken as the root.
  ZrObjectType lone;
  lone.appendComponent(L"");
  ZrRecord r;
  EXPECT_EQ(messageOf<ZrRecordException>([&] { r.setObjectType(lone, false); }), L"tried to set object type to empty");
  r.setObjectType(lone, true);
  EXPECT_FALSE(r.getObjectType().hasComponents());
}

}  // namespace zrrecord_test

namespace zrrecord_test {
namespace {

ZR_THREADED_SUITE(ZrRecordSharingTest);

// A copy of a record read on another thread and dropped there, then the
// original written in place: the write must be ordered after the other
// thread's reads of the shared buffer, though nothing but the buffer's
// count connects the two threads (the flag below is relaxed on purpose).
// ThreadSanitizer reports the race when the count alone decides.
TEST(ZrRecordSharingTest, AWriteAfterACopyWasDroppedOnAnotherThreadIsOrderedAfterItsReads) {
  ZrRecord original;
  original.setObjectTypePath(L"ZrVersion", false);
  original.getField("major").setUInt32(5, 0);
  original.pack();
  auto copy = std::make_unique<ZrRecord>(original);
  std::atomic<bool> dropped{false};
  uint32_t seen = 0;
  std::thread reader([&] {
    copy->lookupField("major").getUInt32(seen);
    copy.reset();
    dropped.store(true, std::memory_order_relaxed);
  });
  while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
  original.getField("major").setUInt32(6, 0);
  reader.join();
  EXPECT_EQ(seen, 5u);
  uint32_t now = 0;
  EXPECT_TRUE(original.lookupField("major").getUInt32(now));
  EXPECT_EQ(now, 6u);
}

}  // namespace
}  // namespace zrrecord_test
