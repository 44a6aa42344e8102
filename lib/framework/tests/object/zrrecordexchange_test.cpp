#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrrecordwalk.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"

namespace zrrecordexchange_test {
namespace {

// One field of every kind, required and optional.
class RxItem : public ZrObject {
 public:
  std::wstring name;               // "dn", required
  std::wstring comment;            // "ca", optional, default empty, flags 128
  std::string orderBy;             // "order_by_fld", optional narrow text
  bool deleted = false;            // "d", required
  bool local = false;              // "fs", optional, default false, flags 1
  uint32_t flags = 15;             // "f", optional, default 15
  uint32_t creator = 0xFFFFFFFFu;  // "cr", optional, default all ones
  uint32_t count = 0;              // "n", required unsigned
  int32_t delta = 0;               // "s", required signed
  int64_t change = 0;              // "ch", required
  int64_t stamp = 0;               // "rsch", optional, default 0, flags 1
  ZrPath path;                     // "p", required

  void exchange(ZrRecordExchange& ex) override {
    ZrObject::exchange(ex);
    exchangeStringField(ex, "dn", name);
    exchangeStringFieldWithDefault(ex, "ca", comment, 0x80);
    exchangeStringFieldWithDefault(ex, "order_by_fld", orderBy, 0x80);
    exchangeBoolField(ex, "d", deleted);
    exchangeBoolFieldWithDefault(ex, "fs", local, false, 1);
    exchangeInt32FieldWithDefault(ex, "f", flags, 15, 0x80);
    exchangeInt32FieldWithDefault(ex, "cr", creator, 0xFFFFFFFFu, 0x80);
    exchangeInt32Field(ex, "n", count);
    exchangeSignedInt32Field(ex, "s", delta);
    exchangeInt64Field(ex, "ch", change);
    exchangeInt64FieldWithDefault(ex, "rsch", stamp, 0, 1);
    exchangePathField(ex, "p", path);
  }
};

class RxShape : public ZrObject {
 public:
  uint32_t sides = 0;
  void exchange(ZrRecordExchange& ex) override { exchangeInt32Field(ex, "sides", sides); }
};
class RxSquare : public RxShape {
 public:
  std::wstring label;
  void exchange(ZrRecordExchange& ex) override {
    RxShape::exchange(ex);
    exchangeStringField(ex, "label", label);
  }
};
class RxOther : public ZrObject {};
class RxAbstract : public RxShape {};

// Objects held in fields and vectors.
class RxHolder : public ZrObject {
 public:
  std::unique_ptr<RxShape> shape;              // "shape", required
  std::unique_ptr<RxShape> extra;              // "extra", optional
  std::vector<RxShape> list;                   // "list", by value
  std::vector<std::unique_ptr<RxShape>> refs;  // "refs", polymorphic
  void exchange(ZrRecordExchange& ex) override {
    exchangeObjectField(ex, "shape", shape);
    exchangeOptionalObjectField(ex, "extra", extra);
    exchangeObjectVectorField(ex, "list", list);
    exchangeObjectVectorField(ex, "refs", refs);
  }
};

// A chain of nodes, each optionally holding the next.
class RxNode : public ZrObject {
 public:
  std::unique_ptr<RxNode> next;
  void exchange(ZrRecordExchange& ex) override { exchangeOptionalObjectField(ex, "next", next); }
};

// A tree of nodes, each holding its children.
class RxTree : public ZrObject {
 public:
  std::vector<std::unique_ptr<RxTree>> kids;
  void exchange(ZrRecordExchange& ex) override { exchangeObjectVectorField(ex, "kids", kids); }
  size_t size() const {
    size_t n = 1;
    for (const auto& kid : kids) n += kid->size();
    return n;
  }
};

void registerTypes() {
  zrRegisterObjectFactory<RxItem>(L"RxItem", L"ZrObject");
  zrRegisterObjectFactory<RxShape>(L"RxShape", L"ZrObject");
  zrRegisterObjectFactory<RxSquare>(L"RxSquare", L"RxShape");
  zrRegisterObjectFactory<RxOther>(L"RxOther", L"ZrObject");
  zrRegisterAbstractObjectFactory<RxAbstract>(L"RxAbstract", L"RxShape");
  zrRegisterObjectFactory<RxHolder>(L"RxHolder", L"ZrObject");
  zrRegisterObjectFactory<RxNode>(L"RxNode", L"ZrObject");
  zrRegisterObjectFactory<RxTree>(L"RxTree", L"ZrObject");
}

class ZrRecordExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { registerTypes(); }

  static RxItem sampleItem() {
    RxItem item;
    item.name = L"n\u00e9me";
    item.deleted = true;
    item.count = 7;
    item.delta = -3;
    item.change = -9000000000LL;
    item.path = ZrPath(L"/1/2/3");
    return item;
  }

  // The message of the ZrRecordException that loading throws ("" when none).
  template <class T>
  static std::wstring loadError(T& object, const ZrRecord& record) {
    try {
      object.load(record);
    } catch (const ZrRecordException& e) {
      return e.message();
    }
    return L"";
  }
};

TEST_F(ZrRecordExchangeTest, RoundTripThroughPackedBytes) {
  RxItem item = sampleItem();
  item.comment = L"c";
  item.orderBy = "size";
  item.local = true;
  item.flags = 4;
  item.creator = 12;
  item.stamp = 77;
  ZrRecord record;
  item.save(record);
  EXPECT_EQ(record.getObjectTypePath(), L"RxItem");
  record.pack();
  ZrRecord parsed;
  parsed.parse(true, record.buffer());

  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(parsed);
  auto* loaded = dynamic_cast<RxItem*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name, item.name);
  EXPECT_EQ(loaded->comment, L"c");
  EXPECT_EQ(loaded->orderBy, "size");
  EXPECT_TRUE(loaded->deleted);
  EXPECT_TRUE(loaded->local);
  EXPECT_EQ(loaded->flags, 4u);
  EXPECT_EQ(loaded->creator, 12u);
  EXPECT_EQ(loaded->count, 7u);
  EXPECT_EQ(loaded->delta, -3);
  EXPECT_EQ(loaded->change, -9000000000LL);
  EXPECT_EQ(loaded->stamp, 77);
  EXPECT_EQ(loaded->path, ZrPath(L"/1/2/3"));
  // Optional fields carry the caller's flags, required ones keep theirs (0 when new).
  EXPECT_EQ(parsed.lookupField("fs").getFlags(), 1);
  EXPECT_EQ(parsed.lookupField("rsch").getFlags(), 1);
  EXPECT_EQ(parsed.lookupField("dn").getFlags(), 0);
}

TEST_F(ZrRecordExchangeTest, StoredKindsMatchTheTable) {
  ZrRecord record;
  RxItem item = sampleItem();
  item.creator = 0xFFFFFFFFu;
  item.flags = 16;
  item.orderBy = "x";
  item.save(record);
  struct Case {
    const char* field;
    int kind;
  };
  const Case cases[] = {{"dn", ZrValue::kString},  {"order_by_fld", ZrValue::kString},
                        {"d", ZrValue::kBool},     {"f", ZrValue::kUnsigned},
                        {"n", ZrValue::kUnsigned}, {"s", ZrValue::kSigned},
                        {"ch", ZrValue::kSigned},  {"p", ZrValue::kPath}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ASSERT_TRUE(record.lookupField(c.field).isValid());
    EXPECT_EQ(record.lookupField(c.field).getType(), c.kind);
  }
  // The all-ones default is not written; set explicitly it is 2^32 - 1, unsigned.
  EXPECT_FALSE(record.lookupField("cr").isValid());
  ZrRecordAccess::setInt32(record, "cr", 0xFFFFFFFFu, 0x80);
  uint64_t wide = 0;
  ASSERT_TRUE(record.lookupField("cr").getUInt64(wide));
  EXPECT_EQ(wide, 4294967295ull);
  RxItem back;
  back.creator = 0;
  back.load(record);
  EXPECT_EQ(back.creator, 0xFFFFFFFFu);
  // The signed 32-bit kind sign-extends: -3 is the 64-bit -3.
  int64_t s64 = 0;
  ASSERT_TRUE(record.lookupField("s").getInt64(s64));
  EXPECT_EQ(s64, -3);
}

TEST_F(ZrRecordExchangeTest, OptionalFieldsAreWrittenOnlyWhenNotDefaultOrAlreadyThere) {
  struct Case {
    uint32_t value;
    bool fieldBefore;
    bool written;
  };
  const Case cases[] = {{15, false, false}, {16, false, true}, {15, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ZrRecord record;
    if (c.fieldBefore) ZrRecordAccess::setInt32(record, "f", 99, 0x80);
    ZrRecordAccess::setInt32IfNotDefault(record, "f", c.value, 15, 0x80);
    uint32_t out = 0;
    EXPECT_EQ(ZrRecordAccess::getInt32(record, "f", out), c.written ? 0 : 2);
    if (c.written) {
      EXPECT_EQ(out, c.value);
    }
  }
  // Same rule for every optional kind, through an object's exchange.
  ZrRecord record;
  sampleItem().save(record);
  for (const char* absent : {"ca", "order_by_fld", "fs", "f", "cr", "rsch"}) {
    EXPECT_FALSE(record.lookupField(absent).isValid()) << absent;
  }
}

TEST_F(ZrRecordExchangeTest, MissingOptionalFieldsTakeTheirDefaults) {
  ZrRecord record;
  sampleItem().save(record);
  RxItem item;
  item.comment = L"stale";
  item.orderBy = "stale";
  item.local = true;
  item.flags = 1;
  item.creator = 2;
  item.stamp = 3;
  item.load(record);
  EXPECT_EQ(item.comment, L"");
  EXPECT_EQ(item.orderBy, "");
  EXPECT_FALSE(item.local);
  EXPECT_EQ(item.flags, 15u);
  EXPECT_EQ(item.creator, 0xFFFFFFFFu);
  EXPECT_EQ(item.stamp, 0);
  // A wrongly typed optional field counts as missing.
  ZrRecordAccess::setString(record, "f", L"text", 0x80);
  item.flags = 1;
  item.load(record);
  EXPECT_EQ(item.flags, 15u);
}

TEST_F(ZrRecordExchangeTest, RequiredFieldFailuresThrowWithStatus) {
  zrtest::LogCapture capture(zrGetLogger(L"framework.record_exchange"), ZR_LOG_ERROR);
  ZrRecord full;
  sampleItem().save(full);

  // Missing: status 2.
  ZrRecord noName;
  sampleItem().save(noName);
  noName.lookupField("dn").setValue(ZrValue(), 0x80);  // a null field holds no string: status 1
  RxItem item;
  EXPECT_EQ(loadError(item, noName), L"exchange of dn failed with status 1");
  ZrRecord empty;
  EXPECT_EQ(loadError(item, empty), L"exchange of dn failed with status 2");
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_NE(capture.messages().back().find(L"THROW: ZrRecordException: exchange of dn failed with status 2"),
            std::wstring::npos);

  // An unsigned field stored as a string: status 1 and the member reset to 0.
  ZrRecord wrong;
  sampleItem().save(wrong);
  ZrRecordAccess::setString(wrong, "n", L"7", 0x80);
  item.count = 5;
  EXPECT_EQ(loadError(item, wrong), L"exchange of n failed with status 1");
  EXPECT_EQ(item.count, 0u);

  // Each typed getter: 0 found, 1 other kind (output reset), 2 missing.
  uint32_t u = 9;
  EXPECT_EQ(ZrRecordAccess::getInt32(full, "n", u), 0);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(ZrRecordAccess::getInt32(full, "s", u), 1);  // signed is not unsigned
  EXPECT_EQ(u, 0u);
  std::wstring text = L"x";
  EXPECT_EQ(ZrRecordAccess::getString(full, "zz", text), 2);
  EXPECT_EQ(text, L"");
  ZrPath path(L"/old");
  EXPECT_EQ(ZrRecordAccess::getPath(full, "dn", path), 1);
  EXPECT_TRUE(path.isEmpty());
  bool b = true;
  EXPECT_EQ(ZrRecordAccess::getBool(full, "ch", b), 1);
  EXPECT_FALSE(b);
}

TEST_F(ZrRecordExchangeTest, ObjectFieldsNestRecordsAndCheckTheClass) {
  RxHolder holder;
  auto square = std::make_unique<RxSquare>();
  square->sides = 4;
  square->label = L"sq";
  holder.shape = std::move(square);
  ZrRecord record;
  holder.save(record);
  EXPECT_EQ(record.lookupField("shape").getType(), ZrValue::kRecord);
  EXPECT_FALSE(record.lookupField("extra").isValid());  // null optional: not written

  RxHolder loaded;
  loaded.extra = std::make_unique<RxShape>();  // replaced by the default (null)
  loaded.load(record);
  auto* sq = dynamic_cast<RxSquare*>(loaded.shape.get());
  ASSERT_NE(sq, nullptr);  // the class comes from the nested record's type
  EXPECT_EQ(sq->sides, 4u);
  EXPECT_EQ(sq->label, L"sq");
  EXPECT_EQ(loaded.extra, nullptr);

  // A null object is stored as the null value and loads without error, also when required.
  RxHolder nulls;
  ZrRecord nullRecord;
  nulls.save(nullRecord);
  EXPECT_EQ(nullRecord.lookupField("shape").getType(), ZrValue::kNull);
  loaded.shape = std::make_unique<RxShape>();
  EXPECT_EQ(loadError(loaded, nullRecord), L"");
  EXPECT_EQ(loaded.shape, nullptr);

  // A nested record of a class that is not the member's: status 1.
  for (const wchar_t* type : {L"RxOther", L"Unregistered", L"RxAbstract.RxShape"}) {
    SCOPED_TRACE(type);
    ZrRecord bad;
    nulls.save(bad);
    ZrRecord nested;
    nested.setObjectTypePath(type, false);
    ZrRecordAccess::setInt32(nested, "sides", 3, 0x80);
    bad.getField("shape").setRecord(nested, 0x80);
    bad.getField("extra").setRecord(nested, 0x80);
    std::unique_ptr<RxShape> member = std::make_unique<RxShape>();
    ZrRecordExchange ex(&bad, ZrRecordExchange::kLoad);
    exchangeOptionalObjectField(ex, "extra", member);
    EXPECT_EQ(member, nullptr);
    EXPECT_EQ(loadError(loaded, bad), L"exchange of shape failed with status 1");
  }
}

TEST_F(ZrRecordExchangeTest, ObjectVectorsUseIndexedFieldsEndedByNull) {
  RxHolder holder;
  holder.shape = std::make_unique<RxShape>();
  for (uint32_t i = 0; i < 3; ++i) {
    holder.list.emplace_back();
    holder.list.back().sides = i + 3;
  }
  holder.refs.push_back(std::make_unique<RxShape>());
  auto sq = std::make_unique<RxSquare>();
  sq->label = L"s";
  holder.refs.push_back(std::move(sq));
  ZrRecord record;
  holder.save(record);

  ZrRecord list(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("list").getRecord(list));
  ASSERT_EQ(list.usedFieldCount(), 4u);
  const char* names[] = {"0000000000", "0000000001", "0000000002", "0000000003"};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_STREQ(list.fieldAt(i).getName(), names[i]);
  EXPECT_EQ(list.fieldAt(2).getType(), ZrValue::kRecord);
  EXPECT_EQ(list.fieldAt(3).getType(), ZrValue::kNull);

  RxHolder loaded;
  loaded.list.emplace_back();  // cleared first
  loaded.load(record);
  ASSERT_EQ(loaded.list.size(), 3u);
  EXPECT_EQ(loaded.list[2].sides, 5u);
  ASSERT_EQ(loaded.refs.size(), 2u);
  EXPECT_EQ(dynamic_cast<RxSquare&>(*loaded.refs[1]).label, L"s");

  // An empty vector is the single null field "0000000000"; saving it over a
  // longer one leaves the old elements null, so they do not come back.
  holder.list.clear();
  holder.save(record);
  ASSERT_TRUE(record.lookupField("list").getRecord(list));
  EXPECT_EQ(list.lookupField("0000000000").getType(), ZrValue::kNull);
  loaded.load(record);
  EXPECT_TRUE(loaded.list.empty());

  // A gap at index 1 ends the list after one element.
  ZrRecord gap;
  ZrRecord elements;
  ZrRecord one;
  one.setObjectTypePath(L"RxShape", false);
  ZrRecordAccess::setInt32(one, "sides", 8, 0x80);
  elements.getField("0000000000").setRecord(one, 0x80);
  elements.getField("0000000002").setRecord(one, 0x80);
  gap.getField("list").setRecord(elements, 0x80);
  ZrRecordExchange ex(&gap, ZrRecordExchange::kLoad);
  std::vector<RxShape> out;
  exchangeObjectVectorField(ex, "list", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sides, 8u);

  // Not a record at all: status 1; missing: status 2.
  ZrRecordAccess::setInt32(gap, "refs", 1, 0x80);
  std::vector<std::unique_ptr<RxShape>> refs;
  try {
    exchangeObjectVectorField(ex, "refs", refs);
    FAIL();
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of refs failed with status 1");
  }
  EXPECT_THROW(exchangeObjectVectorField(ex, "nothing", refs), ZrRecordException);
}

TEST_F(ZrRecordExchangeTest, ObjectFieldsSurviveBinaryStorage) {
  // A record stored as binary in a field loads like a nested record.
  ZrRecord nested;
  nested.setObjectTypePath(L"RxShape", false);
  ZrRecordAccess::setInt32(nested, "sides", 6, 0x80);
  ZrRecord record;
  record.getField("shape").setRecord(nested, ZrRecordField::kBinaryRecord);
  ASSERT_EQ(record.lookupField("shape").getType(), ZrValue::kBinary);
  std::unique_ptr<RxShape> member;
  ZrRecordExchange ex(&record, ZrRecordExchange::kLoad);
  exchangeObjectField(ex, "shape", member);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->sides, 6u);
}

// Rewrites the data slot of the field at the given path so that it points at
// the record block at target.
void pointDataSlotAt(ZrContigBuf& buf, uint32_t recordBlock, uint32_t target) {
  const uint32_t toc = buf.slotValue(recordBlock, 0);
  const uint32_t field = buf.slotValue(toc, 0);
  buf.writeU32At(buf.slotAt(field, 1), target);
}

TEST_F(ZrRecordExchangeTest, CyclicRecordFromUncheckedBytesDoesNotRecurseForever) {
  // node -> node -> null, packed; then the inner node's "next" is made to point
  // back at the outer record block and the bytes are parsed without validation.
  RxNode chain;
  chain.next = std::make_unique<RxNode>();
  chain.next->next = std::make_unique<RxNode>();
  ZrRecord record;
  chain.save(record);
  record.pack();
  std::shared_ptr<ZrContigBuf> buf(record.buffer()->clone());
  const uint32_t root = buf->readU32At(9);
  const uint32_t inner = buf->slotValue(buf->slotValue(buf->slotValue(root, 0), 0), 1);
  pointDataSlotAt(*buf, inner, root);
  ZrRecord cyclic;
  cyclic.parse(false, buf);

  RxNode loaded;
  loaded.load(cyclic);  // ends: the depth limit refuses the nesting beyond it
  int depth = 0;
  for (const RxNode* n = &loaded; n->next; n = n->next.get()) ++depth;
  EXPECT_GT(depth, 2);
  EXPECT_LE(depth, ZrRecordAccess::kMaxObjectDepth);

  // At the most verbose level the load logs the record it loads; that dump
  // meets the same limit and ends in the record exception.
  ZrLogger* const log = zrGetLogger(L"framework.record");
  const int level = log->getLevel();
  log->setLevel(ZR_LOG_TRACE_TIMING);
  RxNode logged;
  EXPECT_THROW(logged.load(cyclic), ZrRecordException);
  log->setLevel(level);
}

// levels of nodes, each with fanOut children that are one record stored as
// binary; packing keeps one copy of it, so the record stays small however
// many nodes it stands for.
ZrRecord sharedTree(int levels, uint32_t fanOut) {
  ZrRecord node;
  node.setObjectTypePath(L"RxTree", false);
  ZrRecord kids;
  char name[11];
  const uint32_t count = levels > 0 ? fanOut : 0;
  if (count > 0) {
    const ZrRecord child = sharedTree(levels - 1, fanOut);
    for (uint32_t i = 0; i < count; ++i) {
      ZrRecordAccess::indexName(i, name);
      kids.getField(name).setRecord(child, ZrRecordField::kBinaryRecord);
    }
  }
  ZrRecordAccess::indexName(count, name);
  kids.getField(name).setValue(ZrValue(), 0x80);
  node.getField("kids").setRecord(kids, 0x80);
  node.pack();
  return node;
}

TEST_F(ZrRecordExchangeTest, ObjectsSharingOneBinaryRecordAreBuiltWithinABudget) {
  // 3^4 leaves: every path through the shared records is built.
  RxTree small;
  small.load(sharedTree(4, 3));
  EXPECT_EQ(small.size(), 1u + 3 + 9 + 27 + 81);

  // 4^14 leaves from a few kilobytes: building them all would take hours and
  // every byte of memory. Past the walk's budget no more nested objects are
  // built, and each vector ends at the first element that was not, as it
  // does at any element that cannot be loaded.
  const ZrRecord huge = sharedTree(14, 4);
  const uint32_t bytes = huge.buffer()->size();
  EXPECT_LT(bytes, 8192u);
  RxTree tree;
  tree.load(huge);
  EXPECT_GT(tree.size(), 14u);
  EXPECT_LE(tree.size(), 1 + std::max<uint64_t>(ZrRecordWalk::kMinBudget, bytes));
}

}  // namespace
}  // namespace zrrecordexchange_test
