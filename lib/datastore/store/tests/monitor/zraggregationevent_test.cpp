/*
 * Checks an event made of ordered key and value fields in its two forms: the one-line text and the
 * stored record. Records are packed and parsed again before they are loaded, so the tests cover
 * the byte form and not just the objects in memory. The later tests cover damaged or incomplete
 * records and a log that holds several events.
 */
#include "monitor/zraggregationevent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exception/zrexception.h"
#include "monitor/zraggregationeventfield.h"
#include "monitor/zrdatastoreeventlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "util/zrclock.h"
#include "zrdatastoreobjecttypes.h"

namespace zraggregationevent_test {
namespace {

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// Keeps order and repeated keys, so one comparison covers both.
Pairs pairsOf(const ZrAggregationEvent& event) {
  Pairs out;
  for (const auto& field : event.getFields()) out.emplace_back(field.getKey(), field.getValue());
  return out;
}

// Packs and parses the record, as storing or sending it would.
ZrRecord reparsed(const ZrRecord& record) {
  // The argument is const, so packing is done on a copy; its buffer is read only after pack().
  ZrRecord copy = record;
  copy.pack();
  ZrRecord parsed;
  parsed.parse(true, copy.buffer());
  return parsed;
}

class ZrAggregationEventTest : public ::testing::Test {
 protected:
  // createFromRecord builds an object from the type path in a record, which needs the types
  // registered. This runs before each test, so registering again must do no harm.
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

TEST_F(ZrAggregationEventTest, ANamedEventStartsWithVersionNameAndTimestamp) {
  // The clock is in milliseconds and the field in whole seconds, cut off and not rounded:
  // ...123999 gives ...123. The override comes before the event because the timestamp is already
  // in place when later fields are added.
  ZrManualClock clock(1'700'000'123'999);
  ZrClock::ScopedOverride useClock(clock);
  ZrAggregationEvent event(L"proxy_upload");
  EXPECT_EQ(event.toString(), L"vers=1\tname=proxy_upload\ttimestamp=1700000123\n");
  event.addField(L"name", L"again");  // keys may repeat
  event.addIntField(L"size", -42);
  EXPECT_EQ(pairsOf(event), (Pairs{{L"vers", L"1"},
                                   {L"name", L"proxy_upload"},
                                   {L"timestamp", L"1700000123"},
                                   {L"name", L"again"},
                                   {L"size", L"-42"}}));
  // An event built without a name gets no fields of its own, so its text is just the line end.
  EXPECT_EQ(ZrAggregationEvent().toString(), L"\n");
  ZrAggregationEvent plain;
  plain.addField(L"a", L"1");
  plain.addField(L"b", L"2");
  EXPECT_EQ(plain.toString(), L"a=1\tb=2\n");
}

// A peer chooses its agent name: a tab or line break in it would add a field
// ("userid" of another user) or a whole event to what the monitoring server
// reads. The text form keeps one line of the event's own fields; the event
// keeps the value as given.
TEST_F(ZrAggregationEventTest, AValueCannotAddFieldsOrLinesToTheTextForm) {
  ZrManualClock clock(1'700'000'123'999);
  ZrClock::ScopedOverride useClock(clock);
  // Each control character becomes one question mark, so the trailing carriage return, 0x7f and
  // 0x01 give three. Equals signs stay, since without a tab before them they start no field.
  const std::wstring agent = L"desk\ttop\tuserid=1\nvers=1\tname=proxy_upload\r\x7f\x01";
  ZrAggregationEvent event(L"remote_vol_login");
  event.addField(L"agent", agent);
  event.addIntField(L"userid", 10001);
  const std::wstring text = event.toString();
  EXPECT_EQ(text,
            L"vers=1\tname=remote_vol_login\ttimestamp=1700000123\t"
            L"agent=desk?top?userid=1?vers=1?name=proxy_upload???\tuserid=10001\n");
  EXPECT_EQ(text.find(L'\n'), text.size() - 1);
  // Index 3 follows vers, name and timestamp.
  EXPECT_EQ(pairsOf(event)[3].second, agent);
}

TEST_F(ZrAggregationEventTest, ElevenFieldsAreStoredUnderTenDigitIndicesAndReadBackInOrder) {
  ZrAggregationEvent event(L"remote_vol_login");
  // Three fields of the named event plus these eight make indices 0 to 10. Without padding, "10"
  // would sort before "2" as text. The tab in each value must survive storing, as only the text
  // form replaces it.
  for (int i = 0; i < 8; ++i) event.addField(L"k" + std::to_wstring(i), L"v\t" + std::to_wstring(i));
  ASSERT_EQ(event.getFields().size(), 11u);
  ZrRecord record;
  event.save(record);
  const ZrRecord parsed = reparsed(record);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrAggregationEvent");

  ZrRecord elements;
  ASSERT_TRUE(parsed.lookupField("event-elems").getRecord(elements));
  ZrRecord last;
  // k7 is the last field: 3 + 7 = 10.
  ASSERT_TRUE(elements.lookupField("0000000010").getRecord(last));
  std::wstring key;
  EXPECT_EQ(ZrRecordAccess::getString(last, "f-key", key), ZrRecordAccess::kFound);
  EXPECT_EQ(key, L"k7");

  const std::unique_ptr<ZrObject> loaded = ZrObjectManager::instance().createFromRecord(parsed);
  // The cast gives null if the type path led to another class.
  const auto* copy = dynamic_cast<const ZrAggregationEvent*>(loaded.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(pairsOf(*copy), pairsOf(event));
  EXPECT_EQ(copy->toString(), event.toString());
}

TEST_F(ZrAggregationEventTest, LoadingStopsAtTheFirstUnreadableElementAndNeedsTheList) {
  ZrAggregationEvent event;
  event.addField(L"a", L"1");
  event.addField(L"b", L"2");
  event.addField(L"c", L"3");
  ZrRecord record;
  event.save(record);
  // The second element loses its value: only the first is read back.
  ZrRecord elements;
  ASSERT_TRUE(record.lookupField("event-elems").getRecord(elements));
  ZrRecord second;
  // Makes sure the index names a real element before it is replaced.
  ASSERT_TRUE(elements.lookupField("0000000001").getRecord(second));
  ZrRecord damaged;
  ZrRecordAccess::setString(damaged, "f-key", L"b", ZrRecordAccess::kKeepFlags);
  // The changes go back from the inside out: first the element into the list, then the list into
  // the record.
  elements.getField("0000000001").setRecord(damaged, ZrRecordAccess::kKeepFlags);
  record.getField("event-elems").setRecord(elements, ZrRecordAccess::kKeepFlags);
  ZrAggregationEvent loaded;
  loaded.load(reparsed(record));
  // The third element is intact but comes after the damaged one, so it is not read either. Loading
  // ends early here without an exception.
  EXPECT_EQ(pairsOf(loaded), (Pairs{{L"a", L"1"}}));

  ZrRecord empty;
  // A missing list, unlike a damaged element, makes load throw. Reaching ADD_FAILURE means that it
  // did not.
  empty.setObjectTypePath(L"ZrAggregationEvent", false);
  try {
    loaded.load(empty);
    ADD_FAILURE() << "loaded without event-elems";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of event-elems failed with status 2");
  }
}

TEST_F(ZrAggregationEventTest, AnEventLogRoundTripsItsEvents) {
  ZrDatastoreEventLog log;
  log.setName(L"events of the day");
  ZrAggregationEvent login(L"remote_vol_login");
  login.addField(L"addr", L"10.0.0.7");
  ZrAggregationEvent logout(L"remote_vol_logout");
  logout.addField(L"userid", L"42");
  log.addEvent(login);
  log.addEvent(logout);
  ZrRecord record;
  log.save(record);
  const ZrRecord parsed = reparsed(record);
  // The path runs from the derived type to its base; the name checked below is set through the
  // base part.
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrDatastoreEventLog.ZrDatastoreObject");
  const std::unique_ptr<ZrObject> loaded = ZrObjectManager::instance().createFromRecord(parsed);
  const auto* copy = dynamic_cast<const ZrDatastoreEventLog*>(loaded.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getName(), L"events of the day");
  ASSERT_EQ(copy->getEvents().size(), 2u);
  // The clock is not overridden here, so the text is compared with the original event's and not
  // with a literal timestamp.
  EXPECT_EQ(copy->getEvents()[0].toString(), login.toString());
  EXPECT_EQ(copy->getEvents()[1].toString(), logout.toString());

  ZrRecord noEvents;
  // A plain datastore object has the base fields but no events, so the load fails on exactly that
  // field.
  ZrDatastoreObject().save(noEvents);
  try {
    ZrDatastoreEventLog().load(noEvents);
    ADD_FAILURE() << "loaded without events";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of events failed with status 2");
  }
}

}  // namespace
}  // namespace zraggregationevent_test
