// The traffic-controlled query over a client volume (in memory, and in
// SQLite where writes commit while a query reads): batched execution and
// the live query with its initial execution deliver every record once, in
// change-id order, also when a batch ends inside a run of records that share
// a change id; saves and removals committed while the live query reads or
// waits between runs reach the listener; a follow-up run waits for the
// listener's backlog and goes on when the listener reports it fell or,
// unreported, when the clock says to look again; records the session may
// not read do not end a run early; close and destruction end a query that
// waits.
//
// The stored records are seeded so that path order is the reverse of
// change-id order: a store that capped a batch in path order would lose
// records.

#include "query/zrtrafficcontrolledquery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrcompop.h"
#include "query/zrmembershipspec.h"
#include "query/zrrecordchanges.h"
#include "query/zrtcqinternal.h"
#include "query/zrtrafficcontrolledquerylistener.h"
#include "record/zrvalue.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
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
  using ZrQueryListener::handleRemove;
  void handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool /*flag*/) override {
    ZrMutexLock lock(m_mutex);
    m_removed.push_back(object->getDsId().getPath());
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
  std::vector<std::wstring> removed() {
    ZrMutexLock lock(m_mutex);
    return m_removed;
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
  std::vector<std::wstring> m_removed;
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

// A SQLite database, which locks for itself as the client's does: a save
// commits while a query reads. Each execution calls the hook, when set,
// after every record it read.
class HookedSqliteDatabase : public ZrSqliteDatabase {
 public:
  using Hook = std::function<void(const ZrQuery& query, size_t records)>;
  using ZrSqliteDatabase::ZrSqliteDatabase;

  void setHook(Hook hook) {
    ZrMutexLock lock(m_mutex);
    m_hook = std::move(hook);
  }
  ZrDatabaseStatus executeQuery(ZrQuery* query, ZrDatabaseListener* listener) override {
    Hook hook;
    {
      ZrMutexLock lock(m_mutex);
      hook = m_hook;
    }
    if (!hook) return ZrSqliteDatabase::executeQuery(query, listener);
    Counting counting(*listener, hook);
    return ZrSqliteDatabase::executeQuery(query, &counting);
  }

 private:
  class Counting : public ZrDatabaseListener {
   public:
    Counting(ZrDatabaseListener& inner, const Hook& hook) : m_inner(inner), m_hook(hook) {}
    void handleStatus(ZrDatabaseStatus status) override { m_inner.handleStatus(status); }
    void handleRecord(ZrQuery* query, std::unique_ptr<ZrRecord> record) override {
      m_inner.handleRecord(query, std::move(record));
      m_hook(*query, ++m_records);
    }
    void handleRecordWithPath(ZrQuery* query, std::unique_ptr<ZrRecord> record, const ZrDsId& path) override {
      m_inner.handleRecordWithPath(query, std::move(record), path);
      m_hook(*query, ++m_records);
    }

   private:
    ZrDatabaseListener& m_inner;
    const Hook& m_hook;
    size_t m_records = 0;
  };

  ZrMutex m_mutex;
  Hook m_hook ZR_GUARDED_BY(m_mutex);
};

struct HookedSqliteStore {
  static constexpr bool kPersistent = true;
  std::unique_ptr<ZrDatabase> create() {
    static const ZrXmlSchemaData schemas(ZrDefaultRecordSchemas::localVolumeDatabase());
    auto db = std::make_unique<HookedSqliteDatabase>(ZrPath(m_dir.wpath("db")), schemas.schemaSet());
    database = db.get();
    return db;
  }
  HookedSqliteDatabase* database = nullptr;
  zrtest::TempDir m_dir;
};

// A client volume holding the records (in memory, or in SQLite), a session
// on it, a listener and a query over the bucket with one test.
struct World {
  World(ZrThreadTaskManager& pool, zrtest::SeedRecords records, const ZrAuthToken& token, bool onSqlite = false) {
    if (onSqlite) {
      sqlite = std::make_unique<HookedSqliteStore>();
      openSeeded(rig, *sqlite, kVolumeId, /*server=*/false, std::move(records));
    } else {
      openSeeded(rig, store, kVolumeId, /*server=*/false, std::move(records));
    }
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
  std::unique_ptr<HookedSqliteStore> sqlite;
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
  void open(zrtest::SeedRecords records, const ZrAuthToken& token, bool onSqlite = false) {
    m_world.reset();
    m_world = std::make_unique<World>(m_pool, std::move(records), token, onSqlite);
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

TEST_F(ZrTrafficControlledQueryTest, APurgeOfTheRecordLastPassedOnReachesTheListener) {
  open(descendingChids(10));
  query().open(m_listener, 0);
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->completeAfter().size() == 1; }));
  const ZrDsId path = pathOf(900000);
  ZrRecord live = objectWith(path, 0);
  ASSERT_EQ(ZrVolume::OK, m_rig->volume->saveRecord(owner(), live, 0));
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->deliveredCount() == 11; }));

  // A purge keeps no tombstone and gives the removal no change id of its
  // own: it carries the change id of the save just passed on, and is no
  // repeat of it.
  ASSERT_EQ(ZrVolume::OK, m_rig->volume->removeRecord(owner(), path, ZrLocalVolume::kRemovePurge, 0));
  EXPECT_TRUE(zrtest::waitUntil([&] { return m_listener->removed() == std::vector<std::wstring>{path.getPath()}; }));
  EXPECT_EQ(m_listener->deliveredCount(), 11u);
}

TEST_F(ZrTrafficControlledQueryTest, ChangesCommittedWhileTheOpensExecutionsReadAreDelivered) {
  // A backlog of three batches. In the middle of the open's first execution
  // a record beyond the batch is removed, in the middle of its second a
  // record is saved. The save's change id is above every stored record's:
  // a resume point moved to it would skip the stored records after the
  // batch. Both notifications come after their batch, while the query is
  // between runs: the next run reads the change instead.
  constexpr int kStored = 3500;
  const ZrDsId removedPath = pathOf(500);  // change id 3000
  const ZrDsId savedPath = pathOf(900000);
  open(seeds(descendingChids(kStored)), owner(), /*onSqlite=*/true);
  HookedSqliteDatabase* db = m_world->sqlite->database;
  std::atomic<int> executions{0};
  std::vector<std::thread> writers;
  // The hook goes before what it refers to.
  struct Unhook {
    HookedSqliteDatabase* db;
    std::vector<std::thread>& threads;
    ~Unhook() {
      db->setHook(nullptr);
      for (std::thread& thread : threads) thread.join();
    }
  } unhook{db, writers};
  db->setHook([&](const ZrQuery& running, size_t records) {
    if (running.getName() != L"fs-test" || records != 500) return;
    const int n = executions.fetch_add(1);
    if (n >= 2) return;
    const ZrDsId& path = n == 0 ? removedPath : savedPath;
    // Its notification waits for the open to return: written on a thread of
    // its own, and waited for until it is stored.
    writers.emplace_back([this, &path, n] {
      if (n == 0) {
        EXPECT_EQ(ZrVolume::OK, m_rig->volume->removeRecord(owner(), path, 0, 0));
      } else {
        ZrRecord live = objectWith(path, 0);
        EXPECT_EQ(ZrVolume::OK, m_rig->volume->saveRecord(owner(), live, 0));
      }
    });
    ASSERT_TRUE(zrtest::waitUntil([&] {
      ZrRecord record;
      bool deleted = false;
      if (db->getRecord(path, record, nullptr) != DBS_SUCCESS) return false;
      ZrRecordAccess::getBool(record, "d", deleted);
      return deleted == (n == 0);
    }));
  });
  query().open(m_listener, 0);
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->completeAfter().size() == 1; }));
  m_listener->getTaskGroup()->waitForAllTasks();
  EXPECT_EQ(executions.load(), 2);
  std::set<std::wstring> seen;
  for (const Recorder::Delivery& d : m_listener->delivered()) seen.insert(d.path);
  size_t lost = 0;
  for (int i = 0; i < kStored; ++i) {
    if (pathOf(i) != removedPath) lost += seen.count(pathOf(i).getPath()) == 0 ? 1 : 0;
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(seen.count(savedPath.getPath()), 1u);
  EXPECT_EQ(m_listener->removed(), std::vector<std::wstring>{removedPath.getPath()});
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
  // A removal while the query waits closed: the reopened query reads it as
  // it reads the saves.
  ASSERT_EQ(ZrVolume::OK, m_rig->volume->removeRecord(owner(), pathOf(3), 0, 0));
  reportBacklogAndWaitForTheWait(1500);          // still above the low watermark
  EXPECT_EQ(m_listener->deliveredCount(), 10u);  // none passed on yet
  EXPECT_TRUE(m_listener->removed().empty());

  m_listener->m_backlog = 1024;
  m_listener->pendingCountFell();
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_listener->deliveredCount() == 12; }));
  ASSERT_TRUE(zrtest::waitUntil([&] { return !m_listener->removed().empty(); }));
  const std::vector<Recorder::Delivery> delivered = m_listener->delivered();
  expectEachOnceInOrder(delivered, 12);
  EXPECT_EQ(delivered[10].path, pathOf(900001).getPath());
  EXPECT_EQ(delivered[11].path, pathOf(900002).getPath());
  EXPECT_EQ(m_listener->removed(), std::vector<std::wstring>{pathOf(3).getPath()});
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
