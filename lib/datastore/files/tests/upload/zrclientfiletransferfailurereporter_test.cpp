// The transfer failure reporter with a clock moved by hand: weighed failures
// of one version within a criterion's span send one report each, and each
// failure is counted once per criterion; windows, unweighted statuses, the
// total maximum, success and forgetting; the configuration with its bad
// items; the report's record form; and, end to end, the service's
// configuration reaching the reporter through the configurator and the
// reports reaching the user's bucket through the saver.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "dsid/zrdsid.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "transfer/zrclientfailurereporterconfigobject.h"
#include "transfer/zrclientfiletransferfailurereportobject.h"
#include "upload/zrclientfailurereporterconfigurator.h"
#include "upload/zrclientfailurereportsaver.h"
#include "upload/zrclientfiletransferfailurereporter.h"
#include "upload/zrstoringtransferfailurereporter.h"
#include "util/zrclock.h"
#include "workspace/zrworkspaceidrepository.h"

namespace zrclientfiletransferfailurereporter_test {
namespace {

using namespace std::chrono_literals;
using Reporter = ZrClientFileTransferFailureReporter;
using Report = ZrClientFileTransferFailureReportObject;

const ZrDsId kGroup(L"/zr/12/fg_1");
const ZrDsId kOtherGroup(L"/zr/12/fg_2");
constexpr int32_t kRetry = 5;   // weight 1 in the usual configuration
constexpr int32_t kDenied = 7;  // weight 2

ZrLogger* reporterLog() { return zrGetLogger(L"datastore.client_failure_reporter"); }

// The reporters' element with the given children of the transfer element.
std::wstring reportElement(const std::wstring& inner) {
  // The transfer element sits two levels deep. The end-to-end test puts this same text inside a
  // config element for the service's copy, so local and published configuration share one form.
  return L"<client_failure_report><client_file_transfer_failure_report>" + inner +
         L"</client_file_transfer_failure_report></client_failure_report>";
}
std::wstring criteria(const std::wstring& items) { return L"<criteria>" + items + L"</criteria>"; }
// Both attributes are taken as text rather than numbers, so the configuration test can also pass
// values that do not parse or do not fit, such as "sixty" or 9223372036854776.
std::wstring criterion(const std::wstring& span, const std::wstring& threshold) {
  return L"<criterion time_span=\"" + span + L"\" threshold_weight=\"" + threshold + L"\"/>";
}
std::wstring weights(const std::wstring& items) { return L"<status_weights>" + items + L"</status_weights>"; }
std::wstring weight(int32_t status, int32_t value) {
  return L"<status_weight status=\"" + std::to_wstring(status) + L"\" weight=\"" + std::to_wstring(value) + L"\"/>";
}
// Criteria {60 s, 3}; status 5 weighs 1, 7 weighs 2, 4 weighs 0.
std::wstring usualElement(const std::wstring& total = L"") {
  // The optional total element goes ahead of the criteria. With the threshold at 3, three failures
  // of status 5 are needed, or one of status 5 and one of status 7 (1 + 2).
  return reportElement(total + criteria(criterion(L"60", L"3")) +
                       weights(weight(kRetry, 1) + weight(kDenied, 2) + weight(4, 0)));
}

void configure(ZrClientFailureReporterConfigListener& listener, const std::wstring& element) {
  ZrXmlFileParser<ZrConfigElement> parser;
  ZrConfigElement* root = parser.parseString(element);
  // A failed ASSERT leaves only this helper, not the test that called it, so after a parse error
  // the test goes on with a listener that was never configured. The parser stays in scope until
  // configure returns because root is a raw pointer obtained from it.
  ASSERT_NE(parser.getDocument(), nullptr);
  listener.configure(root);
}

// Keeps every report it is handed and the description it came with.
class RecordingSaver : public ZrClientFailureReportSaverInterface {
 public:
  void start(const std::shared_ptr<ZrDatastoreSession>& /*session*/, const ZrDsId& /*workspaceId*/,
             int32_t /*userId*/) override {}
  // The saver takes over the report and keeps it as its concrete type so that tests can read the
  // transfer fields. A report of another type fails the check before either vector grows, so index
  // i means the same report in both.
  void saveObject(std::unique_ptr<ZrClientFailureReportObject> report, ZrClientFailureReportSaverListener* /*l*/,
                  const std::wstring& description) override {
    std::unique_ptr<Report> typed(dynamic_cast<Report*>(report.release()));
    ASSERT_NE(typed, nullptr);
    m_reports.push_back(std::move(typed));
    m_descriptions.push_back(description);
  }
  size_t count() const { return m_reports.size(); }
  const Report& at(size_t i) const { return *m_reports.at(i); }
  const std::wstring& descriptionAt(size_t i) const { return m_descriptions.at(i); }

 private:
  // Reports are held by pointer, so a reference returned by at() stays valid when later reports
  // make the vector grow. The first test keeps such a reference while it causes a second report.
  std::vector<std::unique_ptr<Report>> m_reports;
  std::vector<std::wstring> m_descriptions;
};

// Lines pile up for as long as the object lives. A test that builds several reporters on the same
// summary has to clear them between passes.
class RecordingSummary : public ZrClientFailureSummaryReporterInterface {
 public:
  void addFailure(const std::wstring& description, int64_t timeMillis) override {
    lines.emplace_back(description, timeMillis);
  }
  std::vector<std::pair<std::wstring, int64_t>> lines;
};

// The order of the report's failure list is kept, so comparing the result with an expected vector
// checks the order of the statuses as well as their counts.
std::vector<std::pair<int32_t, uint32_t>> countsOf(const Report& report) {
  std::vector<std::pair<int32_t, uint32_t>> out;
  for (const Report::FailureInfo& info : report.getFailures()) out.emplace_back(info.getStatus(), info.getCount());
  return out;
}

class ZrClientFileTransferFailureReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { zrlocalvolumetest::prepareTypes(); }

  // The options point at fixture members, so a reporter must not outlive the fixture; reporters
  // local to a test body meet this. There is no user and no session factory here, and the
  // end-to-end test fills in both.
  ZrClientFailureReporter::Options options() {
    ZrClientFailureReporter::Options options;
    options.userId = [] { return ZrClientFailureReporter::kNoUserId; };
    options.workspaceIds = &m_workspaceIds;
    options.clock = &m_clock;
    return options;
  }
  // An upload reporter wired to the recording saver and summary.
  std::unique_ptr<Reporter> makeReporter(const std::wstring& element) {
    auto reporter = std::make_unique<Reporter>(L"upload", options());
    reporter->setSaver(m_saver);
    reporter->setSummaryReporter(m_summary);
    // The saver and the summary are already attached when the configuration is read, so the
    // reporter that is returned is ready for its first failure.
    configure(*reporter, element);
    return reporter;
  }

  // The override refers to the manual clock, so the clock has to be declared first. Members are
  // destroyed in reverse order, which ends the override while the clock still exists.
  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  ZrWorkspaceIdRepository m_workspaceIds;
  // makeReporter hands over whatever saver is current at that moment. A test that wants a fresh
  // count replaces this pointer before it builds the next reporter.
  std::shared_ptr<RecordingSaver> m_saver = std::make_shared<RecordingSaver>();
  std::shared_ptr<RecordingSummary> m_summary = std::make_shared<RecordingSummary>();
};

// ---- Detection ----

TEST_F(ZrClientFileTransferFailureReporterTest, RepeatedFailuresSendOneReportAndCountEachFailureOnce) {
  const std::unique_ptr<Reporter> reporter = makeReporter(usualElement());
  const int64_t first = m_clock.wallMillis();
  zrtest::LogCapture log(reporterLog(), ZR_LOG_INFO);
  // The failures come at 0, 10 and 20 s. The check at the top of the third pass shows that a
  // weight of 2 is not enough, and the third failure reaches 3. The last advance puts the clock at
  // 30 s, so the fourth failure gets a later time than anything in the report.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m_saver->count(), 0u);
    reporter->reportFailure(kGroup, L"v1", kRetry);
    m_clock.advance(10s);
  }
  ASSERT_EQ(m_saver->count(), 1u);
  const Report& report = m_saver->at(0);
  EXPECT_EQ(report.getGroupId(), kGroup);
  EXPECT_EQ(report.getVersionKey(), L"v1");
  EXPECT_EQ(report.getDescription(), L"upload");
  EXPECT_EQ(report.getTimeSpanMillis(), 60000);
  EXPECT_EQ(report.getWeightThreshold(), 3);
  EXPECT_EQ(report.getFailureSince(), first);
  EXPECT_EQ(countsOf(report), (std::vector<std::pair<int32_t, uint32_t>>{{kRetry, 3}}));
  EXPECT_EQ(m_saver->descriptionAt(0), L"/zr/12/fg_1::v1");
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Client file transfer failure report is sent for /zr/12/fg_1:v1"));

  // The fourth failure is the only one newer than the report; the fifth and
  // sixth make three again.
  const int64_t fourth = m_clock.wallMillis();
  // These failures come at 30, 31 and 32 s, when the first three are still inside the 60 s span.
  // If the reported ones counted again, the fourth would already see a weight of 4 and send a
  // report; instead the new ones weigh 1, 2 and then 3.
  reporter->reportFailure(kGroup, L"v1", kRetry);
  m_clock.advance(1s);
  reporter->reportFailure(kGroup, L"v1", kRetry);
  EXPECT_EQ(m_saver->count(), 1u);
  m_clock.advance(1s);
  reporter->reportFailure(kGroup, L"v1", kRetry);
  ASSERT_EQ(m_saver->count(), 2u);
  EXPECT_EQ(m_saver->at(1).getFailureSince(), fourth);
  EXPECT_EQ(countsOf(m_saver->at(1)), (std::vector<std::pair<int32_t, uint32_t>>{{kRetry, 3}}));
}

TEST_F(ZrClientFileTransferFailureReporterTest, StatusesAreWeighedPerVersionAndUnweightedOnesAreIgnored) {
  const std::unique_ptr<Reporter> reporter = makeReporter(usualElement());
  // Unweighted (9) and zero-weighted (4) statuses are not even recorded.
  reporter->reportFailure(kGroup, L"v1", 9);
  reporter->reportFailure(kGroup, L"v1", 4);
  EXPECT_TRUE(reporter->getFailureTable().empty());
  EXPECT_TRUE(reporter->getPendingEvaluations().empty());

  // Two versions' failures do not add up.
  reporter->reportFailure(kGroup, L"v1", kDenied);
  m_clock.advance(1s);
  // Each of these failures would complete a sum of 3 if versions were mixed: v1 and v2 of one
  // group give 2 + 1, and so do the two groups' versions that are both called v1. No report shows
  // that group and version key together make the identity.
  reporter->reportFailure(kGroup, L"v2", kRetry);
  reporter->reportFailure(kOtherGroup, L"v1", kRetry);
  m_clock.advance(1s);
  EXPECT_EQ(m_saver->count(), 0u);
  // 2 + 1 reaches 3: the counts are listed by ascending status.
  reporter->reportFailure(kGroup, L"v1", kRetry);
  ASSERT_EQ(m_saver->count(), 1u);
  EXPECT_EQ(m_saver->at(0).getVersionKey(), L"v1");
  EXPECT_EQ(m_saver->at(0).getGroupId(), kGroup);
  EXPECT_EQ(countsOf(m_saver->at(0)), (std::vector<std::pair<int32_t, uint32_t>>{{kRetry, 1}, {kDenied, 1}}));
}

TEST_F(ZrClientFileTransferFailureReporterTest, OnlyFailuresWithinTheSpanAccumulate) {
  // Four failures are sent per case, and two new ones make a report, so the reports field counts
  // reports per pair and is doubled in the check.
  struct Case {
    std::chrono::seconds gap;
    size_t reports;
    size_t held;  // events still in the table
  };
  // An event exactly a span older than the newest still counts.
  const Case cases[] = {{61s, 0, 1}, {60s, 1, 2}, {30s, 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap.count());
    // A new saver for each case keeps the reports of earlier cases out of the count.
    m_saver = std::make_shared<RecordingSaver>();
    const std::unique_ptr<Reporter> reporter =
        makeReporter(reportElement(criteria(criterion(L"60", L"2")) + weights(weight(kRetry, 1))));
    for (int i = 0; i < 4; ++i) {
      reporter->reportFailure(kGroup, L"v1", kRetry);
      m_clock.advance(c.gap);
    }
    EXPECT_EQ(m_saver->count(), c.reports * 2);
    // Events older than the longest span leave the table.
    EXPECT_EQ(reporter->getFailureTable().at(Reporter::versionText(kGroup, L"v1")).events.size(), c.held);
  }
}

TEST_F(ZrClientFileTransferFailureReporterTest, EveryCriterionReportsOnItsOwn) {
  // {10 s, 2} and {100 s, 3}: the short one fires on close pairs, the long
  // one on any three within 100 s; the table keeps 100 s of events.
  const std::unique_ptr<Reporter> reporter = makeReporter(
      reportElement(criteria(criterion(L"10", L"2") + criterion(L"100", L"3")) + weights(weight(kRetry, 1))));
  reporter->reportFailure(kGroup, L"v1", kRetry);
  m_clock.advance(30s);
  reporter->reportFailure(kGroup, L"v1", kRetry);
  m_clock.advance(30s);
  EXPECT_EQ(m_saver->count(), 0u);
  // The failures are now at 0, 30 and 60 s. No two are within 10 s, so the short criterion stays
  // quiet, while the long one has its three.
  reporter->reportFailure(kGroup, L"v1", kRetry);
  ASSERT_EQ(m_saver->count(), 1u);
  EXPECT_EQ(m_saver->at(0).getTimeSpanMillis(), 100000);
  m_clock.advance(5s);
  // This failure at 65 s pairs with the one at 60 s for the short criterion, even though the long
  // criterion has already reported that one. For the long criterion only this failure is new, with
  // a weight of 1, so a single report is added.
  reporter->reportFailure(kGroup, L"v1", kRetry);
  ASSERT_EQ(m_saver->count(), 2u);
  EXPECT_EQ(m_saver->at(1).getTimeSpanMillis(), 10000);
  EXPECT_EQ(countsOf(m_saver->at(1)), (std::vector<std::pair<int32_t, uint32_t>>{{kRetry, 2}}));
}

TEST_F(ZrClientFileTransferFailureReporterTest, ReachingTheTotalMaximumEmptiesTheTables) {
  // The maximum counts failures across versions: one each from two different versions reaches 2.
  // Their weight of 1 each stays below the threshold of 3, so emptying the tables is the only
  // effect, apart from the summary line when it is switched on.
  for (const bool summary : {true, false}) {
    SCOPED_TRACE(summary);
    m_summary->lines.clear();
    const std::wstring total =
        L"<total_number_of_failures max=\"2\" report_summary=\"" + std::wstring(summary ? L"true" : L"false") + L"\"/>";
    const std::unique_ptr<Reporter> reporter = makeReporter(usualElement(total));
    reporter->reportFailure(kGroup, L"v1", kRetry);
    EXPECT_EQ(reporter->getFailureTable().size(), 1u);
    reporter->reportFailure(kOtherGroup, L"v9", kRetry);
    EXPECT_TRUE(reporter->getFailureTable().empty());
    EXPECT_TRUE(reporter->getPendingEvaluations().empty());
    // The summary line carries the configured maximum and the reporter's own description, with a
    // time of 0 rather than the clock's. With report_summary off the tables are emptied just the
    // same, but no line is written.
    if (summary) {
      EXPECT_EQ(
          m_summary->lines,
          (std::vector<std::pair<std::wstring, int64_t>>{{L"exceeded total max number of failures 2 upload", 0}}));
    } else {
      EXPECT_TRUE(m_summary->lines.empty());
    }
    EXPECT_EQ(m_saver->count(), 0u);
  }
}

TEST_F(ZrClientFileTransferFailureReporterTest, SuccessAndForgettingDropTheVersionsFailures) {
  const std::unique_ptr<Reporter> reporter = makeReporter(usualElement());
  const std::wstring v1 = Reporter::versionText(kGroup, L"v1");
  for (int i = 0; i < 3; ++i) {
    reporter->reportFailure(kGroup, L"v1", kRetry);
    m_clock.advance(1s);
  }
  ASSERT_EQ(m_saver->count(), 1u);
  // This failure at 3 s is newer than the report and still unreported. Together with the two sent
  // after the success it would make three, so the unchanged report count further down proves that
  // clearing dropped it.
  reporter->reportFailure(kGroup, L"v1", kRetry);
  reporter->reportFailure(kOtherGroup, L"v1", kRetry);
  m_clock.advance(1s);

  // After success the next failure opens a new window with nothing reported
  // under it yet; the earlier failures no longer count.
  reporter->clearFailures(kGroup, L"v1");
  EXPECT_EQ(reporter->getFailureTable().count(v1), 0u);
  EXPECT_EQ(reporter->getPendingEvaluations().count(v1), 0u);
  reporter->reportFailure(kGroup, L"v1", kRetry);
  m_clock.advance(1s);
  reporter->reportFailure(kGroup, L"v1", kRetry);
  EXPECT_EQ(m_saver->count(), 1u);
  // A version has one pending evaluation per criterion, and the usual configuration has one
  // criterion. A last reported time of 0 means that nothing has been reported in this window, so
  // the earlier report left no mark behind.
  ASSERT_EQ(reporter->getPendingEvaluations().at(v1).size(), 1u);
  EXPECT_EQ(reporter->getPendingEvaluations().at(v1)[0].lastReportedMillis, 0);
  EXPECT_EQ(reporter->getFailureTable().at(v1).events.size(), 2u);

  // Two unreported failures are held at this point, so the checks below show that forgetting
  // removes live entries from both tables.
  reporter->forgetVersion(kGroup, L"v1");
  EXPECT_EQ(reporter->getFailureTable().count(v1), 0u);
  EXPECT_EQ(reporter->getPendingEvaluations().count(v1), 0u);
  // Other versions are untouched; clearing an unknown version is harmless.
  reporter->clearFailures(kGroup, L"unknown");
  EXPECT_EQ(reporter->getFailureTable().count(Reporter::versionText(kOtherGroup, L"v1")), 1u);
}

// ---- Configuration ----

TEST_F(ZrClientFileTransferFailureReporterTest, ConfigurationSkipsBadItemsAndReplacesEverything) {
  // The capture has to start before the reporter is made, because makeReporter runs the
  // configuration whose lines are checked.
  zrtest::LogCapture log(reporterLog(), ZR_LOG_INFO);
  // Of nine criteria only the first and the last are kept, which also shows that a bad item does
  // not stop the ones after it. The span limit comes from turning seconds into milliseconds:
  // 9223372036854775 s times 1000 still fits in a signed 64-bit number, and one second more does
  // not.
  const std::unique_ptr<Reporter> reporter = makeReporter(reportElement(
      L"<total_number_of_failures max=\"50\" report_summary=\"true\"/>" +
      criteria(criterion(L"60", L"3") + criterion(L"0", L"3") + criterion(L"60", L"0") + criterion(L"-60", L"3") +
               criterion(L"60", L"-3") + criterion(L"9223372036854776", L"1") + criterion(L"sixty", L"3") +
               L"<criterion time_span=\"30\"/>" + criterion(L"9223372036854775", L"1")) +
      weights(weight(kRetry, 1) + weight(kRetry, 4) + L"<status_weight status=\"8\"/>" + weight(kDenied, 2))));
  EXPECT_EQ(reporter->getTotalMaximum(), 50);
  EXPECT_TRUE(reporter->getReportSummary());
  EXPECT_EQ(reporter->getCriteria(), (std::vector<Reporter::Criterion>{{60, 3}, {Reporter::kMaxTimeSpanSeconds, 1}}));
  // A status given twice takes the later weight, so 5 ends with 4 rather than 1 or a sum. The
  // entry for status 8 has no weight and is left out, which leaves two entries.
  EXPECT_EQ(reporter->getStatusWeights(), (std::map<int32_t, int32_t>{{kRetry, 4}, {kDenied, 2}}));
  const std::wstring expectedLines[] = {
      L"Client file transfer report failure max total occurrences is configured. 50 true",
      L"Detection criterion is added. 60-3",
      L"Incorrect client file transfer report detection criterion config. time span and threshold can't be zero. 0 3",
      L"Incorrect client file transfer report detection criterion config. time span and threshold can't be zero. 60 0",
      L"Ill-formed client file transfer report detection criterion config. ZrConfigElementException: negative",
      L"Ill-formed client file transfer report detection criterion config. ZrConfigElementException: time span too "
      L"large",
      L"Client file transfer failure report detection criteria are configured. 2",
      L"Status weight is added. 5-4",
      L"Ill-formed client file transfer report status weight config. ",
      L"Client file transfer failure report status weight table is configured. 2",
  };
  for (const std::wstring& line : expectedLines) EXPECT_TRUE(zrtest::anyLineContains(log.lines(), line)) << line;

  // A new configuration empties the tables and resets what it leaves out.
  reporter->reportFailure(kGroup, L"v1", kRetry);
  // The table must hold something here, or finding it empty after the new configuration would
  // prove nothing. Clearing the log likewise makes sure that the lines checked below come from the
  // second configuration.
  ASSERT_FALSE(reporter->getFailureTable().empty());
  log.clear();
  ZrXmlFileParser<ZrConfigElement> parser;
  // The transfer element is present but empty, and that counts as a full configuration: what it
  // leaves out goes back to its default. An element without the transfer part at all is treated
  // differently and changes nothing, as a later test shows.
  reporter->reconfigure(parser.parseString(reportElement(L"")));
  EXPECT_TRUE(reporter->getFailureTable().empty());
  EXPECT_TRUE(reporter->getPendingEvaluations().empty());
  EXPECT_TRUE(reporter->getCriteria().empty());
  EXPECT_TRUE(reporter->getStatusWeights().empty());
  EXPECT_EQ(reporter->getTotalMaximum(), Reporter::kDefaultTotalMaximum);
  EXPECT_FALSE(reporter->getReportSummary());
  for (const wchar_t* line : {L"No client file transfer report max total occurrences given to config.",
                              L"No client file transfer report detection criteria element given in config.",
                              L"No client file transfer report status weights element in config."}) {
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), line)) << line;
  }
  // Without criteria nothing is recorded.
  reporter->reportFailure(kGroup, L"v1", kRetry);
  EXPECT_TRUE(reporter->getFailureTable().empty());
}

TEST_F(ZrClientFileTransferFailureReporterTest, TheTotalMaximumFallsBackTo10000) {
  struct Case {
    std::wstring attributes;
    int32_t maximum;
    bool summary;
    std::wstring line;
  };
  // The two attributes are judged apart. A maximum of 0 or -4 falls back to 10000 while a valid
  // report_summary beside it is still taken, and an unreadable report_summary becomes false while
  // the maximum of 7 stays.
  const Case cases[] = {
      {L"", 10000, false, L"Client file transfer report failure max total occurrences is configured. 10000 false"},
      {L"max=\"0\"", 10000, false,
       L"Client file transfer report max total occurrences in config is zero or negative. 0"},
      {L"max=\"-4\" report_summary=\"true\"", 10000, true,
       L"Client file transfer report max total occurrences in config is zero or negative. -4"},
      {L"max=\"7\" report_summary=\"maybe\"", 7, false,
       L"Incorrect client file transfer failure report max total occurrences in config. ZrConfigElementException: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    zrtest::LogCapture log(reporterLog(), ZR_LOG_INFO);
    const std::unique_ptr<Reporter> reporter =
        makeReporter(usualElement(L"<total_number_of_failures " + c.attributes + L"/>"));
    EXPECT_EQ(reporter->getTotalMaximum(), c.maximum);
    EXPECT_EQ(reporter->getReportSummary(), c.summary);
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), c.line));
  }
}

TEST_F(ZrClientFileTransferFailureReporterTest, AnElementWithoutTheTransferPartChangesNothing) {
  const std::unique_ptr<Reporter> reporter = makeReporter(usualElement());
  reporter->reportFailure(kGroup, L"v1", kRetry);
  zrtest::LogCapture log(reporterLog(), ZR_LOG_ERROR);
  // Both an element that lacks the transfer part and a null element must leave the reporter as it
  // was. One criterion and one recorded failure are in place beforehand, so a reset would show in
  // either count.
  configure(*reporter, L"<client_failure_report><client_failure_summary_report/></client_failure_report>");
  reporter->configure(nullptr);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"No client file transfer report element given to config."));
  EXPECT_EQ(reporter->getCriteria().size(), 1u);
  EXPECT_EQ(reporter->getFailureTable().size(), 1u);
}

// ---- The report's record ----

TEST_F(ZrClientFileTransferFailureReporterTest, TheReportsRecordListsItsFailuresByIndex) {
  Report report;
  report.setGroupId(kGroup);
  report.setVersionKey(L"v1");
  report.setDescription(L"download");
  report.setTimeSpanMillis(60000);
  report.setWeightThreshold(3);
  report.setFailureSince(1234);
  report.addFailure(2, 1);
  report.addFailure(5, 3);
  report.addFailure(7, 2);
  const ZrRecord record = report.getRecord();
  ZrRecord nested(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("failures").getRecord(nested));
  // The field names are indexes padded with zeros to ten digits, which makes their order as text
  // the same as their order as numbers. The null type at index 3 shows that the list ends after
  // the three failures added.
  for (const char* index : {"0000000000", "0000000001", "0000000002"}) {
    EXPECT_EQ(nested.lookupField(index).getType(), ZrValue::kRecord) << index;
  }
  EXPECT_EQ(nested.lookupField("0000000003").getType(), ZrValue::kNull);

  // The record names its registered type.
  const std::unique_ptr<ZrObject> loaded = ZrObjectManager::instance().createFromRecord(record);
  const auto* typed = dynamic_cast<const Report*>(loaded.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->getGroupId(), kGroup);
  EXPECT_EQ(typed->getVersionKey(), L"v1");
  EXPECT_EQ(typed->getDescription(), L"download");
  EXPECT_EQ(typed->getTimeSpanMillis(), 60000);
  EXPECT_EQ(typed->getWeightThreshold(), 3);
  EXPECT_EQ(typed->getFailureSince(), 1234);
  EXPECT_EQ(countsOf(*typed), countsOf(report));

  // A missing list is empty; one that holds no record fails the load.
  ZrClientFailureReportObject base;
  // Starting from the base class's record gives one without a failures field. The transfer fields
  // are added by hand, and the time span and the start of the failures are left out, which the
  // load accepts too.
  ZrRecord without = base.getRecord();
  constexpr uint8_t kKeep = ZrRecordAccess::kKeepFlags;
  ZrRecordAccess::setPath(without, "group_id", kGroup, kKeep);
  ZrRecordAccess::setString(without, "version_key", L"v1", kKeep);
  ZrRecordAccess::setString(without, "descr", L"upload", kKeep);
  ZrRecordAccess::setSignedInt32(without, "weight_threshold", 3, kKeep);
  Report fromWithout;
  fromWithout.load(without);
  EXPECT_TRUE(fromWithout.getFailures().empty());
  EXPECT_EQ(fromWithout.getVersionKey(), L"v1");
  // The copy differs from the record that has just loaded only in its failures field, now a
  // number, so the exception can come from nothing else.
  ZrRecord wrong = without;
  ZrRecordAccess::setInt32(wrong, "failures", 1, ZrRecordAccess::kKeepFlags);
  Report fromWrong;
  EXPECT_THROW(fromWrong.load(wrong), ZrRecordException);
}

// ---- End to end ----

constexpr uint32_t kVolumeId = 7;
constexpr int32_t kUser = zrtest::kRigUserId;
// The same number as the bucket in the path of the seeded configuration object. The configurator
// is told to use this bucket, so the two have to be changed together.
constexpr int32_t kPublicBucket = 50;
const ZrDsId kWorkspace(L"/zr/12/ws_1");

using StoringReporter = zrtest::StoringTransferFailureReporter;

class ZrClientFileTransferFailureReportingTest : public ZrClientFileTransferFailureReporterTest {
 protected:
  void SetUp() override {
    ZrClientFileTransferFailureReporterTest::SetUp();
    // The default task manager is started after the types are registered, and the sessions made by
    // newSession run on it.
    ZrThreadTaskManager::getDefault()->start();
  }
  void TearDown() override {
    // The volume is mounted by raw pointer, so the volume manager has to stop before the rig gives
    // the volume up; the other way round it would be left with a dangling pointer.
    m_volumes.stop();
    m_rig.volume.reset();
  }

  // Handed to the reporter as its session factory. Each call gives a new session on the same
  // volume manager, so these sessions see the one mounted volume.
  std::shared_ptr<ZrDatastoreSession> newSession() {
    return std::make_shared<ZrDatastoreSession>(m_volumes, ZrThreadTaskManager::getDefault());
  }

  // The store is declared before the rig opened on it, and so outlives it.
  zrlocalvolumetest::MemStore m_store;
  zrlocalvolumetest::VolumeRig m_rig;
  ZrVolumeManager m_volumes{false};
};

ZR_THREADED_SUITE(ZrClientFileTransferFailureReportingTest);

TEST_F(ZrClientFileTransferFailureReportingTest, TheServicesCriteriaDecideAndTheReportReachesTheUsersBucket) {
  // The service publishes: two failures of weight 1 within 30 s.
  ZrClientFailureReporterConfigObject config;
  config.setConfigXml(L"<config>" + reportElement(criteria(criterion(L"30", L"2")) + weights(weight(kRetry, 1))) +
                      L"</config>");
  const ZrDsId configPath(L"/zr/50/cfg");
  config.setDsId(configPath);
  // The configuration object is in the volume from the start, before it is mounted and before the
  // reporter connects, so there is no later publishing step to wait for.
  zrlocalvolumetest::openSeeded(m_rig, m_store, kVolumeId, false, {{configPath, config.getRecord()}});
  m_volumes.mountVolume(ZrDsId(L"/"), m_rig.volume.get());
  ASSERT_TRUE(m_workspaceIds.setWorkspaceId(kWorkspace));

  // Wired as the sync manager wires its upload reporter.
  ZrClientFailureReporterConfigurator::Options configuratorOptions;
  configuratorOptions.publicBucketId = [] { return kPublicBucket; };
  // The reporter is given a plain pointer to the configurator, so the configurator is declared
  // first and is destroyed after the reporter.
  ZrClientFailureReporterConfigurator configurator(configuratorOptions);
  auto saver = std::make_shared<ZrClientFailureReportSaver>(nullptr);
  ZrClientFailureReporter::Options reporterOptions = options();
  reporterOptions.makeSession = [this] { return newSession(); };
  // This replaces the fixture's "no user" answer. The same id is later expected both in the report
  // and as the bucket of its stored id.
  reporterOptions.userId = [] { return kUser; };
  StoringReporter reporter(L"upload", reporterOptions);
  reporter.setConfigurator(&configurator);
  reporter.setSaver(saver);
  // The local configuration would report every failure.
  configure(reporter, reportElement(criteria(criterion(L"30", L"1")) + weights(weight(kRetry, 1))));

  reporter.connect();
  ASSERT_TRUE(reporter.isStarted());
  // The service's configuration arrives asynchronously, and its threshold of 2 tells it from the
  // local one of 1. Without this wait the first failure could still be judged by the local
  // criterion and send a report of its own. The size is tested first so that an empty list is
  // never indexed.
  ASSERT_TRUE(zrtest::waitUntil(
      [&] { return reporter.getCriteria().size() == 1 && reporter.getCriteria()[0].thresholdWeight == 2; },
      zrtest::kWaitUntilBound));

  const ZrDsId group(L"/zr/12/fg_7");
  const int64_t first = m_clock.wallMillis();
  // The two failures are 5 s apart, well within 30 s, and weigh 1 + 1. Clearing k2 between them
  // must not touch k1, or the second failure would stand alone and no report would be sent.
  reporter.reportFailure(group, L"k1", kRetry);
  m_clock.advance(5s);
  reporter.clearFailures(group, L"k2");  // another version's success
  reporter.reportFailure(group, L"k1", kRetry);
  // Saving finishes in the background, so the test waits for the stored id instead of reading it
  // straight after the failure.
  ASSERT_TRUE(zrtest::waitUntil([&] { return !reporter.saved().empty(); }, zrtest::kWaitUntilBound));
  ASSERT_EQ(reporter.saved().size(), 1u);
  EXPECT_EQ(reporter.getLastSaveStatus(), 0);

  const ZrDsId stored = reporter.saved()[0];
  EXPECT_EQ(ZrDsId::findBucketId(stored), kUser);
  // The report is read back from the volume rather than taken from the reporter, so the checks
  // below cover what was really stored. The threshold of 2 in it confirms once more that the
  // service's criterion decided.
  const std::unique_ptr<ZrRecord> record = zrlocalvolumetest::storedRecord(*m_rig.volume, stored);
  ASSERT_NE(record, nullptr);
  const std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(*record);
  const auto* report = dynamic_cast<const Report*>(object.get());
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->getWorkspaceDsId(), kWorkspace);
  EXPECT_EQ(report->getUserId(), static_cast<uint32_t>(kUser));
  EXPECT_EQ(report->getGroupId(), group);
  EXPECT_EQ(report->getVersionKey(), L"k1");
  EXPECT_EQ(report->getDescription(), L"upload");
  EXPECT_EQ(report->getTimeSpanMillis(), 30000);
  EXPECT_EQ(report->getWeightThreshold(), 2);
  EXPECT_EQ(report->getFailureSince(), first);
  EXPECT_EQ(countsOf(*report), (std::vector<std::pair<int32_t, uint32_t>>{{kRetry, 2}}));
}

}  // namespace
}  // namespace zrclientfiletransferfailurereporter_test
