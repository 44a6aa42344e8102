// The local volume's shared services on a memory database: status mapping
// of reads, path checks, the callback registries and bucket change ids.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/zrtxn.h"
#include "exception/zrexception.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "localvolume/zrpostconflictresolutioncallback.h"
#include "localvolume/zrpreconflictresolutioncallback.h"
#include "localvolume/zrquerynotification.h"
#include "localvolume/zrvolumeoperation.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "volume/zrbucketaccess.h"
#include "volume/zrvolumeexception.h"

namespace zrlocalvolumecommon_test {
namespace {

using namespace zrlocalvolumetest;

// A memory database whose reads and bucket change ids answer as scripted.
class ScriptedDatabase : public ZrMemDatabase {
 public:
  // Paths whose reads answer this status (or throw, for kThrow).
  static constexpr int32_t kThrow = -1;
  // Paths not listed go to the memory database as usual.
  std::map<std::wstring, int32_t> readStatus;
  // Answers of getBucketChangeId in call order; the last one repeats.
  std::vector<std::pair<ZrDatabaseStatus, uint64_t>> changeIds = {{DBS_FAILURE, 0}};
  // Also selects the next entry of changeIds, so a test that installs new answers in mid-run has
  // to set it back to 0.
  int changeIdCalls = 0;

  // Saves of these paths fail; transactions fail to start or to commit.
  std::set<std::wstring> failSaves;
  // Both switches are read through the database reference when start() or commit() runs, so a
  // change affects transactions created earlier too.
  bool failStart = false;
  bool failCommit = false;
  std::function<void()> onTxnDestroyed;

  class Txn : public ZrTxn {
   public:
    // Keeps a reference, so the database must outlive its transactions.
    explicit Txn(ScriptedDatabase& db) : m_db(db) {}
    // Reports the moment of destruction, from which a test can tell what was still locked when the
    // transaction went away.
    ~Txn() override {
      if (m_db.onTxnDestroyed) m_db.onTxnDestroyed();
    }
    ZrDatabaseStatus start() override { return m_db.failStart ? DBS_FAILURE : DBS_SUCCESS; }
    ZrDatabaseStatus commit() override { return m_db.failCommit ? DBS_FAILURE : DBS_SUCCESS; }
    ZrDatabaseStatus abort() override { return DBS_SUCCESS; }

   private:
    ScriptedDatabase& m_db;
  };
  std::unique_ptr<ZrTxn> createTxn() override { return std::make_unique<Txn>(*this); }

  using ZrMemDatabase::saveRecord;
  // The using-declaration above keeps the base class's other overloads visible, which this
  // override would hide. A path in failSaves fails before anything is stored.
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) override {
    if (failSaves.count(path.getPath()) != 0) return DBS_FAILURE;
    return ZrMemDatabase::saveRecord(path, block, txn);
  }

  using ZrMemDatabase::getRecord;
  // A scripted status returns without touching the block. Throwing is a separate case, because
  // callers have to turn an exception into a status as well.
  ZrDatabaseStatus getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) override {
    const auto it = readStatus.find(path.getPath());
    if (it == readStatus.end()) return ZrMemDatabase::getRecord(path, block, txn);
    if (it->second == kThrow) throw ZrDatastoreException(L"scripted failure");
    return static_cast<ZrDatabaseStatus>(it->second);
  }
  ZrDatabaseStatus getBucketChangeId(uint32_t, uint64_t& changeId) override {
    // The index stops at the last entry, so that one repeats: with three answers the third call
    // and later ones all get entry 2. The list must hold at least one entry, as size() - 1 would
    // wrap around otherwise.
    const auto& answer = changeIds[std::min<size_t>(changeIdCalls, changeIds.size() - 1)];
    ++changeIdCalls;
    changeId = answer.second;
    return answer.first;
  }
};

class ZrLocalVolumeCommonTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    // The order matters: the raw pointer is taken before ownership moves to the rig, and the
    // volume info is stored before open(), so the volume finds it when it starts.
    auto db = std::make_unique<ScriptedDatabase>();
    m_db = db.get();
    seed<MemStore>(*db, {{volumeInfoPath(), volumeInfo(7, 12000, 32).getRecord()}});
    m_rig.build(std::move(db), 7, false);
    m_rig.volume->open();
  }
  void TearDown() override { m_rig.volume->close(); }

  ZrLocalVolume& volume() { return *m_rig.volume; }

  // Not owned. It stays usable because the database passes to m_rig, which lives as long as the
  // fixture.
  ScriptedDatabase* m_db = nullptr;
  VolumeRig m_rig;
};

TEST_F(ZrLocalVolumeCommonTest, ReadsMapDatabaseStatuses) {
  ZrDatastoreCounter counter;
  counter.setDsId(ZrDsId(L"/zr/3/counter"));
  // Saved straight into the database, so the case depends on the volume's reading alone.
  ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(counter.getDsId(), counter.getRecord(), nullptr));
  ZrDatastoreObject untyped;
  untyped.setDsId(ZrDsId(L"/zr/3/untyped"));
  ZrRecord unknownType = untyped.getRecord();
  // The record is readable but names a type nobody registered. That separates the two calls: the
  // raw read answers OK, while building the object fails.
  unknownType.setObjectTypePath(L"ZrNoSuchType", false);
  ASSERT_EQ(DBS_SUCCESS, m_db->saveRecord(untyped.getDsId(), unknownType, nullptr));
  m_db->readStatus = {{L"/zr/3/refused", DBS_INVALID_REQUEST},
                      {L"/zr/3/failed", DBS_FAILURE},
                      {L"/zr/3/closed", DBS_NOT_OPEN},
                      {L"/zr/3/throws", ScriptedDatabase::kThrow}};

  struct Case {
    const wchar_t* path;
    int32_t getFromDb;
    int32_t readObject;
    size_t errorLines;  // per call
  };
  // A refused request has its own result, while a failed and a closed database both become ERROR.
  // A missing record is no error and logs nothing.
  const Case cases[] = {
      {L"/zr/3/counter", ZrVolume::OK, ZrVolume::OK, 0},
      {L"/zr/3/missing", ZrVolume::NOT_FOUND, ZrVolume::NOT_FOUND, 0},
      {L"/zr/3/untyped", ZrVolume::OK, ZrVolume::ERROR, 0},
      {L"/zr/3/refused", ZrVolume::QUERY_DISALLOWED, ZrVolume::QUERY_DISALLOWED, 1},
      {L"/zr/3/failed", ZrVolume::ERROR, ZrVolume::ERROR, 1},
      {L"/zr/3/closed", ZrVolume::ERROR, ZrVolume::ERROR, 1},
      {L"/zr/3/throws", ZrVolume::ERROR, ZrVolume::ERROR, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    zrtest::LogCapture capture(volumeLog(), ZR_LOG_ERROR);
    std::unique_ptr<ZrRecord> record;
    EXPECT_EQ(c.getFromDb, getFromDbLocked(volume(), ZrDsId(c.path), record));
    // The record pointer is filled even when the read fails, so callers have to go by the status
    // and not by the pointer.
    EXPECT_NE(nullptr, record);
    // Has to come before readObjectLocked, whose own log lines would go into the same capture.
    EXPECT_EQ(c.errorLines, capture.lines().size());
    std::unique_ptr<ZrDatastoreObject> object;
    EXPECT_EQ(c.readObject, readObjectLocked(volume(), ZrDsId(c.path), object));
    EXPECT_EQ(c.readObject == ZrVolume::OK, object != nullptr);
  }
  std::unique_ptr<ZrDatastoreObject> object;
  ASSERT_EQ(ZrVolume::OK, readObjectLocked(volume(), ZrDsId(L"/zr/3/counter"), object));
  // The object is built as its stored type, not as the plain base class.
  EXPECT_NE(nullptr, dynamic_cast<ZrDatastoreCounter*>(object.get()));
}

TEST_F(ZrLocalVolumeCommonTest, ValidatePathRefusesEmptyAndForeignPaths) {
  // Besides the empty paths, /zrx/1/a shows that the root must match as a whole name and not as a
  // prefix, and /zr/x/a that the bucket must be a number.
  for (const wchar_t* bad : {L"", L"/", L"/zrx/1/a", L"/zr/x/a"}) {
    SCOPED_TRACE(bad);
    zrtest::LogCapture capture(volumeLog(), ZR_LOG_ERROR);
    try {
      volume().validatePath(ZrDsId(bad));
      ADD_FAILURE() << "accepted";
    } catch (const ZrVolumeException& e) {
      EXPECT_EQ(L"invalid path", e.message());
    }
    EXPECT_EQ(1u, zrtest::countLinesContaining(capture.lines(), L"Bad path"));
  }
  // Nothing is stored at these paths by the test: the check is about form, not existence. A bucket
  // without an object name passes too.
  EXPECT_NO_THROW(volume().validatePath(ZrDsId(L"/zr/12/a")));
  EXPECT_NO_THROW(volume().validatePath(ZrDsId(L"/zr/12")));
}

// Records its calls in a shared log and answers as told.
class RecordingCallback : public ZrPostConflictResolutionCallback {
 public:
  // The call list is not owned and must live for as long as the callback may run.
  RecordingCallback(std::string name, bool answer, std::vector<std::string>* calls)
      : m_name(std::move(name)), m_answer(answer), m_calls(calls) {}
  bool afterResolution(ZrRecord&, ZrLocalVolume&, const ZrAuthToken& token, ZrTaskGroup*, bool isNew) override {
    // Gives entries such as "counter new user 4", so one comparison checks the order, the new or
    // old flag and the token.
    m_calls->push_back(m_name + (isNew ? " new" : " old") + " user " + std::to_string(token.getUserId()));
    return m_answer;
  }

 private:
  std::string m_name;
  bool m_answer;
  std::vector<std::string>* m_calls;
};

class NoFilter : public ZrPreConflictResolutionCallback {
 public:
  // Its answer plays no part here; the test counts registrations.
  bool filterIncoming(ZrRecord&, const ZrRecord*) override { return false; }
};

TEST_F(ZrLocalVolumeCommonTest, PostConflictCallbacksRunForTheTypeAndItsBasesInOrder) {
  std::vector<std::string> calls;
  const ZrObjectType counterType = ZrDatastoreCounter().getObjectType();
  const ZrObjectType baseType = ZrDatastoreObject().getObjectType();
  const ZrObjectType infoType = ZrLocalVolumeInfo().getObjectType();
  // Three types are registered, and the info type is unrelated to the counter, so its callback
  // must stay out of both runs.
  volume().registerPostConflictResolutionCallback(counterType,
                                                  std::make_unique<RecordingCallback>("counter", true, &calls));
  volume().registerPostConflictResolutionCallback(infoType, std::make_unique<RecordingCallback>("info", true, &calls));
  volume().registerPostConflictResolutionCallback(baseType, std::make_unique<RecordingCallback>("base", false, &calls));
  volume().registerFileFilterCallback(counterType, std::make_unique<NoFilter>());
  volume().registerFileFilterCallback(infoType, std::make_unique<NoFilter>());

  {
    // As a save calls them: under the state lock.
    ZrReaderLock state(volume().getStateLock());
    ZrDatastoreCounter counter;
    // One true answer is enough for true, and it does not end the run: the base callback is still
    // called after the counter's. In the second run just the base callback applies, and its false
    // is the result.
    EXPECT_TRUE(volume().runPostConflictResolutionCallbacks(counter.getRecord(), plainUser(4), true));
    EXPECT_EQ((std::vector<std::string>{"counter new user 4", "base new user 4"}), calls);

    calls.clear();
    ZrDatastoreObject plain;
    EXPECT_FALSE(volume().runPostConflictResolutionCallbacks(plain.getRecord(), plainUser(5), false));
    EXPECT_EQ((std::vector<std::string>{"base old user 5"}), calls);
  }

  EXPECT_EQ(1u, volume().getFileFilterCallbacks(counterType).size());
  // Filters registered for a derived type are not returned for the base type.
  EXPECT_EQ(0u, volume().getFileFilterCallbacks(baseType).size());
}

// What the replication tasks ran, in order.
std::vector<std::wstring> s_replicated;

// The saver receives no context of its own, so it writes to a file-level vector. There is no lock;
// the test runs it on one thread and waits before reading.
void recordReplication(ZrAuthToken token, ZrLocalVolume* volume, ZrRecord record, std::wstring text) {
  ZrDsId path;
  ZrRecordAccess::getPath(record, "p", path);
  s_replicated.push_back(text + L" " + std::to_wstring(token.getUserId()) + L" " + path.getPath() +
                         (volume != nullptr ? L" volume" : L" none"));
}

// The vector outlives a single test run, hence the clearing first.
TEST_F(ZrLocalVolumeCommonTest, ReplicationTasksRunTheSaverInTheGroupsOrder) {
  s_replicated.clear();
  ZrThreadTaskManager pool(L"ReplicationTestPool");
  pool.setNumThreads(1);
  pool.start();
  ZrTaskGroup group(&pool, /*serial=*/true);
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(L"/zr/3/1_1"));

  // Refused while no saver is set, and below once more for lack of a group. The final comparison
  // also shows that neither refused call left a task behind.
  EXPECT_FALSE(volume().postReplicationTask(&group, plainUser(3), object.getRecord(), L"none set"));
  volume().setReplicatedGroupSaver(&recordReplication);
  EXPECT_FALSE(volume().postReplicationTask(nullptr, plainUser(3), object.getRecord(), L"no group"));
  EXPECT_TRUE(volume().postReplicationTask(&group, plainUser(3), object.getRecord(), L"first"));
  EXPECT_TRUE(volume().postReplicationTask(&group, plainUser(4), object.getRecord(), L"second"));
  group.start();
  // The results may be read after this wait; before it the pool thread could still be appending.
  group.waitForAllTasks();
  EXPECT_EQ((std::vector<std::wstring>{L"first 3 /zr/3/1_1 volume", L"second 4 /zr/3/1_1 volume"}), s_replicated);
  group.stop();
  pool.stop();
}

TEST_F(ZrLocalVolumeCommonTest, BucketChangeIdIsRefusedRetriedAndGivenUp) {
  // Bucket 0 never reaches the database.
  EXPECT_EQ(0, volume().getBucketChangeId(superUser(), 0));
  EXPECT_EQ(0, m_db->changeIdCalls);

  // Without sharing only the bucket's own user and super users may ask.
  volume().setShareBucketChid(false);
  m_db->changeIds = {{DBS_SUCCESS, 77}};
  // The refusal comes before the database is asked, so the call count stays at 0.
  EXPECT_EQ(0, volume().getBucketChangeId(plainUser(12), 13));
  EXPECT_EQ(0, m_db->changeIdCalls);
  EXPECT_EQ(77, volume().getBucketChangeId(plainUser(13), 13));
  EXPECT_EQ(77, volume().getBucketChangeId(superUser(), 13));
  EXPECT_EQ(2, m_db->changeIdCalls);
  volume().setShareBucketChid(true);
  EXPECT_EQ(77, volume().getBucketChangeId(plainUser(12), 13));

  // Failures and a change id of 0 are tried again, ten times at most.
  struct Case {
    const char* name;
    std::vector<std::pair<ZrDatabaseStatus, uint64_t>> answers;
    int64_t result;
    int calls;
    size_t aborts;
  };
  // Every answer but a successful non-zero id is retried. Two failures and then 9 make three calls
  // and two retries; an answer that stays bad makes ten calls, nine retries and one abort line,
  // and the result is 0.
  const Case cases[] = {
      {"fails twice", {{DBS_FAILURE, 0}, {DBS_FAILURE, 0}, {DBS_SUCCESS, 9}}, 9, 3, 0},
      {"zero", {{DBS_SUCCESS, 0}}, 0, 10, 1},
      {"fails", {{DBS_FAILURE, 0}}, 0, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_db->changeIds = c.answers;
    // Without this reset the script would start at an entry left over from the case before.
    m_db->changeIdCalls = 0;
    zrtest::LogCapture capture(volumeLog(), ZR_LOG_INFO);
    EXPECT_EQ(c.result, volume().getBucketChangeId(plainUser(13), 13));
    EXPECT_EQ(c.calls, m_db->changeIdCalls);
    size_t retries = 0, aborts = 0;
    for (const std::wstring& line : capture.lines()) {
      retries += line.find(L"re-executing getBucketChangeId due to system error") != std::wstring::npos;
      aborts += line.find(L"getBucketChangeId: aborting after 10 failed attempts") != std::wstring::npos;
    }
    // The first call is not a retry, hence one less than the number of calls.
    EXPECT_EQ(static_cast<size_t>(c.calls - 1), retries);
    EXPECT_EQ(c.aborts, aborts);
  }
}

TEST_F(ZrLocalVolumeCommonTest, AVolumeOperationAbortsItsTransactionBeforeItLetsGo) {
  std::vector<int32_t> refCountsAtTxnEnd;
  // A reference count of -1 means the priority mutex is held exclusively, and 0 that it is free,
  // so the recorded value tells which ended first, the transaction or the lock.
  m_db->onTxnDestroyed = [&] { refCountsAtTxnEnd.push_back(volume().getPriorityMutex().getRefCount()); };
  ZrDatastoreObject object;
  object.setName(L"before");
  {
    ZrVolumeOperation scope(volume(), 3, superUser(), 0x40, L"SaveRecord", 0);
    EXPECT_EQ(-1, volume().getPriorityMutex().getRefCount());
    ASSERT_TRUE(volume().beginTransaction(scope));
    ASSERT_NE(nullptr, scope.getTxn());
    // Updates keep copies of what they were given.
    ZrRecord saved = object.getRecord();
    scope.addUpdate(std::make_unique<ZrQueryNotification>(1, true, saved, nullptr));
    // Changes both the object and the record that was passed in. A notification that merely
    // pointed at them would now show the new name.
    object.setName(L"after");
    saved = object.getRecord();
    ASSERT_EQ(1u, scope.getUpdates().size());
    std::unique_ptr<ZrDatastoreObject> kept = ZrDatastoreObject::createFromRecord(&scope.getUpdates()[0]->getRecord());
    EXPECT_EQ(L"before", kept->getName());
    // A null previous record is allowed and stays null.
    EXPECT_EQ(nullptr, scope.getUpdates()[0]->getPreviousRecord());
  }
  // The uncommitted transaction went while the priority mutex was held.
  EXPECT_EQ((std::vector<int32_t>{-1}), refCountsAtTxnEnd);
  EXPECT_EQ(0, volume().getPriorityMutex().getRefCount());

  // A transaction that does not start is dropped, and the scope has none.
  m_db->failStart = true;
  refCountsAtTxnEnd.clear();
  zrtest::LogCapture capture(volumeLog(), ZR_LOG_ERROR);
  {
    ZrVolumeOperation scope(volume(), 3, superUser(), 0, L"SaveRecord", 0);
    EXPECT_FALSE(volume().beginTransaction(scope));
    EXPECT_EQ(nullptr, scope.getTxn());
  }
  // The failed transaction is destroyed exactly once, and its scope ends without another.
  EXPECT_EQ(1u, refCountsAtTxnEnd.size());
  ASSERT_EQ(1u, capture.lines().size());
  EXPECT_NE(std::wstring::npos, capture.lines()[0].find(L"start txn failed"));
  // The callback refers to a local vector, so it must be gone before the fixture closes the
  // volume, where further transactions could end after that vector is destroyed.
  m_db->onTxnDestroyed = nullptr;
}

// Collects the answers of asynchronous requests.
class AnswerListener : public ZrDatastoreResponseListener {
 public:
  // Completions arrive on pool threads, so they only turn their arguments into text and queue it;
  // the test thread compares. A missing object is written as "-".
  explicit AnswerListener(ZrTaskManager* pool) : ZrDatastoreResponseListener(pool) {}
  void incrCounterComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override {
    answer(L"incr " + std::to_wstring(status) + L" " + (counter ? std::to_wstring(counter->getValue()) : L"-"));
  }
  void incrCounterIfEqualComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override {
    answer(L"ifEqual " + std::to_wstring(status) + L" " + (counter ? std::to_wstring(counter->getValue()) : L"-"));
  }
  void getBucketChangeIdComplete(uint32_t bucketId, int64_t changeId) override {
    answer(L"chid " + std::to_wstring(bucketId) + L" " + std::to_wstring(changeId));
  }
  void getRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override {
    answer(L"get " + std::to_wstring(status) + (record ? L" record" : L" -"));
  }
  void saveRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override {
    answer(L"save " + std::to_wstring(status) + (record ? L" record" : L" -"));
  }
  void removeRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override {
    answer(L"remove " + std::to_wstring(status) + (record ? L" record" : L" -"));
  }
  // The next answer, waiting for it with a generous bound.
  std::wstring next() {
    ZrMutexLock lock(m_lock);
    // The condition is tested before waiting, so an answer that came earlier is not missed. A
    // request that gets no answer ends as "none", a readable mismatch in place of a hang.
    if (!m_ready.wait_for(lock.unique(), std::chrono::seconds(20), [this] { return !m_answers.empty(); }))
      return L"none";
    std::wstring first = m_answers.front();
    // Answers are handed out in order of arrival and once each, so a doubled answer would turn up
    // at the next comparison.
    m_answers.erase(m_answers.begin());
    return first;
  }

 private:
  void answer(std::wstring text) {
    // The pool threads and the test thread share the queue, so it is changed under the lock.
    ZrMutexLock lock(m_lock);
    m_answers.push_back(std::move(text));
    m_ready.notify_all();
  }
  ZrMutex m_lock;
  std::condition_variable m_ready;
  std::vector<std::wstring> m_answers;
};

TEST_F(ZrLocalVolumeCommonTest, AsynchronousFormsAnswerTheirListenerOnce) {
  ZrThreadTaskManager pool(L"AnswerPool");
  pool.start();
  {
    AnswerListener listener(&pool);
    // Done before the first request, so that answers can get through to the listener.
    listener.openGate();
    const ZrDsId path(L"/zr/3/async");
    ZrRecord record;
    // Each request is answered before the next is sent, which fixes the order. The counter starts
    // at 4, the conditional increment makes it 6, and the refused call by user 3 changes nothing,
    // although the path lies in bucket 3.
    volume().incrCounter(superUser(), path, 4, 1, &listener);
    EXPECT_EQ(L"incr 0 4", listener.next());
    volume().incrCounterIfEqual(superUser(), path, 4, 4, 2, &listener);
    EXPECT_EQ(L"ifEqual 0 6", listener.next());
    volume().incrCounter(plainUser(3), path, 4, 1, &listener);
    EXPECT_EQ(L"incr 2 -", listener.next());
    volume().getBucketChangeId(superUser(), 0, &listener);
    EXPECT_EQ(L"chid 0 0", listener.next());
    volume().getRecord(superUser(), path, &listener);
    EXPECT_EQ(L"get 0 record", listener.next());
    // The record is empty and names no path, so the save fails and hands back no record.
    volume().saveRecord(superUser(), record, &listener, 0);
    EXPECT_EQ(L"save 3 -", listener.next());
    // A failed removal hands over no record.
    volume().removeRecord(superUser(), ZrDsId(L"/zr/3/missing"), &listener, 0, 0);
    EXPECT_EQ(L"remove 1 -", listener.next());
    // Without a listener the counter is dropped.
    volume().incrCounter(superUser(), path, 4, 1, nullptr);
    std::unique_ptr<ZrDatastoreCounter> counter;
    // Reads the value by way of an increment of 0. It is 7, the earlier 6 plus 1, so the request
    // without a listener did its work before it returned.
    ASSERT_EQ(ZrVolume::OK, volume().incrCounterIfEqual(superUser(), path, 0, -1, 0, counter));
    EXPECT_EQ(7, counter->getValue());
  }
  pool.stop();
}

// Outside the fixture, whose SetUp stores a volume info and expects open() to succeed. Here the
// database starts empty, and open() has to write the info itself.
TEST(ZrLocalVolumeServerTest, FailedVolumeInfoWritesFailTheOpen) {
  prepareTypes();
  struct Case {
    const char* name;
    bool failSave;
    bool failStart;
    bool failCommit;
    std::wstring message;
  };
  const Case cases[] = {
      {"save", true, false, false, L"could not save info"},
      {"start", false, true, false, L"start txn failed"},
      {"commit", false, false, true, L"commit txn failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = std::make_unique<ScriptedDatabase>();
    // The failures are set before the database is handed over, since open() is the call under
    // test. The three messages differ, so each case proves at which step it stopped.
    if (c.failSave) db->failSaves.insert(volumeInfoPath().getPath());
    db->failStart = c.failStart;
    db->failCommit = c.failCommit;
    VolumeRig rig;
    rig.build(std::move(db), 7, true);
    try {
      rig.volume->open();
      ADD_FAILURE() << "opened";
    } catch (const ZrVolumeException& e) {
      EXPECT_EQ(c.message, e.message());
    }
    // An open that throws must not leave the volume marked as open.
    EXPECT_FALSE(rig.volume->isOpen());
  }
}

TEST(ZrLocalVolumeServerTest, AFailedSaveOfTheNextMarkIsThrown) {
  prepareTypes();
  auto db = std::make_unique<ScriptedDatabase>();
  ScriptedDatabase* scripted = db.get();
  VolumeRig rig;
  rig.build(std::move(db), 7, true);
  rig.volume->open();
  ASSERT_EQ(11000, rig.volume->getCurrentChangeId());
  // Set after open(), which writes the same record and would fail otherwise.
  scripted->failSaves.insert(volumeInfoPath().getPath());
  {
    ZrReaderLock state(rig.volume->getStateLock());
    // From 11000 these 999 steps pass without a save and reach 11999. The next one would arrive at
    // 12000, where the info has to be saved first, and that failure must reach the caller.
    for (int i = 0; i < 999; ++i) rig.volume->atomicIncChid(nullptr);
    try {
      rig.volume->atomicIncChid(nullptr);
      ADD_FAILURE() << "no failure";
    } catch (const ZrVolumeException& e) {
      EXPECT_EQ(L"Could not save info object", e.message());
    }
  }
  // The state lock was released with the block above, before the volume closes.
  rig.volume->close();
}

TEST(ZrLocalVolumeServerTest, CountersOfAReadOnlyBucketAreRefused) {
  prepareTypes();
  auto db = std::make_unique<ZrMemDatabase>();
  ZrBucketAccess locked;
  ZrDsId lockPath;
  // Write access is looked up in a record at the bucket's lock path, so it has to be stored there
  // before the volume opens.
  ZrDsIdManager::instance()->getLockDsId(lockPath, 3);
  locked.setDsId(lockPath);
  locked.setWritesEnabled(false);
  seed<MemStore>(*db, {{volumeInfoPath(), volumeInfo(7, 12000, 32).getRecord()}, {lockPath, locked.getRecord()}});
  VolumeRig rig;
  rig.build(std::move(db), 7, true);
  rig.volume->open();

  std::unique_ptr<ZrDatastoreCounter> counter;
  // Even a super user is refused, and the check below shows that no counter was left in the
  // database.
  EXPECT_EQ(ZrVolume::WRITE_DISABLED, rig.volume->incrCounter(superUser(), ZrDsId(L"/zr/3/c"), 1, 1, counter));
  EXPECT_EQ(nullptr, counter);
  std::unique_ptr<ZrRecord> record;
  EXPECT_EQ(ZrVolume::NOT_FOUND, getFromDbLocked(*rig.volume, ZrDsId(L"/zr/3/c"), record));
  // The same call succeeds in bucket 4, so the lock applies to its own bucket and not to the
  // volume.
  EXPECT_EQ(ZrVolume::OK, rig.volume->incrCounter(superUser(), ZrDsId(L"/zr/4/c"), 1, 1, counter));
  rig.volume->close();
}

}  // namespace
}  // namespace zrlocalvolumecommon_test
