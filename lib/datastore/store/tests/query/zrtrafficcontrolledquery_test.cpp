// The traffic-controlled query over a client volume in memory: batched
// execution and the live query with its initial execution deliver every
// record once, in change-id order, also when a batch ends inside a run of
// records that share a change id; a follow-up run waits for the listener's
// backlog and goes on when the listener reports it fell or, unreported, when
// the clock says to look again; records the session may not read do not end
// a run early; close and destruction end a query that waits.
//
// The stored records are seeded so that path order is the reverse of
// change-id order: a store that capped a batch in path order would lose
// records.

#include "query/zrtrafficcontrolledquery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acl/zracl.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrobjectmanager.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrcompop.h"
#include "query/zrmembershipspec.h"
#include "query/zrrecordchanges.h"
#include "query/zrtcqinternal.h"
#include "query/zrtrafficcontrolledquerylistener.h"
#include "record/zrvalue.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "util/zrclock.h"

namespace zrtrafficcontrolledquery_test {
namespace {

using namespace zrlocalvolumetest;

constexpr int32_t kBucket = 12;
constexpr uint32_t kVolumeId = 7;
const ZrDsId kWorking(L"/zr/12");
// A user the bucket's owner shares a folder with.
constexpr int32_t kGuest = 30;
const ZrDsId kSharedFolder(L"/zr/12/7_1");
constexpr const wchar_t* kSharedVector = L"files";

ZrAuthToken owner() { return plainUser(kBucket); }

ZrDsId pathOf(int n) { return ZrDsId(L"/zr/12/7_" + std::to_wstring(100000 + n)); }

ZrRecord objectWith(const ZrDsId& path, int64_t clch) {
  ZrDatastoreObject object;
  object.setDsId(path);
  object.setName(L"o");
  object.setClch(clch);
  return object.getRecord();
}

// Records numbered 0..chids.size()-1 with the given change ids.
zrtest::SeedRecords seeds(const std::vector<int64_t>& chids) {
  zrtest::SeedRecords records;
  for (size_t i = 0; i < chids.size(); ++i) records.push_back({pathOf(int(i)), objectWith(pathOf(int(i)), chids[i])});
  return records;
}

// The records of seeds(chids), each a member of the shared folder unless
// its change id is in hidden, and the guest's access list that lets it read
// the folder's members.
zrtest::SeedRecords sharedSeeds(const std::vector<int64_t>& chids, const std::set<int64_t>& hidden) {
  zrtest::SeedRecords records;
  for (size_t i = 0; i < chids.size(); ++i) {
    ZrDatastoreObject object;
    object.setDsId(pathOf(int(i)));
    object.setName(L"o");
    object.setClch(chids[i]);
    if (hidden.count(chids[i]) == 0) {
      ZrRefVectorMembership membership(kSharedFolder, kSharedVector, 0);
      membership.setAdditionChangeId(1);
      object.getMemberships().insert_or_assign(membership.getKey(), membership);
    }
    records.push_back({pathOf(int(i)), object.getRecord()});
  }
  ZrAcl acl;
  acl.setDsId(ZrAcl::getAclDsId(kBucket, std::to_wstring(kGuest)));
  acl.setChangeId(1);
  acl.setElement(
      ZrAcl::AclElem(kSharedFolder, kSharedVector, ZrLocalVolumeAccess::kRead, ZrLocalVolumeAccess::kRead, 1));
  records.push_back({acl.getDsId(), acl.getRecord()});
  return records;
}

// n records whose change ids fall as their paths rise: n, n-1, ..., 1.
std::vector<int64_t> descendingChids(int n) {
  std::vector<int64_t> chids;
  for (int i = 0; i < n; ++i) chids.push_back(n - i);
  return chids;
}

// Journals what it is handed; reports a backlog the test sets, and counts
// how often it was asked.
class Recorder : public ZrTrafficControlledQueryListener {
 public:
  explicit Recorder(ZrQuerySession* session) : ZrTrafficControlledQueryListener(session) {}
  ~Recorder() override = default;

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> /*changes*/,
                    bool /*flag*/) override {
    m_entered.fetch_add(1);
    {
      ZrMutexLock gate(m_gateMutex);
      while (m_held) m_gateOpened.wait(gate.unique());
    }
    ZrMutexLock lock(m_mutex);
    m_delivered.push_back({object->getDsId().getPath(), object->getClch()});
  }
  // While held, each update waits in its callback until release.
  void hold() {
    ZrMutexLock gate(m_gateMutex);
    m_held = true;
  }
  void release() {
    ZrMutexLock gate(m_gateMutex);
    m_held = false;
    m_gateOpened.notify_all();
  }
  // Updates whose callback has begun.
  size_t entered() const { return m_entered.load(); }
  void updatesComplete() override {
    ZrMutexLock lock(m_mutex);
    m_completeAfter.push_back(m_delivered.size());
  }
  size_t pendingCount() override {
    m_asked.fetch_add(1);
    return m_backlog.load();
  }

  struct Delivery {
    std::wstring path;
    int64_t clch;
  };
  std::vector<Delivery> delivered() {
    ZrMutexLock lock(m_mutex);
    return m_delivered;
  }
  size_t deliveredCount() {
    ZrMutexLock lock(m_mutex);
    return m_delivered.size();
  }
  // The number delivered at each updatesComplete.
  std::vector<size_t> completeAfter() {
    ZrMutexLock lock(m_mutex);
    return m_completeAfter;
  }

  std::atomic<size_t> m_backlog{0};
  std::atomic<uint64_t> m_asked{0};

 private:
  std::atomic<size_t> m_entered{0};
  ZrMutex m_gateMutex;
  std::condition_variable m_gateOpened;
  bool m_held ZR_GUARDED_BY(m_gateMutex) = false;
  ZrMutex m_mutex;
  std::vector<Delivery> m_delivered;
  std::vector<size_t> m_completeAfter;
};

// Every path delivered exactly once, change ids never falling.
void expectEachOnceInOrder(const std::vector<Recorder::Delivery>& delivered, size_t expected) {
  std::map<std::wstring, int> seen;
  int64_t previous = INT64_MIN;
  size_t falls = 0;
  for (const Recorder::Delivery& d : delivered) {
    ++seen[d.path];
    if (d.clch < previous) ++falls;
    previous = d.clch;
  }
  EXPECT_EQ(seen.size(), expected) << "records lost";
  size_t repeated = 0;
  for (const auto& [path, count] : seen) repeated += count > 1 ? 1 : 0;
  EXPECT_EQ(repeated, 0u) << "records repeated";
  EXPECT_EQ(delivered.size(), expected);
  EXPECT_EQ(falls, 0u) << "change ids out of order";
}

// A client volume in memory holding the records, a session on it, a
// listener and a query over the bucket with one test.
struct World {
  World(ZrThreadTaskManager& pool, zrtest::SeedRecords records, const ZrAuthToken& token) {
    openSeeded(rig, store, kVolumeId, /*server=*/false, std::move(records));
    session = std::make_unique<VolumeSession>(*rig.volume, &pool, token);
    listener = std::make_unique<Recorder>(session.get());
    query = std::make_unique<ZrTrafficControlledQuery>(session.get());
    query->templateQuery().setPath(kWorking);
    query->templateQuery().setName(L"fs-test");
    query->addTest(ZrObjectManager::instance().getFactory(L"ZrDatastoreObject").getObjectType(), 1, nullptr, nullptr);
  }
  ~World() {
    query.reset();
    listener.reset();
    session.reset();
    rig.volume->close();
  }

  MemStore store;
  VolumeRig rig;
  std::unique_ptr<VolumeSession> session;
  std::unique_ptr<Recorder> listener;
  std::unique_ptr<ZrTrafficControlledQuery> query;
};

class ZrTrafficControlledQueryTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    m_pool.start();
  }
  void TearDown() override {
    m_world.reset();
    m_pool.stop();
  }

  void open(const std::vector<int64_t>& chids) { open(seeds(chids), owner()); }
  void open(zrtest::SeedRecords records, const ZrAuthToken& token) {
    m_world.reset();
    m_world = std::make_unique<World>(m_pool, std::move(records), token);
    m_rig = &m_world->rig;
    m_session = m_world->session.get();
    m_listener = m_world->listener.get();
  }

  ZrTrafficControlledQuery& query() { return *m_world->query; }

  // Waits until a follow-up run waits for the low watermark, its alarm for
  // the next look at the backlog armed on the clock. The clock's count of
  // waiters alone does not say: the volume's calls arm alarms of their own
  // on it for a moment (their time-out watch), and one of those let the
  // test go on before the run had even seen the record that makes it wait.
  void waitForTheWait() {
    zrtcq_internal::QueryCallbackMediator* mediator = m_listener->getMediator();
    ASSERT_TRUE(zrtest::waitUntil([&] { return mediator->armedBacklogWaits() > 0; }));
  }

  // Sets the listener's backlog and reports it; once the waiting run has
  // looked at it, waits until it waits again.
  void reportBacklogAndWaitForTheWait(size_t backlog) {
    const uint64_t asked = m_listener->m_asked.load();
    m_listener->m_backlog = backlog;
    m_listener->pendingCountFell();
    ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->m_asked.load() > asked; }));
    waitForTheWait();
  }

  // The store's own waits run on it too.
  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_clockOverride{m_clock};
  ZrThreadTaskManager m_pool{L"TcqTestPool"};
  std::unique_ptr<World> m_world;
  VolumeRig* m_rig = nullptr;
  VolumeSession* m_session = nullptr;
  Recorder* m_listener = nullptr;
};

ZR_THREADED_SUITE(ZrTrafficControlledQueryTest);

TEST_F(ZrTrafficControlledQueryTest, ExecuteDeliversEveryRecordOnceInBatchesInChangeIdOrder) {
  // Each case: the change ids of the stored records and the change id the
  // execution starts after. 5000 over batches of 2048 leaves 904; the run of
  // 30 records sharing change id 2040 holds the first batch's end.
  struct Case {
    const char* name;
    std::vector<int64_t> chids;
    int64_t after;
    size_t expected;
  };
  std::vector<int64_t> shared;
  for (int i = 1; i <= 2030; ++i) shared.push_back(i);
  for (int i = 0; i < 30; ++i) shared.push_back(2040);
  for (int i = 1; i <= 100; ++i) shared.push_back(3000 + i);
  std::vector<int64_t> reversedShared(shared.rbegin(), shared.rend());
  const std::vector<Case> cases = {
      {"5000 records, batches of 2048", descendingChids(5000), 0, 5000},
      {"a batch ends inside a run sharing one change id", reversedShared, 0, reversedShared.size()},
      {"only the records after the start", descendingChids(3000), 1000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.chids);
    query().execute(m_listener, c.after);
    // Returned once the last batch was queued: handled when the group is idle.
    m_listener->getTaskGroup()->waitForAllTasks();
    const std::vector<Recorder::Delivery> delivered = m_listener->delivered();
    expectEachOnceInOrder(delivered, c.expected);
    EXPECT_EQ(m_listener->completeAfter(), std::vector<size_t>{c.expected});
    EXPECT_FALSE(query().isRunning());
    if (!delivered.empty()) {
      EXPECT_GT(delivered.front().clch, c.after);
    }
  }
}

TEST_F(ZrTrafficControlledQueryTest, RecordsTheSessionMayNotReadDoNotEndTheRunEarly) {
  // A guest of the shared folder runs the query; the volume drops the
  // records it may not read after the store counted them toward the batch,
  // so a batch can come back short while more records follow it.
  struct Case {
    const char* name;
    std::set<int64_t> hidden;
  };
  const std::vector<Case> cases = {
      {"one inside the first batch", {100}},
      {"a run across the first batch's end", {2040, 2041, 2042, 2043, 2044, 2045, 2046, 2047, 2048, 2049, 2050}},
  };
  constexpr int kRecords = 2200;
  for (const Case& c : cases) {
    for (const bool live : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (live ? ", open" : ", execute"));
      open(sharedSeeds(descendingChids(kRecords), c.hidden), plainUser(kGuest));
      if (live) {
        query().open(m_listener, 0);
        ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->completeAfter().size() == 1; }));
      } else {
        query().execute(m_listener, 0);
      }
      m_listener->getTaskGroup()->waitForAllTasks();
      const std::vector<Recorder::Delivery> delivered = m_listener->delivered();
      const size_t readable = kRecords - c.hidden.size();
      expectEachOnceInOrder(delivered, readable);
      EXPECT_EQ(m_listener->completeAfter(), std::vector<size_t>{readable});
      size_t hiddenSeen = 0;
      for (const Recorder::Delivery& d : delivered) hiddenSeen += c.hidden.count(d.clch);
      EXPECT_EQ(hiddenSeen, 0u);
    }
  }
}

TEST_F(ZrTrafficControlledQueryTest, ExecuteWaitsForTheListenersBacklogBeforeTheNextBatch) {
  // How the waiting run learns that the backlog fell: the listener reports
  // it, or the clock reaches the next look.
  for (const bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "reported" : "unreported");
    open(descendingChids(2100));
    m_listener->m_backlog = 1;  // the listener is behind
    std::thread caller([&] { query().execute(m_listener, 0); });
    ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->deliveredCount() == 2048; }));
    m_listener->getTaskGroup()->waitForAllTasks();
    waitForTheWait();
    reportBacklogAndWaitForTheWait(1);               // looked again: still behind
    EXPECT_EQ(m_listener->deliveredCount(), 2048u);  // the second batch waits
    m_listener->m_backlog = 0;
    if (reported) {
      m_listener->pendingCountFell();
    } else {
      m_clock.advance(std::chrono::milliseconds(zrtcq_internal::kBacklogRecheckMillis));
    }
    caller.join();
    m_listener->getTaskGroup()->waitForAllTasks();
    expectEachOnceInOrder(m_listener->delivered(), 2100);
  }
}

TEST_F(ZrTrafficControlledQueryTest, TheBacklogCountsEachRecordPassedOnUntilTheListenerHandledIt) {
  // A batch's records reach the listener in a few tasks; the backlog the
  // follow-up batch waits for counts records, not tasks, and the record
  // being handled counts until its callback returns.
  open(descendingChids(2100));
  m_listener->hold();
  std::thread caller([&] { query().execute(m_listener, 0); });
  zrtcq_internal::QueryCallbackMediator* mediator = m_listener->getMediator();
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->entered() == 1 && mediator->userBacklog() == 2048; }));
  waitForTheWait();  // the second batch waits for the backlog
  EXPECT_EQ(mediator->userBacklog(), 2048u);
  EXPECT_EQ(m_listener->deliveredCount(), 0u);
  m_listener->release();
  caller.join();
  m_listener->getTaskGroup()->waitForAllTasks();
  expectEachOnceInOrder(m_listener->delivered(), 2100);
  EXPECT_EQ(mediator->userBacklog(), 0u);
}

TEST_F(ZrTrafficControlledQueryTest, OpenDeliversTheInitialRecordsThenLiveSaves) {
  open(descendingChids(2100));
  query().open(m_listener, 0);
  // 2048, then reopens with batches of 1024 until one comes back empty.
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->completeAfter().size() == 1; }));
  EXPECT_EQ(m_listener->completeAfter(), std::vector<size_t>{2100});
  EXPECT_TRUE(query().isRunning());

  ZrRecord live = objectWith(pathOf(900000), 0);
  ASSERT_EQ(ZrVolume::OK, m_rig->volume->saveRecord(owner(), live, 0));
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->deliveredCount() == 2101; }));
  const std::vector<Recorder::Delivery> delivered = m_listener->delivered();
  expectEachOnceInOrder(delivered, 2101);
  EXPECT_EQ(delivered.back().path, pathOf(900000).getPath());
  EXPECT_EQ(m_listener->completeAfter().size(), 1u);  // once per open
}

TEST_F(ZrTrafficControlledQueryTest, ALiveQueryPausesWhileItsListenerIsBehindAndResumesWhereItStopped) {
  open(descendingChids(10));
  query().open(m_listener, 0);
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->completeAfter().size() == 1; }));

  m_listener->m_backlog = 2048;  // the high watermark
  ZrRecord first = objectWith(pathOf(900001), 0);
  ASSERT_EQ(ZrVolume::OK, m_rig->volume->saveRecord(owner(), first, 0));
  waitForTheWait();
  ZrRecord second = objectWith(pathOf(900002), 0);
  ASSERT_EQ(ZrVolume::OK, m_rig->volume->saveRecord(owner(), second, 0));
  reportBacklogAndWaitForTheWait(1500);          // still above the low watermark
  EXPECT_EQ(m_listener->deliveredCount(), 10u);  // neither passed on yet

  m_listener->m_backlog = 1024;
  m_listener->pendingCountFell();
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->deliveredCount() == 12; }));
  const std::vector<Recorder::Delivery> delivered = m_listener->delivered();
  expectEachOnceInOrder(delivered, 12);
  EXPECT_EQ(delivered[10].path, pathOf(900001).getPath());
  EXPECT_EQ(delivered[11].path, pathOf(900002).getPath());
  EXPECT_EQ(m_listener->completeAfter().size(), 1u);

  // Reopened as a live query: later saves still arrive.
  ZrRecord third = objectWith(pathOf(900003), 0);
  ASSERT_EQ(ZrVolume::OK, m_rig->volume->saveRecord(owner(), third, 0));
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->deliveredCount() == 13; }));
}

TEST_F(ZrTrafficControlledQueryTest, CloseEndsAWaitingExecuteAndDestructionEndsTheWait) {
  open(descendingChids(2100));
  m_listener->m_backlog = 1;
  std::thread caller([&] { query().execute(m_listener, 0); });
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->deliveredCount() == 2048; }));
  waitForTheWait();
  query().close();
  caller.join();  // returns although the batches are not done
  EXPECT_FALSE(query().isRunning());
  // The follow-up run still waits for the backlog; destroying the query ends
  // it and nothing more runs.
  m_world->query.reset();
  m_listener->m_backlog = 0;
  m_listener->getTaskGroup()->waitForAllTasks();
  EXPECT_EQ(m_listener->deliveredCount(), 2048u);
}

TEST_F(ZrTrafficControlledQueryTest, RefusesASecondRunAndTestsAddedWhileRunning) {
  open(descendingChids(5));
  query().open(m_listener, 0);
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->completeAfter().size() == 1; }));
  Recorder other(m_session);
  {
    zrtest::LogCapture capture(zrGetLogger(L"datastore.traffic_controlled_query"), ZR_LOG_ERROR);
    query().open(&other, 0);
    query().execute(nullptr, 0);
    // A test no stored record passes: taken, it would hide every record.
    query().addTest(ZrObjectManager::instance().getFactory(L"ZrDatastoreObject").getObjectType(), 1,
                    std::make_unique<ZrEqualOp>("dn", ZrValue("x")), nullptr);
    for (const wchar_t* refusal : {L"fs-test ZrTrafficControlledQuery::open Cannot start query.",
                                   L"fs-test ZrTrafficControlledQuery::execute Cannot start query.",
                                   L"fs-test ZrTrafficControlledQuery::addTest. Already running. Cannot add test."}) {
      EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), refusal)) << refusal;
    }
  }
  // The running query is untouched: a save still reaches the first listener
  // once, and nothing reaches the other.
  ZrRecord live = objectWith(pathOf(900000), 0);
  ASSERT_EQ(ZrVolume::OK, m_rig->volume->saveRecord(owner(), live, 0));
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->deliveredCount() == 6; }));
  other.getTaskGroup()->waitForAllTasks();
  EXPECT_EQ(other.deliveredCount(), 0u);

  // Closed, it runs again with the tests it had: all six records.
  query().close();
  Recorder again(m_session);
  query().execute(&again, 0);
  again.getTaskGroup()->waitForAllTasks();
  expectEachOnceInOrder(again.delivered(), 6);
  m_world->query.reset();
}

}  // namespace
}  // namespace zrtrafficcontrolledquery_test
