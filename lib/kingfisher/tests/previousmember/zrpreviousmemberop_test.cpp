// The previous-member test: which removal counts (the latest, an unsynced
// one at once, the first of a tie), what an unreadable membership map or
// entry does, its record form and clone, and the deleted-files query it
// serves run on the three stores.

#include "previousmember/zrpreviousmemberop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/zrdatabaselistener.h"
#include "dsobject/zrrefvectormembership.h"
#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrrecordwire.h"
#include "text/zrunicode.h"
#include "zrkingfisherobjecttypes.h"

namespace zrpreviousmemberop_test {
namespace {

// Membership maps are built by hand, placed in a file group's "vm" field, and given to the
// operator of one folder or the other. The same builders serve the direct tests, where a record is
// passed straight to test(), and the store suite, where the query applies the operator to seeded
// records. The two folders differ in the last letter, which fixes the order of their entries and
// with it the outcome of a tie. Errors are observed through the operator's logger, since an
// unreadable entry gives no other sign.
const ZrDsId kFolderA(L"/zr/12/1_a");
const ZrDsId kFolderB(L"/zr/12/1_b");

// One membership of the tested object: the owning folder and its removal
// change id ("rmch"; none: the field is absent, as for a membership never
// removed).
struct Removal {
  ZrDsId folder;
  // Absent and 0 are different cases: absent means no "rmch" field at all, while 0 writes one that
  // stands for a removal not synced yet.
  std::optional<int64_t> changeId;
};

// The "vm" sub-record of the memberships, in key order.
ZrRecord membershipMap(const std::vector<Removal>& removals) {
  ZrRecord map;
  // Ranks run 1024, 2048 and so on, so entries of one map never share a rank.
  uint32_t rank = 1024;
  for (const Removal& removal : removals) {
    ZrRefVectorMembership membership(removal.folder, L"filefolder", rank);
    rank += 1024;
    membership.setRemoved(removal.changeId.has_value());
    ZrRecord entry;
    membership.save(entry);
    // Written after save, so the record ends up with the change id of the test case whatever save
    // put there.
    if (removal.changeId) entry.getField("rmch").setInt64(*removal.changeId, 0);
    // Fields are named by the membership key, so entries with equal keys would land in one field;
    // the cases therefore name each folder once.
    map.getField(zr::toNarrow(membership.getKey()).c_str()).setRecord(entry, 0);
  }
  return map;
}

// A file group at path holding the memberships.
ZrRecord fileWith(const ZrDsId& path, const std::vector<Removal>& removals) {
  ZrFileGroup group;
  group.setDsId(path);
  group.setName(L"f.txt");
  ZrRecord record;
  group.save(record);
  // Replaces the group's own memberships after save, so the hand-built map is the one the operator
  // reads.
  record.getField("vm").setRecord(membershipMap(removals), 0);
  return record;
}

// Keeps the DsIds of the records a query hands over.
class PathCollector : public ZrDatabaseListener {
 public:
  // The record is owned here and freed on return, so just its path text is kept. A set makes the
  // order in which a store delivers records irrelevant.
  void handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) override {
    paths.insert(zrlocalvolumetest::pathOf(*record).getPath());
  }
  std::set<std::wstring> paths;
};

ZrLogger* opLog() { return zrGetLogger(L"datastore.testop.previousmemberop"); }

class ZrPreviousMemberOpTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterKingfisherObjectTypes(); }
};

TEST_F(ZrPreviousMemberOpTest, TheLatestRemovalDecides) {
  // In the first row A's 10 loses to B's 20, so B passes. In the unsynced row both pass: the
  // operator for A accepts its 0 at once, and for B the 20 is still the highest number. In the tie
  // the second 20 does not displace the first, so a later entry needs a strictly greater id to
  // win. A membership without a removal never competes, which is why B's 5 suffices beside a live
  // A.
  const struct {
    const char* name;
    std::vector<Removal> removals;
    bool fromA;
    bool fromB;
  } cases[] = {
      {"B removed later", {{kFolderA, 10}, {kFolderB, 20}}, false, true},
      {"A removed later", {{kFolderA, 30}, {kFolderB, 20}}, true, false},
      {"unsynced removal from A passes at once", {{kFolderA, 0}, {kFolderB, 20}}, true, true},
      {"tie: the entry read first", {{kFolderA, 20}, {kFolderB, 20}}, true, false},
      {"never removed", {{kFolderA, std::nullopt}, {kFolderB, std::nullopt}}, false, false},
      {"a removal beats a live membership", {{kFolderA, std::nullopt}, {kFolderB, 5}}, false, true},
      {"no memberships", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ZrRecord record = fileWith(ZrDsId(L"/zr/12/1_f"), c.removals);
    EXPECT_EQ(ZrPreviousMemberOp(kFolderA).test(record), c.fromA);
    EXPECT_EQ(ZrPreviousMemberOp(kFolderB).test(record), c.fromB);
  }
}

TEST_F(ZrPreviousMemberOpTest, UnreadableMembershipsFailOrAreSkippedWithAnErrorLine) {
  // The capture has to exist before the first test() call, as the messages are counted exactly.
  zrtest::LogCapture capture(opLog(), ZR_LOG_ERROR);
  ZrRecord noMap = fileWith(ZrDsId(L"/zr/12/1_f"), {});
  noMap.getField("vm").setInt32(3, 0);  // not a sub-record
  EXPECT_FALSE(ZrPreviousMemberOp(kFolderA).test(noMap));
  // Has neither a map nor an id, so the path in its message is empty; that leaves the two spaces
  // before "failed" expected below.
  ZrRecord bare;
  EXPECT_FALSE(ZrPreviousMemberOp(kFolderA).test(bare));
  std::vector<std::wstring> messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find(L" Fetching membership vector for /zr/12/1_f failed"), std::wstring::npos);
  EXPECT_NE(messages[1].find(L" Fetching membership vector for  failed"), std::wstring::npos);

  // Three broken entries around a good one: each broken one is logged and
  // passed over, the good one still decides.
  capture.clear();
  // The good entry has the low id 7 on purpose. The broken ones carry 50, so if either of those
  // were counted it would beat A and turn the result.
  ZrRecord record = fileWith(ZrDsId(L"/zr/12/1_g"), {{kFolderA, 7}});
  ZrRecord map(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("vm").getRecord(map));
  // The broken entries are added to a copy, which then replaces the whole "vm" field.
  ZrRecord copy(map);
  copy.getField("a_not_a_record").setInt32(1, 0);
  const ZrRecord folderB = membershipMap({{kFolderB, 50}});
  ZrRecord entry(ZrRecord::kUnbound);
  // Takes B's well-formed entry as the base, so that the text change id is the one thing wrong
  // with it.
  ASSERT_TRUE(folderB.fieldAt(0).getRecord(entry));
  ZrRecord withoutVp;
  // Holds a change id but no owning folder.
  withoutVp.getField("rmch").setInt64(50, 0);
  copy.getField("b_no_path").setRecord(withoutVp, 0);
  ZrRecord textChangeId(entry);
  textChangeId.getField("rmch").setString(L"50", 0);
  copy.getField("c_text_change_id").setRecord(textChangeId, 0);
  record.getField("vm").setRecord(copy, 0);
  EXPECT_TRUE(ZrPreviousMemberOp(kFolderA).test(record));
  EXPECT_FALSE(ZrPreviousMemberOp(kFolderB).test(record));
  messages = capture.messages();
  // Three broken entries times two test() calls. The non-record gives the subrecord message, once
  // per call, so 2; the entry without a path and the one with a text change id both give the path
  // message, so 2 times 2 is 4.
  ASSERT_EQ(messages.size(), 6u);  // three per test
  EXPECT_EQ(zrtest::countLinesContaining(messages, L" Subrecord fetch failed for object /zr/12/1_g"), 2u);
  EXPECT_EQ(zrtest::countLinesContaining(messages, L" Could not fetch path for /zr/12/1_g"), 4u);
}

TEST_F(ZrPreviousMemberOpTest, RecordFormAndCloneKeepTheCollection) {
  ZrPreviousMemberOp op(kFolderB);
  EXPECT_EQ(op.getMapFieldName(), "vm");
  EXPECT_EQ(op.getMode(), ZrMapOp::kModeAnyEntry);
  const ZrRecord parsed = zrtest::onTheWire(op);
  // The type path lists the class chain from the most derived class to the base.
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrPreviousMemberOp.ZrMemberOp.ZrMapOp.ZrTestOp");
  ZrPath stored;
  ASSERT_TRUE(parsed.lookupField("prev_mem_id").getPath(stored));
  EXPECT_EQ(stored.getPath(), kFolderB.getPath());

  const ZrRecord file = fileWith(ZrDsId(L"/zr/12/1_f"), {{kFolderA, 10}, {kFolderB, 20}});
  // Goes through the object manager, so the type has to be registered, which SetUp does.
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(parsed);
  auto* loaded = dynamic_cast<ZrPreviousMemberOp*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getPreviousMemberId(), kFolderB);
  EXPECT_EQ(loaded->getMode(), ZrMapOp::kModeAnyEntry);
  // The loaded operator asks for B, whose 20 beats A's 10; the clone below asks for A and must
  // refuse the same file.
  EXPECT_TRUE(loaded->test(file));
  std::unique_ptr<ZrTestOp> clone = ZrPreviousMemberOp(kFolderA).clone();
  ASSERT_NE(dynamic_cast<ZrPreviousMemberOp*>(clone.get()), nullptr);
  EXPECT_FALSE(clone->test(file));

  ZrRecord incomplete(parsed);
  // The field is present but holds a number instead of a path. Load must throw and not leave an
  // operator with no folder.
  incomplete.getField("prev_mem_id").setInt32(1, 0);
  ZrPreviousMemberOp refused;
  try {
    refused.load(incomplete);
    FAIL() << "loaded without a path";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of prev_mem_id failed with status 1");
  }
}

// ---- The deleted-files query on the three stores ----

template <class Store>
class ZrPreviousMemberOpStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrlocalvolumetest::prepareTypes();
    zrRegisterKingfisherObjectTypes();
  }
  // The volume goes first, while the store beneath it is still alive.
  void TearDown() override { m_rig.volume.reset(); }

  // The DsIds of the stored file groups that pass the operator.
  std::set<std::wstring> filesPassing(ZrLocalVolume& volume, std::unique_ptr<ZrTestOp> op) {
    ZrQuery query(nullptr);
    // The path is the root, so files are picked by type and operator and not by where they lie.
    query.setPath(ZrDsId(L"/"));
    // The query takes ownership of the operator. The object type is looked up by name from the
    // registered factory.
    query.addTest(ZrObjectManager::instance().getFactory(L"ZrFileGroup").getObjectType(), std::move(op));
    PathCollector found;
    {
      // The state lock is held for the whole query, and the inner block releases it before the
      // result is returned.
      ZrReaderLock state(volume.getStateLock());
      EXPECT_EQ(DBS_SUCCESS, volume.getDatabase()->executeQuery(&query, &found));
    }
    return found.paths;
  }

  Store m_store;
  zrlocalvolumetest::VolumeRig m_rig;
};

using Stores =
    ::testing::Types<zrlocalvolumetest::MemStore, zrlocalvolumetest::BdbStore, zrlocalvolumetest::SqliteStore>;
TYPED_TEST_SUITE(ZrPreviousMemberOpStoreTest, Stores);

// A's list gets 1_1, where 20 beats 10, and 1_4, whose removal is unsynced. B's list gets 1_2. The
// file still in A has no removal, and 1_5 was removed from a third folder, so both stay out of
// either list.
TYPED_TEST(ZrPreviousMemberOpStoreTest, EachFolderListsTheFilesLastRemovedFromIt) {
  const ZrDsId laterFromA(L"/zr/12/1_1");
  const ZrDsId laterFromB(L"/zr/12/1_2");
  const ZrDsId stillInA(L"/zr/12/1_3");
  const ZrDsId unsyncedFromA(L"/zr/12/1_4");
  const ZrDsId elsewhere(L"/zr/12/1_5");
  ZrLocalVolume& volume =
      zrlocalvolumetest::openSeeded(this->m_rig, this->m_store, 7, false,
                                    {{laterFromA, fileWith(laterFromA, {{kFolderA, 20}, {kFolderB, 10}})},
                                     {laterFromB, fileWith(laterFromB, {{kFolderA, 10}, {kFolderB, 20}})},
                                     {stillInA, fileWith(stillInA, {{kFolderA, std::nullopt}})},
                                     {unsyncedFromA, fileWith(unsyncedFromA, {{kFolderA, 0}})},
                                     {elsewhere, fileWith(elsewhere, {{ZrDsId(L"/zr/12/1_c"), 30}})}});

  EXPECT_EQ(this->filesPassing(volume, std::make_unique<ZrPreviousMemberOp>(kFolderA)),
            (std::set<std::wstring>{laterFromA.getPath(), unsyncedFromA.getPath()}));
  EXPECT_EQ(this->filesPassing(volume, std::make_unique<ZrPreviousMemberOp>(kFolderB)),
            (std::set<std::wstring>{laterFromB.getPath()}));
}

}  // namespace
}  // namespace zrpreviousmemberop_test
