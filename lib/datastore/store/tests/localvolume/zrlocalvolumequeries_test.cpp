// The local volume's queries over a memory database: executions with the
// access rules and the lowest change id, counting and the retry loop, open
// queries and their live notifications, the one-object look-up and the
// slow-query reporter on a manual clock. The threaded cases (suite
// ZrLocalVolumeQueriesThreads) show that a query stuck in "opening" neither
// holds the registry nor keeps the notifier for ever.

#include "localvolume/zrlocalvolumequeries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "acl/zracl.h"
#include "collection/zrcollection.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "localvolume/zrquerynotification.h"
#include "log/zrlog.h"
#include "log/zrlogappender.h"
#include "login/zrauthtoken.h"
#include "membershipcache/zrmembershipcache.h"
#include "metric/zrmetricaggregator.h"
#include "object/zrobjectmanager.h"
#include "platform/zrmutex.h"
#include "query/zrcompop.h"
#include "query/zrquerytestsession.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"
#include "volume/zrvolumeexception.h"
#include "zrdatastoreobjecttypes.h"

namespace zrlocalvolumequeries_test {
namespace {

using zrtest::JournalListener;
using Events = std::vector<std::wstring>;

constexpr std::chrono::milliseconds kGenerousWait{10'000};
constexpr int32_t kBucket = 5;
constexpr int32_t kOtherUser = 7;
constexpr ZrQuery::NotifyMask kLiveSaves = 0x80;
constexpr ZrQuery::NotifyMask kLiveSavesAndRemovals = 0x80 | 0x2;

ZrDsId obj(int id, int32_t bucket = kBucket) {
  return ZrDsId(L"/zr/" + std::to_wstring(bucket) + L"/1_" + std::to_wstring(id));
}
const ZrDsId kFolder = obj(100);

ZrAuthToken token(int32_t userId, bool superUser = false) {
  ZrAuthToken t;
  t.setUserId(userId);
  if (superUser) t.setRoles(ZrAuthToken::kSuperUserRole);
  return t;
}

const ZrObjectType& typeOf(const wchar_t* name) { return ZrObjectManager::instance().getFactory(name).getObjectType(); }

// A record of a plain object; member makes it a member of kFolder's "files"
// vector, added at change id 1.
ZrRecord makeRecord(const ZrDsId& path, int64_t changeId, bool member = false, bool deleted = false) {
  ZrDatastoreObject object;
  object.setDsId(path);
  object.setChangeId(changeId);
  object.setDeletedFlag(deleted);
  if (member) {
    ZrRefVectorMembership membership(kFolder, L"files", 0);
    membership.setAdditionChangeId(1);
    object.getMemberships().insert_or_assign(membership.getKey(), membership);
  }
  return object.getRecord();
}

ZrRecord makeAcl(const std::wstring& principal, int64_t updateChid, int64_t changeId = 1) {
  ZrAcl acl;
  acl.setDsId(ZrAcl::getAclDsId(kBucket, principal));
  acl.setChangeId(changeId);
  acl.setElement(ZrAcl::AclElem(kFolder, L"files", ZrLocalVolumeAccess::kRead, ZrLocalVolumeAccess::kRead, updateChid));
  return acl.getRecord();
}

// Answers the listed failures before it behaves as a memory database, and
// may hold executions at a gate.
class FlakyDatabase : public ZrMemDatabase {
 public:
  struct Failures {
    ZrDatabaseStatus status = DBS_SUCCESS;
    int times = 0;
  };

  ZrDatabaseStatus executeQuery(ZrQuery* query, ZrDatabaseListener* listener) override {
    ++executeCalls;
    if (gate) gate();
    if (take(executeFailures)) return executeFailures.status;
    return ZrMemDatabase::executeQuery(query, listener);
  }
  ZrDatabaseStatus getQueryResultCount(const ZrQuery& query, int32_t& count) override {
    ++countCalls;
    if (take(countFailures)) return countFailures.status;
    return ZrMemDatabase::getQueryResultCount(query, count);
  }

  Failures executeFailures;
  Failures countFailures;
  std::atomic<int> executeCalls{0};
  int countCalls = 0;
  std::function<void()> gate;

 private:
  static bool take(Failures& failures) {
    if (failures.times <= 0) return false;
    --failures.times;
    return true;
  }
};

// Routes a query's operations to the queries under test with one token.
class VolumeSession : public ZrQuerySession {
 public:
  VolumeSession(ZrLocalVolumeQueries& queries, ZrTaskManager* manager, ZrAuthToken token)
      : m_queries(queries), m_manager(manager), m_token(std::move(token)) {}

  ZrTaskManager* getCallbackTaskManager() const override { return m_manager; }
  int32_t getQueryResultCount(ZrQuery* /*query*/, uint32_t* /*count*/) override { return ZrVolume::ERROR; }
  int32_t executeQuery(ZrQuery* query) override { return m_queries.executeOnce(m_token, *query); }
  int32_t executeQueryAsync(ZrQuery* query) override { return executeQuery(query); }
  int32_t openQuery(ZrQuery* query) override {
    const int32_t status = m_queries.openQuery(m_token, *query);
    if (afterOpen) afterOpen();
    return status;
  }
  // A session's close answers nothing; NOT_FOUND only says the query was not open.
  void closeQuery(ZrQuery* query) override { (void)m_queries.closeQuery(m_token, *query); }
  void stopQuery(ZrQuery* /*query*/) override {}

  // Runs when the volume has opened the query, before the query is open.
  std::function<void()> afterOpen;

 private:
  ZrLocalVolumeQueries& m_queries;
  ZrTaskManager* m_manager;
  ZrAuthToken m_token;
};

// Collects lines and lets a test wait for them.
class WaitingAppender : public ZrLogAppender {
 public:
  void write(std::wstring_view line) override {
    ZrMutexLock guard(m_mutex);
    m_lines.emplace_back(line);
    m_changed.notify_all();
  }
  bool awaitCount(size_t count) {
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), kGenerousWait, [&] { return m_lines.size() >= count; });
  }
  std::vector<std::wstring> lines() {
    ZrMutexLock guard(m_mutex);
    return m_lines;
  }

 private:
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::wstring> m_lines;
};

class ZrLocalVolumeQueriesTest : public ::testing::Test {
 protected:
  ZrLocalVolumeQueriesTest() {
    zrRegisterDatastoreObjectTypes();
    ZrDsIdManager::instance()->restoreDefaults();
    m_pool.start();
    m_cache.configure(0, 1, &m_db, 100);
  }

  ZrLocalVolumeQueries::Dependencies dependencies() {
    ZrLocalVolumeQueries::Dependencies deps;
    deps.database = &m_db;
    deps.access = &m_access;
    deps.membershipCache = &m_cache;
    deps.taskManager = &m_pool;
    deps.server = true;
    deps.recordReader = [this](const ZrDsId& path, std::unique_ptr<ZrRecord>& out) -> int32_t {
      out = std::make_unique<ZrRecord>();
      const ZrDatabaseStatus status = m_db.getRecord(path, *out, nullptr);
      if (status == DBS_SUCCESS) return ZrVolume::OK;
      return status == DBS_NOT_FOUND ? ZrVolume::NOT_FOUND : ZrVolume::ERROR;
    };
    return deps;
  }

  void store(const ZrRecord& record) {
    bool ok = false;
    const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(record, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(DBS_SUCCESS, m_db.saveRecord(path, record, nullptr));
  }

  // A query on path over every datastore object, run or opened through a
  // session with the token.
  struct Client {
    Client(ZrLocalVolumeQueriesTest& test, const ZrAuthToken& token, const ZrDsId& path, ZrChangeId chidMin = 0)
        : session(test.m_queries, &test.m_pool, token), listener(&session), query(&session) {
      query.setPath(path);
      query.setName(L"q" + path.getPath());
      // The database then leaves the lowest change id to the volume.
      if (chidMin != 0) query.setChidMin(chidMin, /*ignore=*/true);
      query.addTest(typeOf(L"ZrDatastoreObject"), nullptr);
    }
    ~Client() { query.close(); }
    Events events() {
      listener.getTaskGroup()->waitForAllTasks();
      return listener.events();
    }

    VolumeSession session;
    JournalListener listener;
    ZrQuery query;
  };

  Events executed(const ZrAuthToken& t, const ZrDsId& path, ZrChangeId chidMin = 0, ZrQuery::NotifyMask mask = 0x1) {
    Client client(*this, t, path, chidMin);
    client.query.execute(&client.listener, mask);
    return client.events();
  }

  void notify(int32_t kind, const ZrRecord& record, const ZrRecord* previous = nullptr, bool local = false) {
    std::vector<std::unique_ptr<ZrQueryNotification>> updates;
    updates.push_back(std::make_unique<ZrQueryNotification>(kind, local, record, previous));
    m_queries.notifyOpenQueries(updates);
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_override{m_clock};
  ZrThreadTaskManager m_pool{L"QueriesTestPool"};
  FlakyDatabase m_db;
  ZrMembershipCache m_cache;
  ZrLocalVolumeAccess m_access{[this](const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out) -> int32_t {
    auto record = std::make_unique<ZrRecord>();
    const ZrDatabaseStatus status = m_db.getRecord(path, *record, nullptr);
    if (status == DBS_NOT_FOUND) return ZrVolume::NOT_FOUND;
    if (status != DBS_SUCCESS) return ZrVolume::ERROR;
    out = ZrDatastoreObject::createFromRecord(std::move(record));
    return out ? ZrVolume::OK : ZrVolume::ERROR;
  }};
  ZrLocalVolumeQueries m_queries{dependencies()};
};

// ---- Executions ----

ZR_THREADED_SUITE(ZrLocalVolumeQueriesTest);

TEST_F(ZrLocalVolumeQueriesTest, ExecutionDeliversWhatTheCallerMayRead) {
  store(makeRecord(obj(1), 1));
  store(makeRecord(obj(2), 2, /*member=*/true));
  store(makeRecord(obj(3, 6), 3));  // another bucket, outside the path
  store(makeAcl(ZrAcl::kPublicPrincipal, 1));

  const Events all = {L"update " + obj(1).getPath(), L"update " + obj(2).getPath(),
                      L"update " + ZrAcl::getAclDsId(kBucket, ZrAcl::kPublicPrincipal).getPath(), L"complete"};
  EXPECT_EQ(executed(token(kBucket), ZrDsId(L"/zr/5")), all);
  EXPECT_EQ(executed(token(99, true), ZrDsId(L"/zr/5")), all);
  // Another user reads only what the public ACL grants: the folder's member.
  EXPECT_EQ(executed(token(kOtherUser), ZrDsId(L"/zr/5")), (Events{L"update " + obj(2).getPath(), L"complete"}));
  // An anonymous caller is not the owner of anything.
  EXPECT_EQ(executed(token(-1), ZrDsId(L"/zr/5")), (Events{L"update " + obj(2).getPath(), L"complete"}));
}

TEST_F(ZrLocalVolumeQueriesTest, InvalidPathThrows) {
  for (const wchar_t* path : {L"/elsewhere/1", L"/zr/0", L"/zr"}) {
    SCOPED_TRACE(path);
    Client bad(*this, token(99, true), ZrDsId(path));
    EXPECT_THROW((void)m_queries.executeOnce(token(99, true), bad.query), ZrVolumeException);
    EXPECT_THROW((void)m_queries.checkResultCount(token(99, true), bad.query), ZrVolumeException);
    EXPECT_THROW((void)m_queries.openQuery(token(99, true), bad.query), ZrVolumeException);
  }
  EXPECT_EQ(0, m_db.executeCalls.load());
  EXPECT_EQ(m_queries.openQueryCount(), 0u);
}

TEST_F(ZrLocalVolumeQueriesTest, ClientVolumeRefusesLowestChangeIdWithoutTouchingTheDatabase) {
  m_queries.setServer(false);
  Client client(*this, token(kBucket), ZrDsId(L"/zr/5"), 10);
  EXPECT_EQ(ZrVolume::QUERY_DISALLOWED, m_queries.executeOnce(token(kBucket), client.query));
  EXPECT_EQ(0, m_db.executeCalls.load());
  client.query.setChidMin(0, false);
  EXPECT_EQ(ZrVolume::OK, m_queries.executeOnce(token(kBucket), client.query));
  EXPECT_EQ(1, m_db.executeCalls.load());
}

TEST_F(ZrLocalVolumeQueriesTest, PathNamingOneObjectReadsOnlyThatRecord) {
  store(makeRecord(obj(1), 1));
  store(makeRecord(obj(2), 1));
  EXPECT_EQ(executed(token(kBucket), obj(1)), (Events{L"update " + obj(1).getPath(), L"complete"}));
  EXPECT_EQ(executed(token(kBucket), obj(9)), (Events{L"complete"}));  // missing: no result, still OK
  EXPECT_EQ(0, m_db.executeCalls.load());
}

TEST_F(ZrLocalVolumeQueriesTest, LowestChangeIdLetsOldRecordsThroughOnlyByNewAccess) {
  store(makeRecord(obj(1), 3, /*member=*/true));   // old, in the shared folder
  store(makeRecord(obj(2), 12, /*member=*/true));  // new
  const std::wstring oldOne = L"update " + obj(1).getPath();
  const std::wstring newOne = L"update " + obj(2).getPath();
  struct Case {
    const wchar_t* name;
    std::wstring principal;  // whose ACL grants the folder
    int64_t grantedAt;
    ZrAuthToken caller;
    Events expected;
  };
  const Case cases[] = {
      {L"requester ACL granted after chid_min", L"7", 12, token(kOtherUser), {oldOne, newOne, L"complete"}},
      {L"public ACL granted after chid_min",
       ZrAcl::kPublicPrincipal,
       10,
       token(kOtherUser),
       {oldOne, newOne, L"complete"}},
      {L"granted before chid_min", L"7", 5, token(kOtherUser), {newOne, L"complete"}},
      {L"owner: old records were already theirs", L"7", 12, token(kBucket), {newOne, L"complete"}},
      {L"super user", L"7", 12, token(99, true), {newOne, L"complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before stored; either may be missing.
    (void)m_db.remove(ZrAcl::getAclDsId(kBucket, L"7"), nullptr);
    (void)m_db.remove(ZrAcl::getAclDsId(kBucket, ZrAcl::kPublicPrincipal), nullptr);
    store(makeAcl(c.principal, c.grantedAt));
    EXPECT_EQ(executed(c.caller, ZrDsId(L"/zr/5"), 10), c.expected);
  }
}

TEST_F(ZrLocalVolumeQueriesTest, RevokedAccessIsReportedToExecutionsThatAskForIt) {
  // The caller's membership in the folder was removed at change id 15.
  ZrDatastoreObject object;
  object.setDsId(obj(1));
  object.setChangeId(3);
  ZrRefVectorMembership membership(kFolder, L"files", 0);
  membership.setAdditionChangeId(1);
  membership.setRemoved(true);
  membership.setRemovalChangeId(15);
  object.getMemberships().insert_or_assign(membership.getKey(), membership);
  store(object.getRecord());
  store(makeAcl(L"7", 2));

  EXPECT_EQ(executed(token(kOtherUser), ZrDsId(L"/zr/5"), 10, 0x1 | 0x10),
            (Events{L"revoked " + obj(1).getPath() + L" 15", L"complete"}));
  EXPECT_EQ(executed(token(kOtherUser), ZrDsId(L"/zr/5"), 20, 0x1 | 0x10), (Events{L"complete"}));
  EXPECT_EQ(executed(token(kOtherUser), ZrDsId(L"/zr/5"), 10, 0x1), (Events{L"complete"}));
}

// ---- Database failures, counting and the retry loop ----

TEST_F(ZrLocalVolumeQueriesTest, RetryLoopAndStatusMappingOfCountAndExecution) {
  store(makeRecord(obj(1), 1));
  Client client(*this, token(kBucket), ZrDsId(L"/zr/5"));
  ZrLogger* log = zrGetLogger(L"datastore.local_volume");
  struct Case {
    const wchar_t* name;
    bool count;
    FlakyDatabase::Failures failures;
    int32_t status;
    int attempts;
  };
  const Case cases[] = {
      // The count passes the database's status on: a refused request is an
      // ERROR and is tried ten times.
      {L"count refused", true, {DBS_INVALID_REQUEST, 100}, ZrVolume::ERROR, 10},
      {L"count recovers", true, {DBS_INVALID_REQUEST, 2}, ZrVolume::OK, 3},
      // The execution maps it: refused ends at once, a failure is retried.
      {L"execution refused", false, {DBS_INVALID_REQUEST, 100}, ZrVolume::QUERY_DISALLOWED, 1},
      {L"execution fails", false, {DBS_FAILURE, 100}, ZrVolume::ERROR, 10},
      {L"execution recovers", false, {DBS_FAILURE, 1}, ZrVolume::OK, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrtest::LogCapture capture(log, ZR_LOG_INFO);
    int attempts = 0;
    uint32_t count = 0;
    int32_t status = 0;
    if (c.count) {
      m_db.countFailures = c.failures;
      status = ZrLocalVolumeQueries::runWithRetries(
          log, ZrLocalVolumeQueries::kCountRetryLine, ZrLocalVolumeQueries::kCountOperation, [&] {
            ++attempts;
            return m_queries.countResults(token(kBucket), client.query, count);
          });
    } else {
      m_db.executeFailures = c.failures;
      status = ZrLocalVolumeQueries::runWithRetries(log, ZrLocalVolumeQueries::kExecuteRetryLine,
                                                    ZrLocalVolumeQueries::kExecuteOperation, [&] {
                                                      ++attempts;
                                                      return m_queries.executeOnce(token(kBucket), client.query);
                                                    });
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(attempts, c.attempts);
    const std::wstring retryLine =
        c.count ? ZrLocalVolumeQueries::kCountRetryLine : ZrLocalVolumeQueries::kExecuteRetryLine;
    EXPECT_EQ(zrtest::countLinesContaining(capture.lines(), retryLine), static_cast<size_t>(c.attempts - 1));
    const std::wstring abortLine =
        std::wstring(c.count ? L"getQueryResultCount" : L"executeQuery") + L": aborting after 10 failed attempts";
    EXPECT_EQ(zrtest::anyLineContains(capture.lines(), abortLine), c.attempts == 10 && c.status == ZrVolume::ERROR);
    if (!c.count && c.status != ZrVolume::OK) {
      EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"executeQuery. name = 'q/zr/5', encountered error " +
                                                               std::to_wstring(c.status) + L", 0 results so far"));
    }
    if (c.count && c.status == ZrVolume::OK) {
      EXPECT_EQ(count, 1u);
    }
  }
}

TEST_F(ZrLocalVolumeQueriesTest, CountIsOfEveryReadableMatchWhateverThePageAsked) {
  for (int i = 1; i <= 3; ++i) store(makeRecord(obj(i), i, /*member=*/true));
  store(makeRecord(obj(4), 4));
  store(makeAcl(ZrAcl::kPublicPrincipal, 1));
  // The owner counts the four records and the ACL; another user the three
  // members the public ACL lets them read. A page of one record from the
  // second on is asked for; the count is of all of them.
  const std::pair<ZrAuthToken, uint32_t> cases[] = {{token(kBucket), 5u}, {token(kOtherUser), 3u}};
  for (const auto& [requester, expected] : cases) {
    SCOPED_TRACE(requester.getUserId());
    ZrQuery query(nullptr);
    query.setPath(ZrDsId(L"/zr/5"));
    query.addTest(typeOf(L"ZrDatastoreObject"), nullptr, /*resMax=*/1, /*resFirst=*/1);
    uint32_t count = 0;
    EXPECT_EQ(ZrVolume::OK, m_queries.countResults(requester, query, count));
    EXPECT_EQ(expected, count);
  }
}

// ---- Open queries and live changes ----

TEST_F(ZrLocalVolumeQueriesTest, OpenWithoutInitialResultsThenLiveChangesUnderItsPath) {
  store(makeRecord(obj(1), 1));
  std::vector<std::wstring> requests;
  m_queries.setRequestCounter(
      [&](int32_t type, const std::wstring& agent) { requests.push_back(std::to_wstring(type) + L" " + agent); });
  ZrAuthToken owner = token(kBucket);
  owner.setAgentName(L"sync");
  Client client(*this, owner, ZrDsId(L"/zr/5"));
  client.query.open(&client.listener, kLiveSavesAndRemovals, false);
  ASSERT_EQ(ZrQuery::kOpen, client.query.getState());
  EXPECT_EQ(m_queries.openQueryCount(), 1u);

  notify(ZrLocalVolumeQueries::kKindSaved, makeRecord(obj(2), 2));
  notify(ZrLocalVolumeQueries::kKindSaved, makeRecord(obj(3, 6), 3));  // another bucket
  notify(ZrLocalVolumeQueries::kKindRemoved, makeRecord(obj(1), 4, false, /*deleted=*/true));
  // Only an open query is notified.
  client.query.setState(ZrQuery::kExecuting);
  notify(ZrLocalVolumeQueries::kKindSaved, makeRecord(obj(4), 5));
  client.query.setState(ZrQuery::kOpen);

  EXPECT_EQ(client.events(),
            (Events{L"complete", L"update " + obj(2).getPath() + L" +changes", L"remove " + obj(1).getPath()}));
  client.query.close();
  EXPECT_EQ(m_queries.openQueryCount(), 0u);
  EXPECT_EQ(requests, (std::vector<std::wstring>{std::to_wstring(ZrMetricAggregator::kOpenQuery) + L" sync",
                                                 std::to_wstring(ZrMetricAggregator::kCloseQuery) + L" sync"}));
}

TEST_F(ZrLocalVolumeQueriesTest, OpenWithInitialResultsAndLocalChangesSkipped) {
  store(makeRecord(obj(1), 1));
  Client client(*this, token(kBucket), ZrDsId(L"/zr/5"));
  client.query.open(&client.listener, 0x1 | 0x20, false);
  notify(ZrLocalVolumeQueries::kKindSaved, makeRecord(obj(2), 2), nullptr, /*local=*/true);
  notify(ZrLocalVolumeQueries::kKindSaved, makeRecord(obj(3), 3));
  notify(ZrLocalVolumeQueries::kKindRemoved, makeRecord(obj(1), 4, false, true));  // mask lacks 0x2
  EXPECT_EQ(client.events(),
            (Events{L"update " + obj(1).getPath(), L"complete", L"update " + obj(3).getPath() + L" +changes"}));
}

TEST_F(ZrLocalVolumeQueriesTest, OldChangesAreNotOfferedButAclSavesAreReported) {
  Client client(*this, token(kOtherUser), ZrDsId(L"/zr/5"), 10);
  client.query.open(&client.listener, kLiveSaves | 0x40, false);
  store(makeAcl(L"7", 1));
  notify(ZrLocalVolumeQueries::kKindSaved, makeRecord(obj(1), 3, /*member=*/true));
  notify(ZrLocalVolumeQueries::kKindSaved, makeAcl(L"7", 1, /*changeId=*/4));
  notify(ZrLocalVolumeQueries::kKindSaved, makeAcl(ZrAcl::kPublicPrincipal, 1, 5));
  notify(ZrLocalVolumeQueries::kKindSaved, makeAcl(L"8", 1, 6));  // someone else's ACL
  notify(ZrLocalVolumeQueries::kKindSaved, makeRecord(obj(2), 11, /*member=*/true));
  EXPECT_EQ(client.events(), (Events{L"complete", L"acl", L"acl", L"update " + obj(2).getPath() + L" +changes"}));
}

TEST_F(ZrLocalVolumeQueriesTest, RecordThatStopsMatchingIsReportedOnlyWhenAsked) {
  const ZrRecord before = makeRecord(obj(1), 3);
  const ZrRecord after = makeRecord(obj(1), 8);
  struct Case {
    const wchar_t* name;
    ZrQuery::NotifyMask mask;
    const ZrRecord* previous;
    Events expected;
  };
  const ZrRecord unmatched = makeRecord(obj(1), 6);
  const Case cases[] = {
      {L"asked, previous matched",
       kLiveSaves | 0x100,
       &before,
       {L"complete", L"failtest " + obj(1).getPath() + L" +changes"}},
      {L"not asked", kLiveSaves, &before, {L"complete"}},
      {L"no previous version", kLiveSaves | 0x100, nullptr, {L"complete"}},
      {L"previous did not match", kLiveSaves | 0x100, &unmatched, {L"complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(*this, token(kBucket), ZrDsId(L"/zr/5"));
    ZrQuery filtered(&client.session);
    filtered.setPath(ZrDsId(L"/zr/5"));
    filtered.addTest(typeOf(L"ZrDatastoreObject"), std::make_unique<ZrLessThanOp>("ch", ZrValue(int64_t(5)), false));
    filtered.open(&client.listener, c.mask, false);
    notify(ZrLocalVolumeQueries::kKindSaved, after, c.previous);
    EXPECT_EQ(client.events(), c.expected);
    filtered.close();
  }
}

TEST_F(ZrLocalVolumeQueriesTest, CloseOfUnknownQueryAndFailedOpenLeavesNothingRegistered) {
  Client never(*this, token(kBucket), ZrDsId(L"/zr/5"));
  EXPECT_EQ(ZrVolume::NOT_FOUND, m_queries.closeQuery(token(kBucket), never.query));

  m_db.executeFailures = {DBS_FAILURE, 1};
  Client failing(*this, token(kBucket), ZrDsId(L"/zr/5"));
  failing.query.open(&failing.listener, 0x1, false);
  EXPECT_EQ(ZrQuery::kClosed, failing.query.getState());
  EXPECT_EQ(m_queries.openQueryCount(), 0u);
}

TEST_F(ZrLocalVolumeQueriesTest, GetObjectWithTest) {
  store(makeRecord(obj(1), 3));
  auto test = [] { return std::make_unique<ZrLessThanOp>("ch", ZrValue(int64_t(5)), false); };
  std::unique_ptr<ZrDatastoreObject> out;
  EXPECT_EQ(ZrVolume::OK,
            m_queries.getObjectWithTest(token(kBucket), typeOf(L"ZrDatastoreObject"), test(), ZrDsId(L"/zr/5"), out));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->getDsId(), obj(1));
  EXPECT_EQ(ZrVolume::ACCESS_DENIED, m_queries.getObjectWithTest(token(kOtherUser), typeOf(L"ZrDatastoreObject"),
                                                                 test(), ZrDsId(L"/zr/5"), out));
  EXPECT_EQ(ZrVolume::NOT_FOUND,
            m_queries.getObjectWithTest(token(kBucket), typeOf(L"ZrCollection"), test(), ZrDsId(L"/zr/5"), out));
  // A failed query is a failure, never "nothing matched".
  for (const auto& [status, expected] :
       {std::pair{DBS_FAILURE, ZrVolume::ERROR}, std::pair{DBS_INVALID_REQUEST, ZrVolume::QUERY_DISALLOWED}}) {
    m_db.executeFailures = {status, 1};
    EXPECT_EQ(expected,
              m_queries.getObjectWithTest(token(kBucket), typeOf(L"ZrDatastoreObject"), test(), ZrDsId(L"/zr/5"), out));
  }
}

// ---- Slow-query reporter ----

TEST_F(ZrLocalVolumeQueriesTest, SlowQueryIsReportedEverySecondUntilItEnds) {
  ZrLogger* slowLog = zrGetLogger(L"datastore.slow_query_logger");
  auto* appender = new WaitingAppender;
  slowLog->addAppender(std::unique_ptr<ZrLogAppender>(appender));
  const int oldLevel = slowLog->getLevel();
  slowLog->setLevel(ZR_LOG_INFO);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  m_db.gate = [released] { released.wait_for(kGenerousWait); };
  Client client(*this, token(kBucket), ZrDsId(L"/zr/5"));
  auto execution = std::async(std::launch::async, [&] { return m_queries.executeOnce(token(kBucket), client.query); });

  for (size_t second = 1; second <= 2; ++second) {
    ASSERT_TRUE(m_clock.awaitWaiters(1, kGenerousWait));
    m_clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(appender->awaitCount(second));
  }
  release.set_value();
  ASSERT_EQ(std::future_status::ready, execution.wait_for(kGenerousWait));
  EXPECT_EQ(ZrVolume::OK, execution.get());
  m_clock.advance(std::chrono::seconds(5));  // nothing is left to report

  const std::vector<std::wstring> lines = appender->lines();
  slowLog->removeAllAppenders();
  slowLog->setLevel(oldLevel);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(zrtest::anyLineContains({lines[0]}, L"Slow Query still running after 1 second(s): \n    name: q/zr/5\n"));
  EXPECT_TRUE(zrtest::anyLineContains({lines[1]}, L"Slow Query still running after 2 second(s): "));
  EXPECT_TRUE(zrtest::anyLineContains({lines[1]}, L"    path: /zr/5\n    chid: 0\n    test_count: 1"));
}

// ---- Threads: a query stuck in "opening" ----

class ZrLocalVolumeQueriesThreads : public ZrLocalVolumeQueriesTest {
 protected:
  // Opens the client's query on another thread and holds it in "opening"
  // after the volume registered it, until release.
  std::future<void> openAndHold(Client& client) {
    std::promise<void> registered;
    std::future<void> isRegistered = registered.get_future();
    client.session.afterOpen = [this, promise = std::make_shared<std::promise<void>>(std::move(registered))] {
      promise->set_value();
      m_held.wait_for(kGenerousWait);
    };
    auto opening =
        std::async(std::launch::async, [&client] { client.query.open(&client.listener, kLiveSaves, false); });
    EXPECT_EQ(std::future_status::ready, isRegistered.wait_for(kGenerousWait));
    EXPECT_EQ(ZrQuery::kOpening, client.query.getState());
    return opening;
  }

  std::future<void> notifyAsync(const ZrRecord& record) {
    return std::async(std::launch::async, [this, record] { notify(ZrLocalVolumeQueries::kKindSaved, record); });
  }

  // While the notifier waits, the bucket's registry takes new queries.
  void expectRegistryFree() {
    auto other = std::async(std::launch::async, [this] {
      Client second(*this, token(kBucket), ZrDsId(L"/zr/5"));
      second.query.setNotifyMask(kLiveSaves);
      EXPECT_EQ(ZrVolume::OK, m_queries.openQuery(token(kBucket), second.query));
      EXPECT_EQ(ZrVolume::OK, m_queries.closeQuery(token(kBucket), second.query));
    });
    EXPECT_EQ(std::future_status::ready, other.wait_for(kGenerousWait));
  }

  std::promise<void> m_release;
  std::shared_future<void> m_held = m_release.get_future().share();
};

ZR_THREADED_SUITE(ZrLocalVolumeQueriesThreads);

TEST_F(ZrLocalVolumeQueriesThreads, ChangeWaitsForAnOpeningQueryWithoutHoldingTheRegistry) {
  Client client(*this, token(kBucket), ZrDsId(L"/zr/5"));
  std::future<void> opening = openAndHold(client);
  std::future<void> notifier = notifyAsync(makeRecord(obj(1), 1));
  ASSERT_TRUE(m_clock.awaitWaiters(1, kGenerousWait));  // the notifier waits
  expectRegistryFree();
  EXPECT_NE(std::future_status::ready, notifier.wait_for(std::chrono::milliseconds(0)));

  m_release.set_value();
  ASSERT_EQ(std::future_status::ready, opening.wait_for(kGenerousWait));
  ASSERT_EQ(std::future_status::ready, notifier.wait_for(kGenerousWait));
  EXPECT_EQ(client.events(), (Events{L"complete", L"update " + obj(1).getPath() + L" +changes"}));
}

TEST_F(ZrLocalVolumeQueriesThreads, QueryStuckOpeningIsGivenUpWithAWarning) {
  Client client(*this, token(kBucket), ZrDsId(L"/zr/5"));
  std::future<void> opening = openAndHold(client);
  zrtest::LogCapture log(zrGetLogger(L"datastore.local_volume"), ZR_LOG_WARNING);
  std::future<void> notifier = notifyAsync(makeRecord(obj(1), 1));
  ASSERT_TRUE(m_clock.awaitWaiters(1, kGenerousWait));
  expectRegistryFree();
  m_clock.advance(ZrLocalVolumeQueries::kOpeningWaitLimit);
  ASSERT_EQ(std::future_status::ready, notifier.wait_for(kGenerousWait));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"still opening after 5 seconds, change not offered"));

  m_release.set_value();
  ASSERT_EQ(std::future_status::ready, opening.wait_for(kGenerousWait));
  EXPECT_EQ(client.events(), (Events{L"complete"}));
}

}  // namespace
}  // namespace zrlocalvolumequeries_test
