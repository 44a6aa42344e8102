// The client's failure reports: what their constructors set, setOrigin, the
// round trip of each through its record and the object manager, the loads
// that miss a required field, and the list of a summary (empty, eleven
// entries, damaged entries and a damaged list).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "transfer/zrclientfailurereporterconfigobject.h"
#include "transfer/zrclientfailurereportobject.h"
#include "transfer/zrclientfailuresummaryreportobject.h"
#include "transfer/zrclientsyncdownloadfailure.h"
#include "upload/zrchidrecord.h"
#include "util/zrclock.h"
#include "zrdatastoreobjecttypes.h"

namespace zrclientfailurereports_test {
namespace {

using Summary = ZrClientFailureSummaryReportObject;
using Entries = std::vector<std::pair<std::wstring, uint32_t>>;

// Milliseconds. The last three digits are not zero, so a stamp in whole seconds, 1'700'000'123,
// can be told from one in milliseconds.
constexpr int64_t kNow = 1'700'000'123'456;
constexpr uint8_t kKeep = ZrRecordAccess::kKeepFlags;

// Packs and parses the record, as storing or sending it would.
ZrRecord reparsed(const ZrRecord& record) {
  // Works on a copy, so packing does not alter the caller's record, which some tests go on using.
  ZrRecord copy = record;
  copy.pack();
  ZrRecord parsed;
  parsed.parse(true, copy.buffer());
  return parsed;
}

// The object the object manager builds from the record, as T.
template <class T>
std::unique_ptr<T> rebuilt(const ZrRecord& record) {
  // The object manager picks the class from the type path in the record, so the types must have
  // been registered first.
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(reparsed(record));
  auto* typed = dynamic_cast<T*>(object.get());
  // The cast gives null both when nothing was built and when the class is another one; the object
  // is then still owned here and is deleted. Ownership is released only after the cast has
  // succeeded.
  if (typed == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<T>(typed);
}

// Turns the list into plain pairs, so a single comparison covers number, order and contents.
Entries entriesOf(const Summary& summary) {
  Entries out;
  for (const Summary::SummaryInfo& info : summary.getSummaries())
    out.emplace_back(info.getDescription(), info.getCount());
  return out;
}

// The message of the record exception the load throws; empty when it loads.
std::wstring loadError(ZrObject& object, const ZrRecord& record) {
  // Only record exceptions become text. Any other exception leaves the helper and fails the test.
  try {
    object.load(record);
  } catch (const ZrRecordException& e) {
    return e.message();
  }
  return L"";
}

class ZrClientFailureReportsTest : public ::testing::Test {
 protected:
  // Runs before each test, so registering the types has to be repeatable.
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }

  // The clock is declared before the override that refers to it, so the override ends first. The
  // clock stands still, which is why time stamps can be compared exactly.
  ZrManualClock m_clock{kNow};
  ZrClock::ScopedOverride m_useClock{m_clock};
};

TEST_F(ZrClientFailureReportsTest, AReportIsStampedAndSetOriginPlacesItInTheUsersBucket) {
  ZrClientFailureReportObject report;
  EXPECT_EQ(report.getTimestamp(), kNow);
  EXPECT_EQ(report.getUserId(), 0u);
  EXPECT_TRUE(report.getWorkspaceDsId().getPath().empty());
  EXPECT_EQ(report.getAccessFlags(), ZrDatastoreObject::kDefaultAccessFlags);

  // Origin "/zr/12/ws_3" with user 12 gives the report itself the id "/zr/12". The workspace id is
  // kept next to it as a field of its own.
  report.setOrigin(ZrDsId(L"/zr/12/ws_3"), 12);
  EXPECT_EQ(report.getDsId(), ZrDsId(L"/zr/12"));
  const auto copy = rebuilt<ZrClientFailureReportObject>(report.getRecord());
  ASSERT_NE(copy, nullptr);
  // The path names the most derived class first and then its bases, down to ZrDatastoreObject.
  EXPECT_EQ(report.getRecord().getObjectTypePath(), L"ZrClientFailureReportObject.ZrDatastoreObject");
  EXPECT_EQ(copy->getTimestamp(), kNow);
  EXPECT_EQ(copy->getWorkspaceDsId(), ZrDsId(L"/zr/12/ws_3"));
  EXPECT_EQ(copy->getUserId(), 12u);
  EXPECT_EQ(copy->getDsId(), ZrDsId(L"/zr/12"));
}

TEST_F(ZrClientFailureReportsTest, ADownloadFailureCarriesItsRecordReasonAndBatchFlag) {
  EXPECT_EQ(ZrClientSyncDownloadFailure().getAccessFlags(), ZrClientSyncDownloadFailure::kReportAccessFlags);
  const ZrClientSyncDownloadFailure empty;
  EXPECT_TRUE(empty.getObjectDsId().getPath().empty());
  EXPECT_TRUE(empty.getReason().empty());
  EXPECT_FALSE(empty.isBatchFailure());

  ZrClientSyncDownloadFailure one(ZrDsId(L"/zr/12/file_7"), L"ACCESS_DENIED", false);
  // A batch failure concerns no single object, so its object id is empty, and the empty id has to
  // survive the round trip too.
  ZrClientSyncDownloadFailure batch(ZrDsId(), L"batch save failed: disk full", true);
  // Goes through pointers so that setOrigin changes the objects themselves and not copies of them.
  for (ZrClientSyncDownloadFailure* failure : {&one, &batch}) {
    EXPECT_EQ(failure->getAccessFlags(), 12u);
    failure->setOrigin(ZrDsId(L"/zr/12/ws_3"), 12);
    EXPECT_EQ(failure->getRecord().getObjectTypePath(),
              L"ZrClientSyncDownloadFailure.ZrClientFailureReportObject.ZrDatastoreObject");
    const auto copy = rebuilt<ZrClientSyncDownloadFailure>(failure->getRecord());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getObjectDsId(), failure->getObjectDsId());
    EXPECT_EQ(copy->getReason(), failure->getReason());
    EXPECT_EQ(copy->isBatchFailure(), failure->isBatchFailure());
    EXPECT_EQ(copy->getAccessFlags(), 12u);
    EXPECT_EQ(copy->getTimestamp(), kNow);
    EXPECT_EQ(copy->getUserId(), 12u);
  }
}

TEST_F(ZrClientFailureReportsTest, EveryFieldIsRequired) {
  // Writes the fields of a download failure or a summary, leaving one out.
  using Writer = std::function<void(ZrRecord&)>;
  // Both report types inherit these three fields. Each list below adds the fields of its own type
  // to a copy of this one.
  const std::vector<std::pair<const char*, Writer>> base = {
      {"cfr_ts", [](ZrRecord& r) { ZrRecordAccess::setInt64(r, "cfr_ts", kNow, kKeep); }},
      {"cfr_ws", [](ZrRecord& r) { ZrRecordAccess::setPath(r, "cfr_ws", ZrPath(L"/zr/12/ws"), kKeep); }},
      {"cfr_user", [](ZrRecord& r) { ZrRecordAccess::setInt32(r, "cfr_user", 12, kKeep); }},
  };
  std::vector<std::pair<const char*, Writer>> failure = base;
  failure.insert(
      failure.end(),
      {
          {"obj_dsid", [](ZrRecord& r) { ZrRecordAccess::setPath(r, "obj_dsid", ZrPath(L"/zr/12/f"), kKeep); }},
          {"vol_reason", [](ZrRecord& r) { ZrRecordAccess::setString(r, "vol_reason", L"ERROR", kKeep); }},
          {"batch_failure", [](ZrRecord& r) { ZrRecordAccess::setBool(r, "batch_failure", false, kKeep); }},
      });
  std::vector<std::pair<const char*, Writer>> summary = base;
  summary.insert(summary.end(),
                 {
                     {"summary_since", [](ZrRecord& r) { ZrRecordAccess::setInt64(r, "summary_since", 5, kKeep); }},
                     {"summaries", [](ZrRecord& r) { r.getField("summaries").makeRecord(); }},
                 });
  // Loads one record per field, each lacking just that field, and then a complete one. The last
  // load shows that the lists name everything required, so each earlier error came from the
  // omission.
  const auto check = [](ZrObject& object, const std::vector<std::pair<const char*, Writer>>& writers) {
    for (const auto& [left, unused] : writers) {
      SCOPED_TRACE(left);
      ZrRecord record;
      // The common fields are written first; otherwise the load could fail on one of them before
      // it reached the field under test.
      ZrDatastoreObject().save(record);
      for (const auto& [name, write] : writers) {
        // Converting to std::string compares the characters; two const char pointers would be
        // compared by address.
        if (std::string(name) != left) write(record);
      }
      // Leaving out "cfr_ts" must give "exchange of cfr_ts failed with status " and the number of
      // kMissing. The name is widened character by character, which works because the field names
      // are ASCII.
      EXPECT_EQ(loadError(object, record), L"exchange of " + std::wstring(left, left + strlen(left)) +
                                               L" failed with status " + std::to_wstring(ZrRecordAccess::kMissing));
    }
    ZrRecord complete;
    ZrDatastoreObject().save(complete);
    for (const auto& [name, write] : writers) write(complete);
    EXPECT_EQ(loadError(object, complete), L"");
  };
  ZrClientSyncDownloadFailure download;
  check(download, failure);
  Summary loaded;
  check(loaded, summary);
}

TEST_F(ZrClientFailureReportsTest, AnEmptySummaryStillWritesItsList) {
  Summary summary;
  EXPECT_EQ(summary.getSummarySince(), 0);
  ZrRecord record = reparsed(summary.getRecord());
  ZrRecord list;
  ASSERT_TRUE(record.lookupField("summaries").getRecord(list));
  // The list is present but its first index holds no record, and that is how a reader sees that it
  // is empty.
  EXPECT_NE(list.lookupField("0000000000").getType(), ZrValue::kRecord);
  const auto copy = rebuilt<Summary>(record);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->getSummaries().empty());
}

TEST_F(ZrClientFailureReportsTest, ElevenEntriesAreStoredUnderTenDigitIndicesAndReadBackInOrder) {
  Summary summary;
  summary.setSummarySince(kNow - 3'600'000);
  Entries expected;
  // Eleven entries reach index 10, the first with two digits. Compared as text, unpadded "10"
  // would come before "2"; padded to ten digits, text order and number order agree.
  for (uint32_t i = 0; i < 11; ++i) {
    expected.emplace_back(L"failure " + std::to_wstring(i), 100 + i);
    summary.addSummary(expected.back().first, expected.back().second);
  }
  const ZrRecord record = reparsed(summary.getRecord());
  EXPECT_EQ(record.getObjectTypePath(),
            L"ZrClientFailureSummaryReportObject.ZrClientFailureReportObject.ZrDatastoreObject");
  ZrRecord list;
  ASSERT_TRUE(record.lookupField("summaries").getRecord(list));
  ZrRecord last;
  // Indices count from zero, so the eleventh entry is "0000000010".
  ASSERT_TRUE(list.lookupField("0000000010").getRecord(last));
  EXPECT_EQ(last.getObjectTypePath(), L"ZrClientFailureSummaryReportObject::SummaryInfo");
  std::wstring description;
  EXPECT_EQ(ZrRecordAccess::getString(last, "descr", description), ZrRecordAccess::kFound);
  EXPECT_EQ(description, L"failure 10");

  const auto copy = rebuilt<Summary>(record);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getSummarySince(), kNow - 3'600'000);
  EXPECT_EQ(entriesOf(*copy), expected);
}

TEST_F(ZrClientFailureReportsTest, LoadingStopsAtTheFirstEntryThatIsNotAWholeRecord) {
  Summary summary;
  summary.addSummary(L"timeout", 3);
  summary.addSummary(L"refused", 2);
  summary.addSummary(L"reset", 1);
  const ZrRecord stored = summary.getRecord();

  // Replaces the second entry's field with what damage(entry) leaves of it.
  const auto withSecond = [&stored](const std::function<void(ZrRecordField)>& damage) {
    // Every call starts from a new copy of the intact record, so one kind of damage does not carry
    // over to the next.
    ZrRecord record = stored;
    ZrRecord list;
    EXPECT_TRUE(record.lookupField("summaries").getRecord(list));
    damage(list.getField("0000000001"));
    // The list was taken out into a record of its own, so the change has to be put back under its
    // field.
    record.getField("summaries").setRecord(list, kKeep);
    return reparsed(record);
  };
  // Still a record with a readable description, but its count is the text "2" where a number is
  // required.
  const auto countAsText = [](ZrRecordField field) {
    ZrRecord entry;
    ZrRecordAccess::setString(entry, "descr", L"refused", kKeep);
    ZrRecordAccess::setString(entry, "count", L"2", kKeep);
    field.setRecord(entry, kKeep);
  };
  // The number stands where the whole entry should be, so there is nothing to look into.
  const auto notARecord = [](ZrRecordField field) { field.setValue(ZrValue(int64_t{2}), kKeep); };
  for (const auto& damage :
       {std::function<void(ZrRecordField)>(countAsText), std::function<void(ZrRecordField)>(notARecord)}) {
    Summary loaded;
    EXPECT_EQ(loadError(loaded, withSecond(damage)), L"");
    // The third entry is intact and still missing from the result: loading ends at the damaged one
    // and does not skip over it. No error is raised, and the entries before it are kept.
    EXPECT_EQ(entriesOf(loaded), (Entries{{L"timeout", 3}}));
  }

  // An entry with its count in place is taken.
  const ZrRecord intact = withSecond([](ZrRecordField field) {
    ZrRecord entry;
    ZrRecordAccess::setString(entry, "descr", L"refused again", kKeep);
    // These two fields are enough for an entry to load; no type path is written into it here.
    ZrRecordAccess::setInt32(entry, "count", 7, kKeep);
    field.setRecord(entry, kKeep);
  });
  Summary loaded;
  loaded.load(intact);
  EXPECT_EQ(entriesOf(loaded), (Entries{{L"timeout", 3}, {L"refused again", 7}, {L"reset", 1}}));

  // The list itself must be a record.
  ZrRecord notAList = stored;
  notAList.getField("summaries").setValue(ZrValue(L"none"), kKeep);
  // A damaged entry only shortens the list, but a list that is no record at all makes the load
  // throw.
  EXPECT_EQ(loadError(loaded, reparsed(notAList)), L"exchange of summaries failed with status 1");
}

TEST_F(ZrClientFailureReportsTest, TheConfigurationRecordCarriesItsTextAndIsStampedInSeconds) {
  ZrClientFailureReporterConfigObject config;
  EXPECT_TRUE(config.getConfigXml().empty());
  // 1'700'000'123'456 becomes 1'700'000'123. The reports above keep their time stamps in
  // milliseconds, so the two are not comparable without converting.
  EXPECT_EQ(config.getCreationTime(), kNow / 1000);
  config.setConfigXml(L"<config><client_failure_report/></config>");
  EXPECT_EQ(config.getRecord().getObjectTypePath(), L"ZrClientFailureReporterConfigObject.ZrDatastoreObject");
  const auto copy = rebuilt<ZrClientFailureReporterConfigObject>(config.getRecord());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getConfigXml(), config.getConfigXml());

  // The common fields alone: the text is missing.
  ZrDatastoreObject common;
  ZrClientFailureReporterConfigObject loaded;
  // The configuration text is a required field, so a record with only the common fields does not
  // load.
  EXPECT_NE(loadError(loaded, reparsed(common.getRecord())), L"");
}

TEST_F(ZrClientFailureReportsTest, AChangeIdRecordHasFlags12AndItsIdReadsStraightFromARecord) {
  ZrChidRecord chid;
  EXPECT_EQ(chid.getAccessFlags(), 12u);
  EXPECT_EQ(chid.getChid(), 0);
  // Larger than 4'294'967'295, the highest 32-bit value, so a narrowing anywhere on the way would
  // show.
  chid.setChid(9'000'000'001);
  const ZrRecord record = reparsed(chid.getRecord());
  // Reads the id from the record itself, without building an object; the object manager's way
  // below must give the same number.
  EXPECT_EQ(zrReadChidRecord(record), 9'000'000'001);
  const auto copy = rebuilt<ZrChidRecord>(record);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getChid(), 9'000'000'001);
  EXPECT_EQ(copy->getAccessFlags(), 12u);

  // A record without the field reads 0, and loads with the default.
  ZrDatastoreObject common;
  const ZrRecord bare = reparsed(common.getRecord());
  EXPECT_EQ(zrReadChidRecord(bare), 0);
  ZrChidRecord loaded;
  // Unlike the fields of the reports, the id is optional. An id of 0 can therefore mean that it
  // was never set or that the record has no such field.
  EXPECT_EQ(loadError(loaded, bare), L"");
  EXPECT_EQ(loaded.getChid(), 0);
}

}  // namespace
}  // namespace zrclientfailurereports_test
