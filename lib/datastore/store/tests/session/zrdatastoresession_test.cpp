// The datastore session: every blocking and asynchronous operation through
// a routed session against a local volume on the three stores; paths
// relative to the working path; failures reported as status 3; queries
// opened through the session and closed with it; asynchronous requests for
// buckets not mapped yet, served on the lookup thread, failing when the
// bucket maps nowhere, and dropped when the session closes first.

#include "session/zrdatastoresession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/zrauthmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "platform/zrmutex.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrsessiontestsupport.h"
#include "session/zrvolumemanager.h"
#include "task/zrcountdown.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"

namespace zrdatastoresession_test {
namespace {

using namespace zrlocalvolumetest;
using zrsessiontest::FakeRemoteVolume;
using zrsessiontest::VolumeAuthHandler;

constexpr uint32_t kVolumeId = 7;
constexpr int32_t kOwnBucket = zrtest::kRigUserId;

ZrDsId at(int32_t bucket, const std::wstring& leaf) { return ZrDsId(L"/zr/" + std::to_wstring(bucket) + L"/" + leaf); }

ZrLogger* sessionLog() { return zrGetLogger(L"datastore.datastore_session"); }

const ZrObjectType& typeOf(const wchar_t* name) { return ZrObjectManager::instance().getFactory(name).getObjectType(); }

// Keeps a thread of its pool until released.
class HoldTask : public ZrTask {
 public:
  HoldTask(ZrCountdown& release, std::atomic<bool>& holding)
      : ZrTask(0, ZrVolumeLookupTaskMgr::instance()), m_release(release), m_holding(holding) {}
  ~HoldTask() override { cancelForDestruction(); }
  void execute() override {
    m_holding = true;
    m_release.wait();
  }

 private:
  ZrCountdown& m_release;
  std::atomic<bool>& m_holding;
};

// Journals every callback as "<kind> <status>" (objects and counters kept)
// and the thread each ran on.
class Answers : public ZrDatastoreResponseListener {
 public:
  explicit Answers(ZrTaskManager* pool) : ZrDatastoreResponseListener(pool) {}

  void getObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override {
    note(L"get", status, std::move(object));
  }
  void saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override {
    note(L"save", status, std::move(object));
  }
  void removeObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override {
    note(L"remove", status, std::move(object));
  }
  void incrCounterComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override {
    noteCounter(L"incr", status, std::move(counter));
  }
  void incrCounterIfEqualComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override {
    noteCounter(L"incrIfEqual", status, std::move(counter));
  }
  void getBucketChangeIdComplete(uint32_t, int64_t changeId) override {
    ZrMutexLock lock(m_mutex);
    changeIds.push_back(changeId);
    journal.push_back(L"chid");
    threads.push_back(std::this_thread::get_id());
  }

  size_t count() {
    ZrMutexLock lock(m_mutex);
    return journal.size();
  }
  bool awaitCount(size_t n) {
    return zrtest::waitUntil([&] { return count() >= n; });
  }

  std::vector<std::wstring> journal;
  std::vector<std::unique_ptr<ZrDatastoreObject>> objects;
  std::vector<int64_t> counters;  // -1 for a null counter
  std::vector<int64_t> changeIds;
  std::vector<std::thread::id> threads;

 private:
  void note(const wchar_t* kind, int32_t status, std::unique_ptr<ZrDatastoreObject> object) {
    ZrMutexLock lock(m_mutex);
    journal.push_back(std::wstring(kind) + L" " + std::to_wstring(status));
    objects.push_back(std::move(object));
    threads.push_back(std::this_thread::get_id());
  }
  void noteCounter(const wchar_t* kind, int32_t status, std::unique_ptr<ZrDatastoreCounter> counter) {
    ZrMutexLock lock(m_mutex);
    journal.push_back(std::wstring(kind) + L" " + std::to_wstring(status));
    counters.push_back(counter ? counter->getValue() : -1);
    threads.push_back(std::this_thread::get_id());
  }
  ZrMutex m_mutex;
};

// Counts the objects a query delivers.
class Heard : public ZrQueryListener {
 public:
  explicit Heard(ZrQuerySession* session) : ZrQueryListener(session) {}
  void handleUpdate(std::unique_ptr<ZrDatastoreObject>, std::unique_ptr<ZrRecordChanges>, bool) override {
    m_updates.fetch_add(1);
  }
  int updates() const { return m_updates.load(); }

 private:
  std::atomic<int> m_updates{0};
};

ZrDatastoreObject namedObject(const ZrDsId& path, const std::wstring& name) {
  ZrDatastoreObject object;
  object.setDsId(path);
  object.setName(name);
  return object;
}

// ---- Every operation on the three stores ----

template <class Store>
class ZrDatastoreSessionStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    m_pool.start();
    openSeeded(m_rig, m_store, kVolumeId, false, {});
    m_manager.mountVolume(ZrDsId(L"/"), m_rig.volume.get());
    m_session = std::make_unique<ZrDatastoreSession>(m_manager, &m_pool, ZrDsId(L"/zr/12"));
    ZrAuthToken token = superUser();
    token.setUserId(kOwnBucket);
    m_session->open(token);
  }
  void TearDown() override {
    m_session.reset();
    m_manager.stop();
    m_rig.volume.reset();
    m_pool.stop();
  }

  Store m_store;
  VolumeRig m_rig;
  ZrVolumeManager m_manager{false};
  ZrThreadTaskManager m_pool{L"SessionTestPool"};
  std::unique_ptr<ZrDatastoreSession> m_session;
};

using Stores = testing::Types<MemStore, BdbStore, SqliteStore>;
TYPED_TEST_SUITE(ZrDatastoreSessionStoreTest, Stores);

ZR_THREADED_SUITE(ZrDatastoreSessionStoreTest);

TYPED_TEST(ZrDatastoreSessionStoreTest, BlockingRecordOperations) {
  ZrDatastoreSession& session = *this->m_session;
  // A relative path resolves against the working path; an absolute one is
  // used as it is.
  ZrDatastoreObject first = namedObject(at(kOwnBucket, L"a"), L"first");
  ASSERT_EQ(session.saveObject(first), ZrVolume::OK);
  EXPECT_GT(first.getClch(), 0);  // the object took the stored record
  std::unique_ptr<ZrDatastoreObject> read;
  ASSERT_EQ(session.getObject(read, ZrDsId(L"a")), ZrVolume::OK);
  EXPECT_EQ(read->getName(), L"first");
  std::unique_ptr<ZrRecord> record;
  ASSERT_EQ(session.getRecord(record, at(kOwnBucket, L"a")), ZrVolume::OK);

  // A record without "p" is saved at the working path, which it then holds.
  ZrDatastoreSession atObject(this->m_manager, &this->m_pool, at(kOwnBucket, L"nopath"));
  atObject.openWithSessionKey(session.getToken(), 1);
  ZrRecord noPath = ZrDatastoreObject().getRecord();
  ASSERT_EQ(atObject.saveRecord(noPath), ZrVolume::OK);
  EXPECT_EQ(ZrDatastoreObject::readDsId(noPath), at(kOwnBucket, L"nopath"));
  ASSERT_EQ(session.getRecord(record, ZrDsId(L"nopath")), ZrVolume::OK);

  EXPECT_EQ(session.removeRecord(ZrDsId(L"a")), ZrVolume::OK);
  EXPECT_EQ(session.getObject(read, ZrDsId(L"a")), ZrVolume::NOT_FOUND);
  EXPECT_EQ(read, nullptr);

  // Batches: two saves, then a removal, each committed by a last call
  // without more to come.
  ZrDatastoreObject b1 = namedObject(at(kOwnBucket, L"b1"), L"b1");
  ZrDatastoreObject b2 = namedObject(at(kOwnBucket, L"b2"), L"b2");
  EXPECT_EQ(session.batchSaveObject(b1, true), ZrVolume::OK);
  EXPECT_EQ(session.batchSaveObject(b2, true), ZrVolume::OK);
  EXPECT_EQ(session.batchSaveObject(b2, false), ZrVolume::OK);
  EXPECT_EQ(session.getObject(read, at(kOwnBucket, L"b2")), ZrVolume::OK);
  EXPECT_EQ(session.batchRemoveRecord(at(kOwnBucket, L"b1"), true), ZrVolume::OK);
  EXPECT_EQ(session.batchRemoveRecord(at(kOwnBucket, L"b1"), false), ZrVolume::OK);
  EXPECT_EQ(session.getObject(read, at(kOwnBucket, L"b1")), ZrVolume::NOT_FOUND);

  // saveRecords through the volume of the first record; an empty vector
  // asks no volume.
  ZrRecord r1 = namedObject(at(kOwnBucket, L"r1"), L"r1").getRecord();
  ZrRecord r2 = namedObject(at(kOwnBucket, L"r2"), L"r2").getRecord();
  ZrVolume::SaveFailures failures;
  std::wstring errorText;
  EXPECT_EQ(session.saveRecords(kOwnBucket, 0, 2, 0, &failures, &errorText, {&r1, &r2}), ZrVolume::OK);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(session.getObject(read, at(kOwnBucket, L"r2")), ZrVolume::OK);
  zrtest::LogCapture log(sessionLog(), ZR_LOG_ERROR);
  EXPECT_EQ(session.saveRecords(kOwnBucket, 0, 2, 0, &failures, &errorText, {}), ZrVolume::ERROR);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"saveRecords: empty record vector"));
}

TYPED_TEST(ZrDatastoreSessionStoreTest, CountersIdsAndChangeIds) {
  ZrDatastoreSession& session = *this->m_session;
  std::unique_ptr<ZrDatastoreCounter> counter;
  ASSERT_EQ(session.incrCounter(counter, at(kOwnBucket, L"ctr"), 10, 5), ZrVolume::OK);
  ASSERT_EQ(session.incrCounter(counter, ZrDsId(L"ctr"), 10, 5), ZrVolume::OK);
  EXPECT_EQ(counter->getValue(), 15);
  ZrDsId reserved;
  ASSERT_EQ(session.reserveDsId(kOwnBucket, reserved), ZrVolume::OK);
  EXPECT_EQ(ZrDsId::findBucketId(reserved), kOwnBucket);
  // The volume's answer, whatever the store keeps.
  EXPECT_EQ(session.getBucketChangeId(kOwnBucket),
            this->m_rig.volume->getBucketChangeId(session.getToken(), kOwnBucket));
}

TYPED_TEST(ZrDatastoreSessionStoreTest, AsynchronousOperationsAnswerOnceEach) {
  ZrDatastoreSession& session = *this->m_session;
  Answers answers(&this->m_pool);
  ZrRecord saved = namedObject(at(kOwnBucket, L"x"), L"x").getRecord();
  session.saveRecordAsync(&answers, saved, 0);
  ASSERT_TRUE(answers.awaitCount(1));
  session.getRecordAsync(&answers, ZrDsId(L"x"));
  ASSERT_TRUE(answers.awaitCount(2));
  ZrDatastoreObject object = namedObject(at(kOwnBucket, L"y"), L"y");
  session.saveObjectAsync(object, &answers);
  ASSERT_TRUE(answers.awaitCount(3));
  session.removeRecordAsync(&answers, at(kOwnBucket, L"x"), 0, 0);
  ASSERT_TRUE(answers.awaitCount(4));
  session.getRecordAsync(&answers, at(kOwnBucket, L"x"));
  ASSERT_TRUE(answers.awaitCount(5));
  session.incrCounterAsync(&answers, at(kOwnBucket, L"c"), 1, 2);
  ASSERT_TRUE(answers.awaitCount(6));
  session.incrCounterIfEqualAsync(&answers, at(kOwnBucket, L"c"), 1, 1, 2);
  ASSERT_TRUE(answers.awaitCount(7));
  session.getBucketChangeIdAsync(&answers, kOwnBucket);
  ASSERT_TRUE(answers.awaitCount(8));
  this->m_pool.stop();  // no callback runs later
  EXPECT_EQ(answers.journal, (std::vector<std::wstring>{L"save 0", L"get 0", L"save 0", L"remove 0", L"get 1",
                                                        L"incr 0", L"incrIfEqual 0", L"chid"}));
  ASSERT_NE(answers.objects[1], nullptr);
  EXPECT_EQ(answers.objects[1]->getName(), L"x");
  EXPECT_EQ(answers.counters, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(answers.changeIds.at(0), this->m_rig.volume->getBucketChangeId(session.getToken(), kOwnBucket));
  for (std::thread::id thread : answers.threads) EXPECT_NE(thread, std::this_thread::get_id());
}

TYPED_TEST(ZrDatastoreSessionStoreTest, QueriesRouteByPathAndCloseWithTheSession) {
  ZrDatastoreSession& session = *this->m_session;
  ZrDatastoreObject saved = namedObject(at(kOwnBucket, L"q"), L"q");
  ASSERT_EQ(session.saveObject(saved), ZrVolume::OK);

  ZrQuery counted(&session);
  counted.addTest(typeOf(L"ZrDatastoreObject"), nullptr);
  uint32_t count = 0;
  EXPECT_EQ(session.getQueryResultCount(&counted, &count), ZrVolume::OK);  // empty path: the working path
  EXPECT_EQ(counted.getPath(), ZrDsId(L"/zr/12"));
  EXPECT_GE(count, 1u);

  // A first object of a type that passes a test.
  std::unique_ptr<ZrDatastoreObject> found;
  ASSERT_EQ(session.getObjectWithTest(typeOf(L"ZrDatastoreObject"), new ZrEqualOp("dn", ZrValue(L"q")),
                                      ZrDsId(L"/zr/12"), found),
            ZrVolume::OK);
  EXPECT_EQ(found->getDsId(), at(kOwnBucket, L"q"));

  // One run, blocking and asynchronous, each result reaching the listener.
  for (bool async : {false, true}) {
    ZrQuery once(&session, ZrDsId(L"/zr/12"), 0);
    once.addTest(typeOf(L"ZrDatastoreObject"), std::make_unique<ZrEqualOp>("dn", ZrValue(L"q")));
    Heard heard(&session);
    if (async) {
      once.executeAsync(&heard, ZrQuery::kNotifyLive, false);
      ASSERT_TRUE(zrtest::waitUntil([&] { return heard.updates() >= 1; }));
      once.close();
    } else {
      once.execute(&heard, ZrQuery::kNotifyLive);
    }
    heard.getTaskGroup()->waitForAllTasks();
    EXPECT_EQ(heard.updates(), 1) << async;
  }

  ZrQuery nowhere(&session, ZrDsId(L"/elsewhere"), 0);
  zrtest::LogCapture log(sessionLog(), ZR_LOG_ERROR);
  EXPECT_EQ(session.executeQuery(&nowhere), ZrVolume::ERROR);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"on invalid bucket id at path \"/elsewhere\""));

  ZrQuery live(&session, ZrDsId(L"/zr/12"), 0);
  live.addTest(typeOf(L"ZrDatastoreObject"), nullptr);
  ZrQueryListener listener(&session);
  live.open(&listener, 0x80 | 0x2, false);
  ASSERT_TRUE(live.isOpen());
  session.close();
  EXPECT_FALSE(live.isOpen());

  ZrQuery refused(&session, ZrDsId(L"/zr/12"), 0);
  EXPECT_EQ(session.openQuery(&refused), ZrVolume::ERROR);  // closed session
}

// A record of a type whose required field is missing reaches the listener
// as status 3, not as an exception on the pool thread.
ZR_THREADED_SUITE(ZrDatastoreSessionTest);

TEST(ZrDatastoreSessionTest, UnloadableRecordReachesTheListenerAsStatus3) {
  prepareTypes();
  MemStore store;
  VolumeRig rig;
  // A counter's record without its required "val".
  ZrRecord damaged = namedObject(at(kOwnBucket, L"ctr"), L"ctr").getRecord();
  damaged.setObjectType(typeOf(L"ZrDatastoreCounter"), false);
  openSeeded(rig, store, kVolumeId, false, {{at(kOwnBucket, L"ctr"), damaged}});
  ZrThreadTaskManager pool(L"SessionUnloadablePool");
  pool.start();
  ZrDatastoreSession session(rig.volume.get(), &pool);
  session.open(plainUser(kOwnBucket));
  Answers answers(&pool);
  session.getRecordAsync(&answers, at(kOwnBucket, L"ctr"));
  ASSERT_TRUE(answers.awaitCount(1));
  pool.stop();
  EXPECT_EQ(answers.journal, std::vector<std::wstring>{L"get 3"});
  EXPECT_EQ(answers.objects.at(0), nullptr);

  // The blocking read reports the same failure as status 3.
  std::unique_ptr<ZrDatastoreObject> object;
  EXPECT_EQ(session.getObject(object, at(kOwnBucket, L"ctr")), ZrVolume::ERROR);
  EXPECT_EQ(object, nullptr);
}

// ---- Routing by bucket ----

class ZrDatastoreSessionRoutingTest : public testing::Test {
 protected:
  ZrDatastoreSessionRoutingTest() {
    prepareTypes();
    m_pool.start();
    m_handler.volumeOf = {{77, 6}, {78, 0}};
    m_auth.addHandler(ZrAuthManager::kDefaultDomain, &m_handler);
    m_manager.setAuthManager(&m_auth);
    m_manager.setAllocator(nullptr);
    m_users.setVolumeId(6);
    m_manager.mountVolume(ZrDsId(L"/Users/*"), &m_users);
  }
  ~ZrDatastoreSessionRoutingTest() override {
    m_manager.stop();
    m_pool.stop();
  }

  ZrThreadTaskManager m_pool{L"SessionRoutingPool"};
  VolumeAuthHandler m_handler;
  ZrAuthManager m_auth;
  FakeRemoteVolume m_users{1, ZrVolume::NOT_FOUND};
  ZrVolumeManager m_manager{false};
};

ZR_THREADED_SUITE(ZrDatastoreSessionRoutingTest);

TEST_F(ZrDatastoreSessionRoutingTest, UnmappedBucketsAreMappedOnTheLookupThread) {
  ZrDatastoreSession session(m_manager, &m_pool);
  session.open(ZrAuthToken());
  Answers answers(&m_pool);
  {
    zrtest::LogCapture log(sessionLog(), ZR_LOG_DEBUG2);
    session.getRecordAsync(&answers, at(77, L"doc"));
    ASSERT_TRUE(answers.awaitCount(1));
    EXPECT_TRUE(
        zrtest::anyLineContains(log.lines(), L"volume not mapped for path /zr/77/doc - scheduling async lookup"));
  }
  // The fake volume answered: the bucket was mapped to it.
  EXPECT_EQ(answers.journal.at(0), L"get 1");
  EXPECT_EQ(answers.getPendingVolume(), &m_users);

  // A bucket that maps to no volume: every kind of request fails with 3
  // (change id 0); blocking ones too.
  ZrRecord record = namedObject(at(78, L"x"), L"x").getRecord();
  session.saveRecordAsync(&answers, record, 0);
  session.incrCounterAsync(&answers, at(78, L"c"), 1, 1);
  session.getBucketChangeIdAsync(&answers, 78);
  ASSERT_TRUE(answers.awaitCount(4));
  EXPECT_EQ(answers.journal, (std::vector<std::wstring>{L"get 1", L"save 3", L"incr 3", L"chid"}));
  EXPECT_EQ(answers.counters, std::vector<int64_t>{-1});
  EXPECT_EQ(answers.changeIds, std::vector<int64_t>{0});
  std::unique_ptr<ZrRecord> read;
  EXPECT_EQ(session.getRecord(read, at(78, L"x")), ZrVolume::ERROR);
  EXPECT_EQ(session.getBucketChangeId(78), 0);
  // Blocking calls map on the caller's thread.
  EXPECT_EQ(session.getRecord(read, at(77, L"y")), ZrVolume::NOT_FOUND);
}

TEST_F(ZrDatastoreSessionRoutingTest, CloseDropsQueuedLookups) {
  ZrDatastoreSession session(m_manager, &m_pool);
  session.open(ZrAuthToken());
  // Hold the lookup thread so that the session's task stays queued.
  ZrCountdown release(1);
  std::atomic<bool> holding{false};
  ZrTaskGroup holder(ZrVolumeLookupTaskMgr::instance(), false);
  holder.start();
  holder.addTask(std::make_unique<HoldTask>(release, holding));
  ASSERT_TRUE(zrtest::waitUntil([&] { return holding.load(); }));
  Answers answers(&m_pool);
  session.getRecordAsync(&answers, at(77, L"doc"));
  session.close();
  release.decrement();
  holder.waitForAllTasks();
  EXPECT_LE(answers.getGate().getCount(), 0);  // the gate opened all the same
  EXPECT_EQ(answers.count(), 0u);
  EXPECT_EQ(m_users.calls, 0);
}

TEST_F(ZrDatastoreSessionRoutingTest, FailuresBecomeStatus3) {
  ZrVolumeManager empty(false);
  ZrDatastoreSession session(empty, &m_pool);
  std::unique_ptr<ZrRecord> read;
  zrtest::LogCapture log(sessionLog(), ZR_LOG_ERROR);
  // No volume serves a path outside the root, and it names no bucket.
  EXPECT_EQ(session.getRecord(read, ZrDsId(L"/outside/x")), ZrVolume::ERROR);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"does not resolve to a valid bucket"));
  ZrDatastoreObject object = namedObject(ZrDsId(L"/outside/y"), L"y");
  EXPECT_EQ(session.saveObject(object), ZrVolume::ERROR);
  EXPECT_EQ(session.removeRecord(ZrDsId(L"/outside/y")), ZrVolume::ERROR);
  // The test that no volume took is not leaked (the leak checker's part).
  std::unique_ptr<ZrDatastoreObject> found;
  EXPECT_EQ(session.getObjectWithTest(typeOf(L"ZrDatastoreObject"), new ZrEqualOp("dn", ZrValue(L"y")),
                                      ZrDsId(L"/outside/y"), found),
            ZrVolume::ERROR);

  // A session never opened has no lookup thread: an unmapped bucket is
  // answered with 3 at once.
  ZrDatastoreSession unopened(m_manager, &m_pool);
  Answers answers(&m_pool);
  unopened.getRecordAsync(&answers, at(77, L"doc"));
  ASSERT_TRUE(answers.awaitCount(1));
  EXPECT_EQ(answers.journal, std::vector<std::wstring>{L"get 3"});
}

}  // namespace
}  // namespace zrdatastoresession_test
