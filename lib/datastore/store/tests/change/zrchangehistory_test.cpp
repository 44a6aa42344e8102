/*
 * Tests the list of changes kept with an object: its stored form, its reading of damaged data and
 * its use by an owner. A history is a record with a size "h_sz", a counter "h_n" and a nested list
 * "h_v", whose entries are records under ten-digit index names, ended by a null field. Entries
 * stay records until getChange builds the change named by "c_t", so a bad entry surfaces when it
 * is asked for and not when the history loads. CtTrackedItem plays the owner and keeps its history
 * in "c_h". The last test damages a stored owner byte by byte to show that failures stay within
 * ZrException.
 */
#include "change/zrchangehistory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "change/zrchange.h"
#include "change/zrchangetrackableobject.h"
#include "change/zrmovechange.h"
#include "change/zrrenamechange.h"
#include "log/zrlog.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrdynamictype.h"
#include "zrchangetestutil.h"

namespace zrchangehistory_test {
namespace {

using zrtest::fieldNames;
using zrtest::reparsed;

// A minimal owner of a history, as files and folders are.
class CtTrackedItem : public ZrObject, public ZrChangeTrackableObject {
 public:
  std::wstring name;
  // Serves both saving and loading, depending on the exchange passed in. The name "dn" is a
  // required field here, which the test of owners uses to make a nested record fail to load.
  void exchange(ZrRecordExchange& ex) override {
    ZrObject::exchange(ex);
    exchangeStringField(ex, "dn", name);
    exchangeChangeHistory(ex);
  }
};

class ChangeHistoryTest : public zrtest::ChangeTest {
 protected:
  void SetUp() override {
    // The base set-up comes first; the owner class is then registered so that the object manager
    // can build it from a stored type path.
    zrtest::ChangeTest::SetUp();
    zrRegisterObjectFactory<CtTrackedItem>(L"CtTrackedItem", L"ZrObject");
  }
};

// Builds a change of kind T with the two fields that loading requires; anything specific to the
// kind is set by the caller.
template <class T>
T change(int64_t time, uint32_t user) {
  T c;
  c.setTimeOfChange(time);
  c.setUser(user);
  return c;
}

// The object saved into a new record, packed: its canonical bytes.
std::vector<uint8_t> packedBytes(ZrObject& object) {
  ZrRecord record;
  object.save(record);
  record.pack();
  const std::shared_ptr<ZrContigBuf> buffer = record.buffer();
  return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
}

// Takes an rvalue so that a temporary from change() can be saved directly within an expression.
ZrRecord savedChange(ZrChange&& c) {
  ZrRecord record;
  c.save(record);
  return record;
}

// The defaults of a history that was never filled: room for 5 changes, counter 0 and no entries.
void expectFresh(const ZrChangeHistory& history) {
  EXPECT_EQ(history.getSize(), 5u);
  EXPECT_EQ(history.getCounter(), 0u);
  EXPECT_EQ(history.getEntryCount(), 0u);
}

TEST_F(ChangeHistoryTest, SavedEntriesAreIndexedRecordsEndedByANullField) {
  ZrChangeHistory empty;
  ZrRecord emptyRecord;
  empty.save(emptyRecord);
  EXPECT_EQ(emptyRecord.getObjectTypePath(), L"ZrChangeHistory");
  EXPECT_EQ(emptyRecord.usedFieldCount(), 0u);  // defaults and an empty list write nothing

  ZrChangeHistory history;
  history.setSize(7);
  history.setCounter(3);
  auto add = change<ZrAddChange>(100, 1);
  auto rename = change<ZrRenameChange>(200, 2);
  rename.setOldName(L"a.txt");
  rename.setNewName(L"b.txt");
  ASSERT_TRUE(history.setChange(0, add));
  ASSERT_TRUE(history.setChange(1, rename));
  // Two entries are held, so index 2 would append and 0 or 1 would replace; index 3 would leave a
  // hole and is refused with false.
  EXPECT_FALSE(history.setChange(3, add));  // no gaps
  ZrRecord record;
  history.save(record);
  EXPECT_EQ(fieldNames(record), "h_n,h_sz,h_v");

  ZrRecord list(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("h_v").getRecord(list));
  // Two changes give three fields, the third being the null terminator. The zero-padded names have
  // the same length, so sorting them by text gives the numeric order.
  EXPECT_EQ(fieldNames(list), "0000000000,0000000001,0000000002");
  EXPECT_EQ(list.lookupField("0000000000").getType(), ZrValue::kRecord);
  EXPECT_EQ(list.lookupField("0000000001").getType(), ZrValue::kRecord);
  EXPECT_EQ(list.lookupField("0000000002").getType(), ZrValue::kNull);

  ZrChangeHistory loaded;
  loaded.load(reparsed(record));
  EXPECT_EQ(loaded.getSize(), 7u);
  EXPECT_EQ(loaded.getCounter(), 3u);
  ASSERT_EQ(loaded.getEntryCount(), 2u);
  std::unique_ptr<ZrChange> first = loaded.getChange(0);
  ASSERT_NE(dynamic_cast<ZrAddChange*>(first.get()), nullptr);
  EXPECT_EQ(first->getTimeOfChange(), 100);
  std::unique_ptr<ZrChange> second = loaded.getChange(1);
  auto* renamed = dynamic_cast<ZrRenameChange*>(second.get());
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->getUser(), 2u);
  EXPECT_EQ(renamed->getOldName(), L"a.txt");
  EXPECT_EQ(renamed->getNewName(), L"b.txt");
  // An index just past the last entry gives null, without an exception; the stored terminator does
  // not count as an entry.
  EXPECT_EQ(loaded.getChange(2), nullptr);
}

// The slots of a hand-built "h_v": R an entry record, N null, S a string,
// '-' no field.
ZrRecord historyRecordWith(const std::string& slots) {
  ZrRecord list;
  // Ten digits and the terminating zero, as in "0000000002".
  char name[11];
  for (size_t i = 0; i < slots.size(); ++i) {
    ZrRecordAccess::indexName(static_cast<uint32_t>(i), name);
    switch (slots[i]) {
      case 'R':
        // The time is the slot index plus one, so a test can tell from an entry's time which slot
        // it came from.
        list.getField(name).setRecord(savedChange(change<ZrEditChange>(static_cast<int64_t>(i) + 1, 1)), 0x80);
        break;
      case 'N':
        list.getField(name).setValue(ZrValue(), 0x80);
        break;
      case 'S':
        list.getField(name).setString(L"x", 0x80);
        break;
      default:
        break;
    }
  }
  ZrRecord record;
  record.setObjectTypePath(L"ZrChangeHistory", false);
  record.getField("h_v").setRecord(list, 0x80);
  return record;
}

// Loading the list stops at the first slot that is not an entry record. "RR-R" therefore gives 2
// entries: the record after the gap is readable but is not picked up.
TEST_F(ChangeHistoryTest, DamagedListsLoadAsTheirReadablePrefix) {
  struct Case {
    const char* label;
    std::function<ZrRecord()> make;
    size_t entries;
  };
  const std::vector<Case> cases = {
      {"gap at 2", [] { return historyRecordWith("RR-R"); }, 2},
      {"null at 1", [] { return historyRecordWith("RNR"); }, 1},
      {"string at 0", [] { return historyRecordWith("SRR"); }, 0},
      {"no terminator", [] { return historyRecordWith("RRR"); }, 3},
      {"h_v a string",
       [] {
         ZrRecord r;
         ZrRecordAccess::setString(r, "h_v", L"0000000000", 0x80);
         return r;
       },
       0},
      {"h_v a record stored as binary",
       [] {
         ZrRecord list;
         list.getField("0000000000").setRecord(savedChange(change<ZrEditChange>(1, 1)), 0x80);
         ZrRecord r;
         // The list itself is well formed, but the kBinaryRecord flag stores it as binary, so it
         // is not accepted as a list and the history loads empty.
         r.getField("h_v").setRecord(list, ZrRecordField::kBinaryRecord);
         return r;
       },
       0},
      {"no h_v", [] { return ZrRecord(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZrChangeHistory history;
    // Gives the history an entry before loading; cases that expect 0 entries would fail if load
    // kept or appended to what was there.
    history.setChange(0, *std::make_unique<ZrAddChange>());  // replaced by the load
    history.load(reparsed(c.make()));
    EXPECT_EQ(history.getEntryCount(), c.entries);
    // Slot 0 has time 1, slot 1 time 2 and so on, which checks that the entries are the leading
    // slots in their order.
    for (size_t i = 0; i < c.entries; ++i) EXPECT_EQ(history.getChange(i)->getTimeOfChange(), int64_t(i) + 1);
  }
}

// Sizes and counters from a stored record are kept as read, so lookups must be bounded by the
// entries really held and not by those numbers.
TEST_F(ChangeHistoryTest, HostileCountsStayWithinTheEntriesHeld) {
  ZrRecord record = historyRecordWith("RRR");
  ZrRecordAccess::setInt32(record, "h_sz", 0xFFFFFFFFu, 0x80);
  ZrRecordAccess::setInt32(record, "h_n", 0xFFFFFFFFu, 0x80);
  ZrChangeHistory history;
  history.load(reparsed(record));
  EXPECT_EQ(history.getSize(), 0xFFFFFFFFu);
  EXPECT_EQ(history.getChange(5), nullptr);
  // The largest index wraps to 0 if one is added to it, so a bounds check that computes index + 1
  // would let it through.
  EXPECT_EQ(history.getChange(static_cast<size_t>(-1)), nullptr);
  size_t index = 99;
  std::unique_ptr<ZrChange> latest = history.findLatestChange(index);
  ASSERT_NE(latest, nullptr);
  // The three entries have times 1, 2 and 3, so the latest is at index 2, even with a declared
  // size of over four billion.
  EXPECT_EQ(index, 2u);

  // Mistyped counts take their defaults.
  ZrRecordAccess::setString(record, "h_sz", L"9", 0x80);
  ZrRecordAccess::setBool(record, "h_n", true, 0x80);
  history.load(record);
  EXPECT_EQ(history.getSize(), 5u);
  EXPECT_EQ(history.getCounter(), 0u);
  EXPECT_EQ(history.getEntryCount(), 3u);
}

TEST_F(ChangeHistoryTest, GetChangeBuildsTheKindNamedByTheEntry) {
  // Saves a plain ZrChange and overwrites its "c_t" alone, so the name in "c_t" and the record's
  // own type can disagree, as they do for entry 4.
  auto typedEntry = [](const std::wstring& type) {
    ZrRecord r = savedChange(change<ZrChange>(7, 7));
    ZrRecordAccess::setString(r, "c_t", type, 0x80);
    return r;
  };
  ZrRecord untyped;
  ZrRecordAccess::setInt64(untyped, "c_tc", 1, 0x80);
  ZrRecordAccess::setInt32(untyped, "c_u", 1, 0x80);
  ZrRecord renameWithoutOld = savedChange(change<ZrRenameChange>(1, 1));
  // Nulls a required field, so the entry names a known kind but cannot be loaded as one.
  renameWithoutOld.getField("rename_old").setValue(ZrValue(), 0x80);

  const std::vector<ZrRecord> entries = {
      typedEntry(L"ZrFutureChange.ZrChange"),  // 0: unknown kind: its registered ancestor
      typedEntry(L"ZrChangeHistory"),          // 1: not a change
      untyped,                                 // 2: no "c_t"
      renameWithoutOld,                        // 3: a rename that cannot load
      typedEntry(L"ZrDeleteChange.ZrChange"),  // 4: retyped by its "c_t"
  };
  ZrRecord list;
  char name[11];
  for (size_t i = 0; i < entries.size(); ++i) {
    ZrRecordAccess::indexName(static_cast<uint32_t>(i), name);
    list.getField(name).setRecord(entries[i], 0x80);
  }
  ZrRecord record;
  record.getField("h_v").setRecord(list, 0x80);
  ZrChangeHistory history;
  history.load(reparsed(record));
  // All five entries are taken in, because loading the history does not try to build the changes.
  ASSERT_EQ(history.getEntryCount(), 5u);

  std::unique_ptr<ZrChange> future = history.getChange(0);
  ASSERT_NE(future, nullptr);
  // ZrFutureChange is not registered, so the next name in the path, ZrChange, decides the class.
  // The common fields survive, as the time 7 shows.
  EXPECT_EQ(zrtest::dynamicType(future), typeid(ZrChange));
  EXPECT_EQ(future->getTimeOfChange(), 7);
  // ZrChangeHistory is a registered class but no change, which gives null. Callers thus have to
  // handle null for an index within range as well as exceptions.
  EXPECT_EQ(history.getChange(1), nullptr);
  try {
    // With no "c_t" there is no type to set, and this is an exception, unlike the null for a type
    // that is not a change.
    history.getChange(2);
    ADD_FAILURE() << "an entry without c_t was turned into a change";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"tried to set object type to empty");
  }
  try {
    history.getChange(3);
    ADD_FAILURE() << "a rename without its old name loaded";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of rename_old failed with status 1");
  }
  std::unique_ptr<ZrChange> deleted = history.getChange(4);
  EXPECT_NE(dynamic_cast<ZrDeleteChange*>(deleted.get()), nullptr);
  // Entry 4 was saved as a ZrChange; its record now bears the type named by "c_t".
  EXPECT_EQ(history.getEntry(4).getObjectTypePath(), L"ZrDeleteChange.ZrChange");
  EXPECT_EQ(history.getChange(5), nullptr);

  // The latest readable change is found past the unreadable entries.
  size_t index = 99;
  std::unique_ptr<ZrChange> latest = history.findLatestChange(index);
  ASSERT_NE(latest, nullptr);
  // Entries 1 to 3 are passed over without an exception reaching the caller. Entries 0 and 4 both
  // have time 7, and the tie goes to the lower index.
  EXPECT_EQ(index, 0u);
}

TEST_F(ChangeHistoryTest, LatestChangeIsMarkedProcessedInItsEntry) {
  ZrChangeHistory history;
  // Limits the search to indexes 0 to 2. Their times are 10, 30 and 20, so index 1 is the latest,
  // although index 3 holds time 99.
  history.setSize(3);
  auto c0 = change<ZrAddChange>(10, 1);
  auto c1 = change<ZrMoveChange>(30, 2);
  c1.setNewParent(ZrDsId(L"/zr/3/p"));
  auto c2 = change<ZrEditChange>(20, 3);
  auto c3 = change<ZrDeleteChange>(99, 4);  // beyond the places readers visit
  history.setChange(0, c0);
  history.setChange(1, c1);
  history.setChange(2, c2);
  history.setChange(3, c3);

  size_t index = 99;
  std::unique_ptr<ZrChange> latest = history.findLatestChange(index);
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(latest->isProcessed());
  latest->markProcessed();
  // The change returned by the search is an object of its own, so marking it does not alter the
  // history until it is written back under the index that the search reported.
  ASSERT_TRUE(history.setChange(index, *latest));

  ZrRecord record;
  history.save(record);
  ZrChangeHistory loaded;
  loaded.load(reparsed(record));
  // All four entries are saved and loaded: the size of 3 limits the search, not what is stored.
  ASSERT_EQ(loaded.getEntryCount(), 4u);
  std::unique_ptr<ZrChange> again = loaded.findLatestChange(index);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->isProcessed());
  // Marking a change as processed sets its processed time to its own time of change, here 30, and
  // not to the current time.
  EXPECT_EQ(again->getProcessedTime(), 30);
  // Writing the change back keeps the fields of its kind, so marking a move does not lose its
  // target.
  EXPECT_EQ(dynamic_cast<ZrMoveChange&>(*again).getNewParent().getPath(), L"/zr/3/p");
  EXPECT_FALSE(loaded.getChange(0)->isProcessed());
  EXPECT_FALSE(loaded.getChange(2)->isProcessed());
}

TEST_F(ChangeHistoryTest, OwnersAlwaysHoldAHistory) {
  CtTrackedItem item;
  item.name = L"doc.txt";
  auto rename = change<ZrRenameChange>(5, 6);
  rename.setOldName(L"old");
  rename.setNewName(L"doc.txt");
  item.getChangeHistory().setCounter(4);
  item.getChangeHistory().setChange(0, rename);
  ZrRecord record;
  item.save(record);

  CtTrackedItem loaded;
  loaded.load(reparsed(record));
  EXPECT_EQ(loaded.getChangeHistory().getCounter(), 4u);
  ASSERT_EQ(loaded.getChangeHistory().getEntryCount(), 1u);
  std::unique_ptr<ZrChange> entry = loaded.getChangeHistory().getChange(0);
  ASSERT_NE(dynamic_cast<ZrRenameChange*>(entry.get()), nullptr);
  EXPECT_EQ(dynamic_cast<ZrRenameChange&>(*entry).getOldName(), L"old");

  CtTrackedItem copy(loaded);
  // The copied owner has a history of its own; were it shared, the counter of loaded would change
  // from 4 to 9.
  copy.getChangeHistory().setCounter(9);
  EXPECT_EQ(loaded.getChangeHistory().getCounter(), 4u);

  // Anything but a loadable history in "c_h" gives a fresh one.
  struct Case {
    const char* label;
    std::function<void(ZrRecord&)> setCh;
  };
  const std::vector<Case> cases = {
      {"missing", [](ZrRecord&) {}},
      {"null", [](ZrRecord& r) { r.getField("c_h").setValue(ZrValue(), 0x80); }},
      {"a string", [](ZrRecord& r) { r.getField("c_h").setString(L"h", 0x80); }},
      {"another class", [](ZrRecord& r) { r.getField("c_h").setRecord(savedChange(change<ZrAddChange>(1, 1)), 0x80); }},
      {"an untyped record", [](ZrRecord& r) { r.getField("c_h").setRecord(ZrRecord(), 0x80); }},
      {"a history failing to load",
       [](ZrRecord& r) {
         // An owner record nested in its own "c_h" whose required field is missing.
         ZrRecord bad;
         // The nested record names a registered class but has no "dn", so building it throws. The
         // owner must absorb that and still load.
         bad.setObjectTypePath(L"CtTrackedItem", false);
         r.getField("c_h").setRecord(bad, 0x80);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZrRecord r;
    ZrRecordAccess::setString(r, "dn", L"x", 0x80);
    c.setCh(r);
    CtTrackedItem target;
    // A non-default counter beforehand shows that the owner gets a new history and does not keep
    // its old one.
    target.getChangeHistory().setCounter(8);
    target.load(reparsed(r));
    expectFresh(target.getChangeHistory());
  }

  // A fresh owner writes its (empty) history; a record without "c_h" loads fresh.
  CtTrackedItem fresh;
  ZrRecord freshRecord;
  fresh.save(freshRecord);
  EXPECT_EQ(fieldNames(freshRecord), "c_h,dn");
  // Passing null does not leave the owner without a history: getChangeHistory returns a reference,
  // so there must be one to refer to.
  fresh.setChangeHistory(nullptr);
  expectFresh(fresh.getChangeHistory());
}

TEST_F(ChangeHistoryTest, ClearedStoredHistoryLoadsEmpty) {
  CtTrackedItem item;
  item.name = L"doc.txt";
  item.getChangeHistory().setSize(4);
  item.getChangeHistory().setCounter(7);
  for (size_t i = 0; i < 3; ++i) {
    auto edit = change<ZrEditChange>(static_cast<int64_t>(i) + 1, 1);
    item.getChangeHistory().setChange(i, edit);
  }
  ZrRecord record;
  item.save(record);
  record = reparsed(record);

  // The copy of a file clears the history inside its own "c_h".
  ZrRecord stored(ZrRecord::kUnbound);
  // Binds stored to the nested record instead of filling a separate one, so that clearing it takes
  // effect inside record, which is what gets loaded below.
  ASSERT_TRUE(record.lookupField("c_h").bindRecord(stored));
  clearStoredHistory(stored);
  CtTrackedItem loaded;
  loaded.load(reparsed(record));
  // Clearing drops the entries and sets the counter from 7 to 0 but leaves the size at 4, since
  // that is a setting and not part of the past.
  EXPECT_EQ(loaded.getChangeHistory().getSize(), 4u);
  EXPECT_EQ(loaded.getChangeHistory().getCounter(), 0u);
  EXPECT_EQ(loaded.getChangeHistory().getEntryCount(), 0u);

  // Without "h_n" and "h_v": the counter is added, nothing else.
  ZrRecord bare;
  clearStoredHistory(bare);
  EXPECT_EQ(fieldNames(bare), "h_n");
  // Starts at 1 so that the 0 checked below must come from the field and not from the variable's
  // initial value.
  uint32_t counter = 1;
  EXPECT_EQ(ZrRecordAccess::getInt32(bare, "h_n", counter), ZrRecordAccess::kFound);
  EXPECT_EQ(counter, 0u);
}

// Every single-byte damage of a stored owner either fails validation or
// loads and answers queries with exceptions of the core only; an owner that
// loads saves to bytes that load back to the same owner.
TEST_F(ChangeHistoryTest, CorruptedBytesNeverEscapeTheCoreExceptions) {
  CtTrackedItem item;
  item.name = L"n";
  auto rename = change<ZrRenameChange>(3, 4);
  rename.setOldName(L"o");
  rename.setNewName(L"p");
  item.getChangeHistory().setChange(0, rename);
  auto move = change<ZrMoveChange>(5, 6);
  move.setOldParent(ZrDsId(L"/zr/1/a"));
  item.getChangeHistory().setChange(1, move);
  ZrRecord record;
  item.save(record);
  record.pack();
  const std::shared_ptr<ZrContigBuf> original = record.buffer();
  // Thousands of refused records: keep their throw lines out of the output.
  zrtest::LogCapture quietRecords(zrGetLogger(L"framework.record"), ZR_LOG_SEVERE);
  zrtest::LogCapture quietExchanges(zrGetLogger(L"framework.record_exchange"), ZR_LOG_SEVERE);
  const uint8_t replacements[] = {0x00, 0x01, 0x7F, 0xFF};
  size_t refused = 0;
  size_t otherClass = 0;
  size_t loaded = 0;
  // The header is left intact, so the damage falls on the content behind it: field names, types,
  // offsets and values.
  for (uint32_t offset = ZrRecord::kHeaderSize; offset < original->size(); ++offset) {
    for (uint8_t value : replacements) {
      // Works on a fresh clone each time, so one byte at most differs from the original. Where the
      // replacement equals the byte already there, the record is undamaged and simply loads.
      std::shared_ptr<ZrContigBuf> damaged(original->clone());
      damaged->data()[offset] = value;
      std::unique_ptr<ZrObject> object;
      try {
        ZrRecord parsed(ZrRecord::kUnbound);
        parsed.parse(true, damaged);
        object = ZrObjectManager::instance().createFromRecord(parsed);
      } catch (const ZrException&) {
        ++refused;
        continue;
      }
      // Damage to the type name can still give a valid record of another class, or no object at
      // all. Both end up as null here and are counted apart from refusals.
      auto* owner = dynamic_cast<CtTrackedItem*>(object.get());
      if (owner == nullptr) {
        ++otherClass;
        continue;
      }
      ++loaded;
      ZrChangeHistory& history = owner->getChangeHistory();
      // Runs one index past the end, so the out-of-range lookup is tried on each damaged history
      // too, even on an empty one.
      for (size_t i = 0; i < history.getEntryCount() + 1; ++i) {
        try {
          // A damaged entry may throw here, since it is built on demand. Just ZrException is
          // caught, so an exception of another kind fails the test.
          history.getChange(i);
        } catch (const ZrException&) {
        }
      }
      try {
        size_t index = 0;
        history.findLatestChange(index);
      } catch (const ZrException&) {
      }

      // What was taken saves to valid bytes that load to the same owner.
      const std::vector<uint8_t> saved = packedBytes(*owner);
      auto savedBuffer = std::make_shared<ZrContigBuf>();
      savedBuffer->appendBytes(saved.data(), static_cast<uint32_t>(saved.size()));
      ZrRecord reloadedRecord(ZrRecord::kUnbound);
      // This stands outside any try block on purpose of the check: an owner that was accepted must
      // save to bytes that pass validation, so a throw here fails the test.
      reloadedRecord.parse(true, savedBuffer);
      std::unique_ptr<ZrObject> reloaded = ZrObjectManager::instance().createFromRecord(reloadedRecord);
      auto* reloadedOwner = dynamic_cast<CtTrackedItem*>(reloaded.get());
      ASSERT_NE(reloadedOwner, nullptr) << "offset " << offset << " value " << int(value);
      const ZrChangeHistory& reloadedHistory = reloadedOwner->getChangeHistory();
      EXPECT_EQ(reloadedOwner->name, owner->name) << "offset " << offset << " value " << int(value);
      EXPECT_EQ(reloadedHistory.getSize(), history.getSize()) << "offset " << offset << " value " << int(value);
      EXPECT_EQ(reloadedHistory.getCounter(), history.getCounter()) << "offset " << offset << " value " << int(value);
      EXPECT_EQ(reloadedHistory.getEntryCount(), history.getEntryCount())
          << "offset " << offset << " value " << int(value);
      // Saving the reloaded owner must give the same bytes again, which also covers the contents
      // of the entries that the comparisons above leave out.
      EXPECT_EQ(packedBytes(*reloadedOwner), saved) << "offset " << offset << " value " << int(value);
    }
  }
  // Guards against an empty success: if everything were refused or everything loaded, one half of
  // the test would have checked nothing.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(loaded, 0u);
  // Each replacement ends in exactly one of the three counts, so their sum is the number of bytes
  // after the header times the four replacement values.
  EXPECT_EQ(refused + otherClass + loaded, (original->size() - ZrRecord::kHeaderSize) * std::size(replacements));
}

}  // namespace
}  // namespace zrchangehistory_test
