// The client's failure reporting against a local volume and a clock moved by
// hand: a reporter starts once the workspace id, the user id and connect are
// all there (also when the user id comes late); the saver stores reports in
// the user's bucket and drops those handed over before it started; the
// summary reporter's hours and periods; the simple reporter; the deleter
// purges the reports the service has; and the configurator hands the
// reporters their part of the service's configuration and nothing else.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrconfigmanager.h"
#include "config/zrxmlfileparser.h"
#include "dsid/zrdsid.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstorageconfig.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "transfer/zrclientfailurereporterconfigobject.h"
#include "transfer/zrclientfailuresummaryreportobject.h"
#include "transfer/zrclientsyncdownloadfailure.h"
#include "upload/zrchidrecord.h"
#include "upload/zrclientfailurereportdeleter.h"
#include "upload/zrclientfailurereporterconfigurator.h"
#include "upload/zrclientfailurereportsaver.h"
#include "upload/zrclientfailuresimplereporter.h"
#include "upload/zrclientfailuresummaryreporter.h"
#include "util/zrclock.h"
#include "util/zrpath.h"
#include "workspace/zrworkspaceidrepository.h"

namespace zrclientfailurereporting_test {
namespace {

using namespace zrlocalvolumetest;
using namespace std::chrono_literals;

// Drives the reporting classes from start-up to stored record on real task threads, with time
// under the test's control. A reporter, once started, passes the session and user on to its saver
// and deleter; recording doubles take those places where just the hand-over matters, and a seeded
// in-memory volume serves where records must really be stored, purged or queried. Since most
// effects arrive on other threads, the tests wait for a waiter on the manual clock before they
// advance it, and poll for the effect afterwards. Log lines serve as evidence where an outcome is
// not visible otherwise.
constexpr uint32_t kVolumeId = 7;
constexpr int32_t kUser = zrtest::kRigUserId;
constexpr int32_t kPublicBucket = 50;
// The bucket part, 12, has to match kUser: the simple reporter test expects the bucket taken from
// this id to equal kUser, and several expected log lines spell out the 12.
const ZrDsId kWorkspace(L"/zr/12/ws_1");

ZrLogger* reporterLog() { return zrGetLogger(L"datastore.client_failure_reporter"); }
ZrLogger* saverLog() { return zrGetLogger(L"datastore.client_failure_report_saver"); }
ZrLogger* configuratorLog() { return zrGetLogger(L"datastore.client_failure_reporter_configurator"); }

ZrDsId at(int32_t bucket, const std::wstring& leaf) { return ZrDsId(L"/zr/" + std::to_wstring(bucket) + L"/" + leaf); }

bool eventually(const std::function<bool()>& pred) { return zrtest::waitUntil(pred, zrtest::kWaitUntilBound); }

// The reporters' element of a configuration, "summary_hours" as given (no
// attribute for an empty text).
std::wstring reportElement(const std::wstring& hours) {
  // Empty hours leave the attribute out altogether instead of writing an empty one; the
  // summary-hours test expects 0 for that form.
  const std::wstring attribute = hours.empty() ? L"" : L" summary_hours=\"" + hours + L"\"";
  return L"<client_failure_report><client_failure_summary_report" + attribute + L"/></client_failure_report>";
}

// A stored record of the object at the path, "fs" (fully synced) as given.
ZrRecord storedForm(ZrDatastoreObject& object, const ZrDsId& path, bool fullySynced) {
  // The sync flag goes into the record and not through the object. The deleter test relies on it
  // to tell the report to purge from the one to keep.
  object.setDsId(path);
  ZrRecord record = object.getRecord();
  ZrRecordAccess::setBool(record, "fs", fullySynced, ZrRecordField::kLocal);
  return record;
}

// An empty text still yields a valid configuration record, which one test stores beside a good
// one.
ZrRecord configRecord(const ZrDsId& path, const std::wstring& xml) {
  ZrClientFailureReporterConfigObject config;
  config.setConfigXml(xml);
  return storedForm(config, path, false);
}

// Keeps every report it is handed (a saver double).
class RecordingSaver : public ZrClientFailureReportSaverInterface {
 public:
  void start(const std::shared_ptr<ZrDatastoreSession>& /*session*/, const ZrDsId& /*workspaceId*/,
             int32_t userId) override {
    ZrMutexLock guard(m_lock);
    m_startedUsers.push_back(userId);
  }
  // Takes ownership of the report and never calls the listener, so a reporter wired to this double
  // gets no save outcome.
  void saveObject(std::unique_ptr<ZrClientFailureReportObject> report, ZrClientFailureReportSaverListener* /*l*/,
                  const std::wstring& /*description*/) override {
    ZrMutexLock guard(m_lock);
    m_reports.push_back(std::move(report));
  }
  size_t reportCount() {
    ZrMutexLock guard(m_lock);
    return m_reports.size();
  }
  // The summary at index i (null when it is none).
  const ZrClientFailureSummaryReportObject* summary(size_t i) {
    // The pointer stays usable after the lock is released: reports are never removed, and growth
    // of the vector moves the owning pointers, not the objects they own. An index past the end
    // gives null as well.
    ZrMutexLock guard(m_lock);
    return i < m_reports.size() ? dynamic_cast<const ZrClientFailureSummaryReportObject*>(m_reports[i].get()) : nullptr;
  }
  std::vector<int32_t> startedUsers() {
    ZrMutexLock guard(m_lock);
    return m_startedUsers;
  }

 private:
  ZrMutex m_lock;
  std::vector<std::unique_ptr<ZrClientFailureReportObject>> m_reports;
  std::vector<int32_t> m_startedUsers;
};

class RecordingDeleter : public ZrClientFailureReportDeleterInterface {
 public:
  void start(const std::shared_ptr<ZrDatastoreSession>& session, int32_t userId) override {
    ZrMutexLock guard(m_lock);
    // Whether the session is open is noted at the moment of the call, as the session may be closed
    // or gone by the time a test asks.
    m_starts.emplace_back(session != nullptr && session->isOpen(), userId);
  }
  std::vector<std::pair<bool, int32_t>> starts() {
    ZrMutexLock guard(m_lock);
    return m_starts;
  }

 private:
  ZrMutex m_lock;
  std::vector<std::pair<bool, int32_t>> m_starts;
};

// What a saver listener was told, one entry per save.
class RecordingSaveListener : public ZrClientFailureReportSaverListener {
 public:
  // Called here, while m_lock and m_outcomes still exist, so that an answer in progress ends
  // before the members it writes to are destroyed.
  ~RecordingSaveListener() override { stopSaveDone(); }
  struct Outcome {
    int32_t status;
    std::wstring description;
    std::unique_ptr<ZrClientFailureReportObject> report;  // a copy of the saved report
  };
  void saveDone(const ZrClientFailureReportObject* report, int32_t status, const std::wstring& description) override {
    std::unique_ptr<ZrClientFailureReportObject> copy;
    // The copy is made as the base class, so fields of a derived report such as its reason are not
    // in it; tests that need those load the stored record. A null report leaves the copy null.
    if (report != nullptr) copy = std::make_unique<ZrClientFailureReportObject>(*report);
    ZrMutexLock guard(m_lock);
    m_outcomes.push_back(Outcome{status, description, std::move(copy)});
  }
  size_t count() {
    ZrMutexLock guard(m_lock);
    return m_outcomes.size();
  }
  Outcome take(size_t i) {
    ZrMutexLock guard(m_lock);
    // Moves the entry out but leaves its slot in place, so the count stays the same and each index
    // can be taken usefully once. An index out of range throws from at().
    return std::move(m_outcomes.at(i));
  }

 private:
  ZrMutex m_lock;
  std::vector<Outcome> m_outcomes;
};

// Holds one volume, the manual clock and the inputs a reporter waits for. Tests of doubles alone
// skip open() and run without a volume.
class ZrClientFailureReportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    ZrThreadTaskManager::getDefault()->start();
  }
  void TearDown() override {
    // The manager is stopped before the volume goes, because it was given a bare pointer to it
    // when mounting.
    m_volumes.stop();
    m_rig.volume.reset();
  }

  // The rig keeps ownership of the volume; the manager just gets its address, mounted at the root
  // so that every bucket resolves to it.
  void open(zrtest::SeedRecords records = {}) {
    openSeeded(m_rig, m_store, kVolumeId, false, std::move(records));
    m_volumes.mountVolume(ZrDsId(L"/"), m_rig.volume.get());
  }

  // The session is returned unopened. Reporters open it themselves, and the failure tests use it
  // as it is to make a save fail.
  std::shared_ptr<ZrDatastoreSession> newSession() {
    return std::make_shared<ZrDatastoreSession>(m_volumes, ZrThreadTaskManager::getDefault());
  }
  std::shared_ptr<ZrDatastoreSession> openSession() {
    auto session = newSession();
    session->open(superUser());
    return session;
  }

  // The options point into the fixture, so a reporter built from them must not outlive the test.
  // The user id is read afresh at each call, which lets a test change it while a reporter is
  // waiting.
  ZrClientFailureReporter::Options options() {
    ZrClientFailureReporter::Options options;
    options.makeSession = [this] { return newSession(); };
    options.userId = [this] { return m_userId.load(); };
    options.workspaceIds = &m_workspaceIds;
    options.clock = &m_clock;
    return options;
  }

  // Configures the reporter from a configuration text.
  static void configure(ZrClientFailureReporterConfigListener& listener, const std::wstring& element) {
    ZrXmlFileParser<ZrConfigElement> parser;
    ZrConfigElement* root = parser.parseString(element);
    // A failed assertion leaves this helper only, not the calling test, which would go on with the
    // reporter unconfigured.
    ASSERT_NE(parser.getDocument(), nullptr);
    listener.configure(root);
  }

  bool isStored(const ZrDsId& path) { return storedRecord(*m_rig.volume, path) != nullptr; }

  ZrManualClock m_clock;
  // Declared right after the clock it installs and ahead of the other members, so it is in force
  // before they are built and is lifted after they are destroyed, while the clock still exists.
  ZrClock::ScopedOverride m_useClock{m_clock};
  MemStore m_store;
  VolumeRig m_rig;
  ZrVolumeManager m_volumes{false};
  ZrWorkspaceIdRepository m_workspaceIds;
  // Atomic because the reporter's waiting task reads it while the test thread writes it.
  std::atomic<int32_t> m_userId{kUser};
};

ZR_THREADED_SUITE(ZrClientFailureReportingTest);

// ---- Start-up ----

TEST_F(ZrClientFailureReportingTest, AReporterStartsOnceWhenTheWorkspaceTheUserAndConnectAreThere) {
  open();
  // The workspace id is known already: the reporter is told it at once.
  ASSERT_TRUE(m_workspaceIds.setWorkspaceId(kWorkspace));
  auto saver = std::make_shared<RecordingSaver>();
  RecordingDeleter deleter;
  ZrClientFailureSummaryReporter reporter(nullptr, options());
  reporter.setSaver(saver);
  reporter.setDeleter(&deleter);
  // Known workspace and user, but not connected yet.
  m_clock.advance(1s);
  EXPECT_FALSE(reporter.isStarted());

  zrtest::LogCapture log(reporterLog(), ZR_LOG_INFO);
  reporter.connect();
  // Checked without waiting: with workspace and user already known, connect itself performs the
  // start before it returns.
  ASSERT_TRUE(reporter.isStarted());
  EXPECT_EQ(reporter.getUserId(), kUser);
  EXPECT_EQ(saver->startedUsers(), std::vector<int32_t>{kUser});
  // makeSession hands out an unopened session, so the true shows that the reporter had opened it
  // before passing it to the deleter.
  EXPECT_EQ(deleter.starts(), (std::vector<std::pair<bool, int32_t>>{{true, kUser}}));
  EXPECT_TRUE(
      zrtest::anyLineContains(log.lines(), L"client failure reporter started. class ZrClientFailureSummaryReporter"));

  // A later connection starts nothing again.
  reporter.connect();
  EXPECT_EQ(saver->startedUsers().size(), 1u);
  EXPECT_EQ(deleter.starts().size(), 1u);
}

TEST_F(ZrClientFailureReportingTest, AReporterWaitingForTheUserStartsWithin100MsOfItBecomingKnown) {
  open();
  // The unknown user is the one condition held back here, which sends the reporter into its 100 ms
  // polling.
  m_userId = ZrClientFailureReporter::kNoUserId;
  auto saver = std::make_shared<RecordingSaver>();
  ZrClientFailureSummaryReporter reporter(nullptr, options());
  reporter.setSaver(saver);
  reporter.connect();
  // The workspace id arrives after connect, through the repository's task.
  ASSERT_TRUE(m_workspaceIds.setWorkspaceId(kWorkspace));
  ASSERT_TRUE(m_clock.awaitWaiters(1, 60s));  // the user-id task waits
  m_clock.advance(100ms);
  ASSERT_TRUE(m_clock.awaitWaiters(1, 60s));  // asked again: still unknown
  EXPECT_FALSE(reporter.isStarted());

  // The invalid id counts as not yet known, just like the missing one: the reporter asks again
  // after the next 100 ms and does not start with it.
  m_userId = ZrClientFailureReporter::kInvalidUserId;
  m_clock.advance(100ms);
  ASSERT_TRUE(m_clock.awaitWaiters(1, 60s));
  EXPECT_FALSE(reporter.isStarted());

  m_userId = kUser;
  m_clock.advance(100ms);
  // Polled, unlike in the previous test, since this start happens on the waiting task's thread.
  ASSERT_TRUE(eventually([&] { return reporter.isStarted(); }));
  EXPECT_EQ(saver->startedUsers(), std::vector<int32_t>{kUser});
}

TEST_F(ZrClientFailureReportingTest, AReporterDestroyedWhileWaitingForTheUserNeverStarts) {
  open();
  m_userId = ZrClientFailureReporter::kNoUserId;
  // Shared and declared outside the block, so that it can still be asked after the reporter is
  // gone.
  auto saver = std::make_shared<RecordingSaver>();
  {
    ZrClientFailureSummaryReporter reporter(nullptr, options());
    reporter.setSaver(saver);
    ASSERT_TRUE(m_workspaceIds.setWorkspaceId(kWorkspace));
    reporter.connect();
    // The reporter is destroyed only once its task is known to be waiting; otherwise the test
    // could pass without any wait to cut short.
    ASSERT_TRUE(m_clock.awaitWaiters(1, 60s));
  }
  // Both missing conditions are now met, a known user and more than one 100 ms interval, so a task
  // left over from the reporter would start the saver here.
  m_userId = kUser;
  m_clock.advance(1s);
  EXPECT_TRUE(saver->startedUsers().empty());
}

// ---- The saver ----

TEST_F(ZrClientFailureReportingTest, TheSaverDropsReportsBeforeStartThenStoresThemInTheUsersBucket) {
  open();
  ZrClientFailureReportSaver saver(nullptr);
  RecordingSaveListener listener;
  {
    zrtest::LogCapture log(saverLog(), ZR_LOG_INFO);
    saver.saveObject(std::make_unique<ZrClientSyncDownloadFailure>(), &listener, L"early");
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Ignored saveObject before saver start. early"));
    // Zero straight after the call: a dropped report is never counted as pending.
    EXPECT_EQ(saver.pendingSaveCount(), 0u);
  }

  zrtest::LogCapture log(saverLog(), ZR_LOG_INFO);
  saver.start(openSession(), kWorkspace, kUser);
  saver.start(openSession(), ZrDsId(L"/zr/13/ws_9"), 13);  // only the first start counts
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"saver started. workspace=/zr/12/ws_1 user=12"));
  saver.saveObject(std::make_unique<ZrClientSyncDownloadFailure>(at(kUser, L"doc"), L"ACCESS_DENIED", false), &listener,
                   L"refused download");
  ASSERT_TRUE(eventually([&] { return listener.count() == 1; }));
  RecordingSaveListener::Outcome outcome = listener.take(0);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.description, L"refused download");
  ASSERT_NE(outcome.report, nullptr);
  const ZrDsId stored = outcome.report->getDsId();
  // The id is chosen during the save; the test can predict its bucket but not its last part.
  EXPECT_EQ(ZrDsId::findBucketId(stored), kUser);
  EXPECT_NE(stored, ZrDsId(L"/zr/12"));  // a record of its own below the bucket
  const std::unique_ptr<ZrRecord> record = storedRecord(*m_rig.volume, stored);
  ASSERT_NE(record, nullptr);
  ZrClientSyncDownloadFailure loaded;
  loaded.load(*record);
  // The test gave the report no workspace, so this value comes from what start was handed, and
  // from the first start: the second one named /zr/13/ws_9.
  EXPECT_EQ(loaded.getWorkspaceDsId(), kWorkspace);
  EXPECT_EQ(loaded.getUserId(), static_cast<uint32_t>(kUser));
  EXPECT_EQ(loaded.getReason(), L"ACCESS_DENIED");
  // The save is counted out just after its listener was told.
  EXPECT_TRUE(eventually([&] { return saver.pendingSaveCount() == 0; }));
}

TEST_F(ZrClientFailureReportingTest, AFailedSaveReachesTheReporterAsFailed) {
  open();
  ZrClientFailureReportSaver saver(nullptr);
  // Declared after the saver and therefore destroyed before it. The reporter is itself the save
  // listener here, so it must cope with going first.
  ZrClientFailureSummaryReporter reporter(nullptr, options());
  // A session never opened answers every request with an error.
  saver.start(newSession(), kWorkspace, kUser);
  zrtest::LogCapture log(reporterLog(), ZR_LOG_INFO);
  saver.saveObject(std::make_unique<ZrClientSyncDownloadFailure>(), &reporter, L"lost");
  // The count falls after the listener was told, so once it reads 0 the status and the log lines
  // are in place.
  ASSERT_TRUE(eventually([&] { return saver.pendingSaveCount() == 0; }));
  EXPECT_NE(reporter.getLastSaveStatus(), 0);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Saving a failure report object failed with error status. "));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L":lost"));
  EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"succeeded"));
}

TEST_F(ZrClientFailureReportingTest, ASaveListenerGoneBeforeItsAnswerIsNotToldAndOneBeingToldIsWaitedFor) {
  open();
  ZrClientFailureReportSaver saver(nullptr);
  saver.start(openSession(), kWorkspace, kUser);

  // Holds the saver's group inside its answer until the gate opens.
  class HeldListener : public ZrClientFailureReportSaverListener {
   public:
    ~HeldListener() override { stopSaveDone(); }
    void saveDone(const ZrClientFailureReportObject*, int32_t, const std::wstring&) override {
      // Set before blocking, so the test can tell that the answer is under way and not merely
      // queued.
      entered = true;
      gate.wait();
    }
    std::atomic<bool> entered{false};
    std::shared_future<void> gate;
  };
  // Counts its answers in a place that outlives it.
  class CountingListener : public ZrClientFailureReportSaverListener {
   public:
    explicit CountingListener(std::atomic<int>& calls) : m_calls(calls) {}
    ~CountingListener() override { stopSaveDone(); }
    void saveDone(const ZrClientFailureReportObject*, int32_t, const std::wstring&) override { ++m_calls; }

   private:
    std::atomic<int>& m_calls;
  };

  std::promise<void> release;
  auto held = std::make_unique<HeldListener>();
  // The gate has to be in place before the save, as the answer may come at once on another thread
  // and waiting on an empty future is undefined.
  held->gate = release.get_future().share();
  saver.saveObject(std::make_unique<ZrClientSyncDownloadFailure>(), held.get(), L"held");
  // Seeing the first answer inside saveDone guarantees that the next one cannot overtake it.
  ASSERT_TRUE(eventually([&] { return held->entered.load(); }));

  // The second answer waits behind the first on the saver's group; its
  // listener goes meanwhile.
  std::atomic<int> calls{0};
  auto gone = std::make_unique<CountingListener>(calls);
  saver.saveObject(std::make_unique<ZrClientSyncDownloadFailure>(), gone.get(), L"gone");
  // Returns although the saver's group is still blocked, because no answer is running for this
  // listener. From here on the saver must not touch it.
  gone.reset();

  // A listener being told is waited for by its destructor.
  std::thread destroyer([&] { held.reset(); });
  // The gate is opened from this thread while another destroys the held listener. Doing both here,
  // with the destruction first, would hang: the destructor waits for an answer that waits for the
  // gate.
  release.set_value();
  destroyer.join();
  // Both saves are counted out, including the one whose listener is gone, so the zero calls
  // checked next are final and not just early.
  ASSERT_TRUE(eventually([&] { return saver.pendingSaveCount() == 0; }));
  EXPECT_EQ(calls.load(), 0);
}

// ---- The summary reporter ----

TEST_F(ZrClientFailureReportingTest, SummaryHoursComeFromTheElementAndABadValueKeepsThePrevious) {
  struct Case {
    std::wstring element;
    int32_t hours;
    std::wstring line;
  };
  // A missing attribute is a valid setting that replaces the 5 with 0, whereas a negative number,
  // a word or a missing element leaves the 5 as it was.
  const Case cases[] = {
      {reportElement(L"2"), 2, L"Client failure summary report hours is configured. 2"},
      {reportElement(L""), 0, L"Client failure summary report hours is configured. 0"},
      {reportElement(L"-1"), 5,
       L"Incorrect client failure summary report attribute in configure. ZrConfigElementException: negative hours"},
      {reportElement(L"two"), 5, L"Incorrect client failure summary report attribute in configure. "},
      {L"<client_failure_report/>", 5, L"No client failure summary report element given to configure."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    ZrClientFailureSummaryReporter reporter(nullptr, options());
    // Done before the capture begins, so that the line for the 5 is not among those searched. A
    // new reporter for each case keeps one case's hours out of the next.
    configure(reporter, reportElement(L"5"));
    zrtest::LogCapture log(reporterLog(), ZR_LOG_INFO);
    configure(reporter, c.element);
    EXPECT_EQ(reporter.getSummaryHours(), c.hours);
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), c.line));
  }
}

TEST_F(ZrClientFailureReportingTest, WithoutSummaryHoursNoFailureIsRecorded) {
  auto saver = std::make_shared<RecordingSaver>();
  ZrClientFailureSummaryReporter reporter(nullptr, options());
  reporter.setSaver(saver);
  // With the hours at their initial 0 the failure is refused at the door: neither the table nor
  // the since time changes, and a whole day later no summary has been saved.
  reporter.addFailure(L"a", 0);
  EXPECT_TRUE(reporter.getSummaryTable().empty());
  EXPECT_EQ(reporter.getSince(), 0);
  m_clock.advance(24h);
  EXPECT_EQ(saver->reportCount(), 0u);
}

TEST_F(ZrClientFailureReportingTest, APeriodEndsWithOneSummaryOfItsCountsAndTheNextFailureOpensAnother) {
  auto saver = std::make_shared<RecordingSaver>();
  ZrClientFailureSummaryReporter reporter(nullptr, options());
  reporter.setSaver(saver);
  configure(reporter, reportElement(L"2"));
  const int64_t start = m_clock.wallMillis();
  // A time of 0 means now. Taken literally it would be the earliest time of all, and the since
  // time checked below would be 0 instead of start - 5000.
  reporter.addFailure(L"b", 0);
  reporter.addFailure(L"a", start - 5000);  // earlier than the others
  reporter.addFailure(L"a", 0);
  EXPECT_EQ(reporter.getSince(), start - 5000);

  // The period lasts 7200 s from its first failure.
  ASSERT_TRUE(m_clock.awaitWaiters(1, 60s));
  // The older time given for "a" moves the since time but not the end of the period: counted from
  // start - 5000 ms it would end at 7195 s, yet at 7199 s nothing has been saved.
  m_clock.advance(7199s);
  ASSERT_TRUE(m_clock.awaitWaiters(1, 60s));  // the timer looked and waits on
  EXPECT_EQ(saver->reportCount(), 0u);
  m_clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return saver->reportCount() == 1; }));
  const ZrClientFailureSummaryReportObject* first = saver->summary(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getSummarySince(), start - 5000);
  // The entries come in the order of their descriptions, not of arrival: "b" was added first but
  // stands second.
  ASSERT_EQ(first->getSummaries().size(), 2u);
  EXPECT_EQ(first->getSummaries()[0].getDescription(), L"a");
  EXPECT_EQ(first->getSummaries()[0].getCount(), 2u);
  EXPECT_EQ(first->getSummaries()[1].getDescription(), L"b");
  EXPECT_EQ(first->getSummaries()[1].getCount(), 1u);
  // Read as soon as the report shows up, so the reporter has to empty its table before it hands
  // the summary to the saver.
  EXPECT_TRUE(reporter.getSummaryTable().empty());

  // The next failure opens a new period; the since time is not reset.
  m_clock.advance(1h);
  // Added an hour after the first period ended. The new one runs two full hours from this failure,
  // not from the end of the last.
  reporter.addFailure(L"c", 0);
  ASSERT_TRUE(m_clock.awaitWaiters(1, 60s));
  m_clock.advance(2h);
  ASSERT_TRUE(eventually([&] { return saver->reportCount() == 2; }));
  const ZrClientFailureSummaryReportObject* second = saver->summary(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->getSummarySince(), start - 5000);
  // The counts of the first period must not turn up again: "c" stands alone.
  ASSERT_EQ(second->getSummaries().size(), 1u);
  EXPECT_EQ(second->getSummaries()[0].getDescription(), L"c");
}

// ---- The simple reporter ----

TEST_F(ZrClientFailureReportingTest, TheSimpleReporterSavesIntoTheWorkspacesBucketAndLogsTheOutcome) {
  open();
  ASSERT_TRUE(m_workspaceIds.setWorkspaceId(kWorkspace));
  ZrClientFailureSimpleReporter reporter(L"SyncDownloadReporter", &m_workspaceIds);
  // The repository tells the reporter through a task, and a report made before that would have no
  // bucket to go to.
  ASSERT_TRUE(eventually([&] { return reporter.getBucketId() == kUser; }));
  zrtest::LogCapture log(zrGetLogger(L"datastore.client_failure_simple_reporter"), ZR_LOG_DEBUG2);

  const std::shared_ptr<ZrDatastoreSession> session = openSession();
  reporter.report(*session, std::make_unique<ZrClientSyncDownloadFailure>(ZrDsId(), L"disk full", true));
  // The outcome is logged before the save is counted out, so the wait also covers the log line.
  ASSERT_TRUE(eventually([&] { return reporter.pendingSaveCount() == 0; }));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"SyncDownloadReporter - Saved failure object. dsid = /zr/12/"));

  // Never opened, so the save fails. The logged id is then the bare bucket /zr/12 with no last
  // part, while the successful save above logged an id below it.
  const std::shared_ptr<ZrDatastoreSession> closed = newSession();
  reporter.report(*closed, std::make_unique<ZrClientSyncDownloadFailure>());
  ASSERT_TRUE(eventually([&] { return reporter.pendingSaveCount() == 0; }));
  EXPECT_TRUE(zrtest::anyLineContains(
      log.lines(), L"SyncDownloadReporter - Error occured while saving failure object. dsid = /zr/12, status = "));
}

// ---- The deleter ----

TEST_F(ZrClientFailureReportingTest, TheDeleterPurgesTheReportsTheServiceHasAndLeavesTheRest) {
  // The three records separate the two conditions for a purge: r1 is a report and synced, r2 is a
  // report but not synced, and c1 is synced but of another type.
  ZrClientSyncDownloadFailure synced;
  ZrClientSyncDownloadFailure unsynced;
  ZrChidRecord other;
  open({{at(kUser, L"r1"), storedForm(synced, at(kUser, L"r1"), true)},
        {at(kUser, L"r2"), storedForm(unsynced, at(kUser, L"r2"), false)},
        {at(kUser, L"c1"), storedForm(other, at(kUser, L"c1"), true)}});
  ZrClientFailureReportDeleter deleter;
  zrtest::LogCapture log(zrGetLogger(L"datastore.client_failure_report_deleter"), ZR_LOG_INFO);
  deleter.start(openSession(), kUser);
  EXPECT_TRUE(deleter.isStarted());
  // The reports of one batch are handled in order: once the synced one is
  // gone, the other was looked at and kept.
  ASSERT_TRUE(eventually([&] { return !isStored(at(kUser, L"r1")); }));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"deleter started. user=12"));
  EXPECT_TRUE(isStored(at(kUser, L"r2")));
  EXPECT_TRUE(isStored(at(kUser, L"c1")));
  // One query covers the whole bucket, however many records it returns.
  EXPECT_EQ(deleter.queryOpenCount(), 1u);
}

// ---- The configurator ----

class ZrClientFailureConfiguratorTest : public ZrClientFailureReportingTest {
 protected:
  ZrClientFailureReporterConfigurator::Options configuratorOptions(int32_t publicBucket) {
    ZrClientFailureReporterConfigurator::Options options;
    // Captures the number by value, since the configurator calls this after the helper has
    // returned.
    options.publicBucketId = [publicBucket] { return publicBucket; };
    return options;
  }
};

ZR_THREADED_SUITE(ZrClientFailureConfiguratorTest);

TEST_F(ZrClientFailureConfiguratorTest, WithoutAPublicBucketTheConfiguratorStaysOff) {
  // A usable configuration is waiting in the bucket, so the configurator stays off because of the
  // missing bucket id and not for lack of data.
  open({{at(kPublicBucket, L"cfg"),
         configRecord(at(kPublicBucket, L"cfg"), L"<config>" + reportElement(L"3") + L"</config>")}});
  ZrClientFailureReporterConfigurator configurator(
      configuratorOptions(ZrClientFailureReporterConfigurator::kNoPublicBucket));
  zrtest::LogCapture log(configuratorLog(), ZR_LOG_INFO);
  configurator.start(openSession());
  EXPECT_FALSE(configurator.isStarted());
  EXPECT_EQ(configurator.queryOpenCount(), 0u);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"public bucket id -1"));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"configurator not started: public bucket not defined"));
}

TEST_F(ZrClientFailureConfiguratorTest, TheServicesConfigurationReachesTheReportersAndNothingElse) {
  // The process's storage listens to the configuration: one local provider.
  zrtest::TempDir dir;
  ZrStorageManager storage;
  ZrStorageConfig storageConfig(storage, true);
  {
    ZrXmlFileParser<ZrConfigElement> parser;
    storageConfig.configure(parser.parseString(L"<config><storage><provider type='local'><path>" + dir.wpath("mine") +
                                               L"</path></provider></storage></config>"));
  }
  ZrLocalStorageProvider* const provider = storage.findLocalProvider();
  ASSERT_NE(provider, nullptr);
  // Kept so that the provider can later be looked up by name as well as by pointer; a provider
  // replaced by an equal one would fail the pointer comparison.
  const std::wstring providerName = provider->getName();

  // The public bucket's record also holds a "storage" element, and one
  // record has no text at all.
  const std::wstring published = L"<config><storage exceptions='false'><provider type='local'><path>" +
                                 dir.wpath("theirs") + L"</path></provider></storage>" + reportElement(L"3") +
                                 L"</config>";
  // The record with the empty text must not keep the configurator from applying the other one,
  // whichever is delivered first.
  open({{at(kPublicBucket, L"empty"), configRecord(at(kPublicBucket, L"empty"), L"")},
        {at(kPublicBucket, L"cfg"), configRecord(at(kPublicBucket, L"cfg"), published)}});
  ZrClientFailureReporterConfigurator configurator(configuratorOptions(kPublicBucket));
  // Declared after the configurator it registers with, so it is destroyed while the configurator
  // still exists.
  ZrClientFailureSummaryReporter reporter(nullptr, options());
  reporter.setConfigurator(&configurator);
  // Starts from a value other than the 3 in the bucket, so the change seen below can only come
  // from the service's record.
  configure(reporter, reportElement(L"1"));

  zrtest::LogCapture log(configuratorLog(), ZR_LOG_INFO);
  configurator.start(openSession());
  EXPECT_TRUE(configurator.isStarted());
  ASSERT_TRUE(eventually([&] { return reporter.getSummaryHours() == 3; }));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"public bucket id 50"));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"configurator started"));

  // The storage kept its provider, untouched.
  EXPECT_EQ(storage.findLocalProvider(), provider);
  EXPECT_EQ(storage.getProvider(providerName), provider);
  // Looks inside the provider too: the same object could have been given the other path without
  // being replaced.
  EXPECT_TRUE(provider->hasFileServer(ZrPath(dir.wpath("mine"))));
  EXPECT_FALSE(provider->hasFileServer(ZrPath(dir.wpath("theirs"))));

  // A later record is applied as it is saved.
  const std::shared_ptr<ZrDatastoreSession> session = openSession();
  // A new record beside the first one, so this covers an addition to the bucket and not a change
  // to cfg.
  ZrRecord update = configRecord(at(kPublicBucket, L"cfg2"), L"<config>" + reportElement(L"4") + L"</config>");
  ASSERT_EQ(session->saveRecord(update), 0);
  ASSERT_TRUE(eventually([&] { return reporter.getSummaryHours() == 4; }));
  EXPECT_EQ(storage.findLocalProvider(), provider);
  // Still one: the later record arrived through the query opened at start, without a second one.
  EXPECT_EQ(configurator.queryOpenCount(), 1u);
}

TEST_F(ZrClientFailureConfiguratorTest, RefusedTextsChangeNothing) {
  ZrClientFailureReporterConfigurator configurator(configuratorOptions(kPublicBucket));
  ZrClientFailureSummaryReporter reporter(nullptr, options());
  reporter.setConfigurator(&configurator);
  configure(reporter, reportElement(L"1"));
  // The last two would give the reporter 5 hours if they got through: one through an entity
  // declared in a DOCTYPE, the other in plain form but, with as many blanks as the limit allows
  // plus its markup, longer than the limit.
  const std::wstring refused[] = {
      L"not xml at all",
      L"<!DOCTYPE config [<!ENTITY h \"5\">]><config>" + reportElement(L"&h;") + L"</config>",
      L"<config>" + reportElement(L"5") + std::wstring(ZrConfigManager::kMaxConfigurationTextLength, L' ') +
          L"</config>",
  };
  for (const std::wstring& text : refused) {
    EXPECT_FALSE(configurator.applyServiceConfiguration(text)) << text.substr(0, 40);
    EXPECT_EQ(reporter.getSummaryHours(), 1);
  }
  // The same 5 hours in a plain short text are accepted, which shows that the texts above failed
  // by their form and not by the value.
  EXPECT_TRUE(configurator.applyServiceConfiguration(L"<config>" + reportElement(L"5") + L"</config>"));
  EXPECT_EQ(reporter.getSummaryHours(), 5);
}

TEST_F(ZrClientFailureConfiguratorTest, TheLocalConfigurationGoesToTheRegisteredReportersOnly) {
  ZrClientFailureReporterConfigurator configurator(configuratorOptions(kPublicBucket));
  ZrClientFailureSummaryReporter kept(nullptr, options());
  ZrClientFailureSummaryReporter removed(nullptr, options());
  kept.setConfigurator(&configurator);
  removed.setConfigurator(&configurator);
  // Registered first and then removed, so the 0 checked below shows that the removal took effect
  // and not that the reporter was never known.
  configurator.removeListener(&removed);

  ZrXmlFileParser<ZrConfigElement> parser;
  configurator.reconfigure(parser.parseString(L"<config>" + reportElement(L"6") + L"</config>"));
  EXPECT_EQ(kept.getSummaryHours(), 6);
  EXPECT_EQ(removed.getSummaryHours(), 0);

  zrtest::LogCapture log(configuratorLog(), ZR_LOG_INFO);
  // A root without the reporters' element and a null root are told apart in the log, and both
  // leave the 6 hours of the kept reporter as they are.
  configurator.configure(parser.parseString(L"<config/>"));
  configurator.configure(nullptr);
  configurator.reconfigure(nullptr);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"No client failure report element given to configure."));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"No element root given to configure."));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"No element root given to reconfigure."));
  EXPECT_EQ(kept.getSummaryHours(), 6);
}

}  // namespace
}  // namespace zrclientfailurereporting_test
