// The volume interface: the base bodies of the optional operations, and the
// asynchronous forms of a small in-memory volume delivering through the
// listener's group (statuses, ownership of what is handed out, null
// listeners, requests cancelled by a destroyed listener).

#include "volume/zrvolume.h"

#include <gtest/gtest.h>

#include <ace/OS_NS_sys_time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "task/zrcountdown.h"
#include "task/zrthreadtaskmanager.h"
#include "zrdatastoreobjecttypes.h"

namespace zrvolume_test {
namespace {

// Status numbers are pinned at compile time: inserting or reordering an enumerator stops the build
// here instead of quietly changing what a stored or compared number means.
static_assert(ZrVolume::OK == 0 && ZrVolume::NOT_FOUND == 1 && ZrVolume::ACCESS_DENIED == 2 && ZrVolume::ERROR == 3 &&
              ZrVolume::QUERY_DISALLOWED == 4 && ZrVolume::CONNECTION_FAILURE == 5 && ZrVolume::WRITE_DISABLED == 6);

// Takes an absolute deadline ten seconds from now, so a delivery that never comes ends as a false
// result the caller can assert on, not as a hang.
bool waitFor(ZrCountdown& countdown) { return countdown.waitUntil(ACE_OS::gettimeofday() + ACE_Time_Value(10)); }

// Records by path and counters in memory. Asynchronous forms run the
// blocking form and post the result, as a local volume does; with
// deferReads set, asynchronous reads stay outstanding until answerReads, as
// on a remote volume, and cancelRequest forgets them.
class MemoryVolume : public ZrVolume {
 public:
  void open() { setOpen(true); }

  bool isLocal() const override { return true; }
  bool isPersistent() const override { return false; }
  uint32_t getVolumeId() const override { return 7; }
  int32_t reserveDsId(const ZrAuthToken&, const uint32_t&, ZrDsId&) override { return ERROR; }

  // Hands out a copy made under the lock, so the caller may change or keep it whatever later
  // happens to the stored record. On NOT_FOUND out is left as it was.
  int32_t getRecord(const ZrAuthToken&, const ZrDsId& path, std::unique_ptr<ZrRecord>& out) override {
    ZrMutexLock guard(m_mutex);
    auto it = m_records.find(path.getPath());
    if (it == m_records.end()) return NOT_FOUND;
    out = std::make_unique<ZrRecord>(it->second);
    return OK;
  }
  // A deferred read keeps just the raw listener pointer and the path, and posts nothing. The entry
  // must be erased through cancelRequest before the listener dies, or answerReads would post to a
  // dead object. Otherwise the blocking overload runs on the calling thread and its result is
  // posted, with a null record on NOT_FOUND.
  void getRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener) override {
    if (deferReads) {
      ZrMutexLock guard(m_mutex);
      m_outstanding.emplace_back(listener, path);
      return;
    }
    std::unique_ptr<ZrRecord> record;
    const int32_t status = getRecord(token, path, record);
    ZrDatastoreResponseListener::postGetResponse(std::move(record), status, listener);
  }
  int32_t removeRecord(const ZrAuthToken&, const ZrDsId& path, uint32_t, uint32_t) override {
    std::unique_ptr<ZrRecord> removed;
    return take(path, removed);
  }
  // Unlike the blocking form, which drops the removed record on return, this one passes it on, so
  // the listener receives the last stored content.
  void removeRecord(const ZrAuthToken&, const ZrDsId& path, ZrDatastoreResponseListener* listener, uint32_t,
                    uint32_t) override {
    std::unique_ptr<ZrRecord> removed;
    const int32_t status = take(path, removed);
    ZrDatastoreResponseListener::postRemoveResponse(std::move(removed), status, listener);
  }
  int32_t saveRecord(const ZrAuthToken&, ZrRecord& record, uint32_t) override {
    ZrMutexLock guard(m_mutex);
    // The new change id goes into the caller's record before the copy below, so both carry the
    // same id. Copying first would store the previous id. The first save writes 101.
    ZrDatastoreObject::writeChangeId(record, ++m_changeId);
    m_records.insert_or_assign(ZrDatastoreObject::readDsId(record).getPath(), record);
    return OK;
  }
  void saveRecord(const ZrAuthToken& token, ZrRecord& record, ZrDatastoreResponseListener* listener,
                  uint32_t flags) override {
    const int32_t status = saveRecord(token, record, flags);
    // Copied after the blocking save, so the listener's record already holds the new change id
    // while the caller keeps its own object.
    ZrDatastoreResponseListener::postSaveResponse(status == OK ? std::make_unique<ZrRecord>(record) : nullptr, status,
                                                  listener);
  }
  int32_t incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
                      std::unique_ptr<ZrDatastoreCounter>& out) override {
    return incrCounterIfEqual(token, path, initialValue, kAny, increment, out);
  }
  void incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
                   ZrDatastoreResponseListener* listener) override {
    std::unique_ptr<ZrDatastoreCounter> counter;
    const int32_t status = incrCounter(token, path, initialValue, increment, counter);
    ZrDatastoreResponseListener::postIncrResponse(std::move(counter), status, listener);
  }
  // A missing counter is created with initialValue before the comparison; an existing one ignores
  // initialValue. Initial 10 and increment 5 give 15 on a new counter. With the counter at 15 and
  // ifEqualValue 99, the result is ERROR, the value stays 15 and out is not set.
  int32_t incrCounterIfEqual(const ZrAuthToken&, const ZrDsId& path, int64_t initialValue, int64_t ifEqualValue,
                             int64_t increment, std::unique_ptr<ZrDatastoreCounter>& out) override {
    ZrMutexLock guard(m_mutex);
    auto [it, created] = m_counters.try_emplace(path.getPath(), initialValue);
    if (ifEqualValue != kAny && it->second != ifEqualValue) return ERROR;
    it->second += increment;
    out = std::make_unique<ZrDatastoreCounter>();
    out->setDsId(path);
    out->setValue(it->second);
    return OK;
  }
  void incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t ifEqualValue,
                          int64_t increment, ZrDatastoreResponseListener* listener) override {
    std::unique_ptr<ZrDatastoreCounter> counter;
    const int32_t status = incrCounterIfEqual(token, path, initialValue, ifEqualValue, increment, counter);
    ZrDatastoreResponseListener::postIncrCounterIfEqualResponse(std::move(counter), status, listener);
  }
  // Logs each call, even when nothing is outstanding, then drops every read queued for that
  // listener. The pointer is just compared, never dereferenced, because the call can come while
  // the listener is being destroyed.
  void cancelRequest(ZrDatastoreResponseListener* listener) override {
    ZrMutexLock guard(m_mutex);
    cancelled.push_back(listener);
    std::erase_if(m_outstanding, [listener](const auto& entry) { return entry.first == listener; });
  }
  // Bucket 0 and unknown buckets have no change id.
  int64_t getBucketChangeId(const ZrAuthToken&, uint32_t bucketId) override {
    // The id is the volume-wide counter, not one kept per bucket: 100 before any save, 101 after
    // the first, whichever path was saved.
    return bucketId == 4 ? m_changeId : kUndefinedChangeId;
  }
  void getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId, ZrDatastoreResponseListener* listener) override {
    ZrDatastoreResponseListener::postGetBucketChidResponse(listener, bucketId, getBucketChangeId(token, bucketId));
  }
  int32_t getObjectWithTest(const ZrAuthToken&, const ZrObjectType&, ZrTestOp*, const ZrDsId&,
                            std::unique_ptr<ZrDatastoreObject>&) override {
    return ERROR;
  }
  // The query and search operations do no work and leave their arguments untouched; stopQuery
  // alone reports OK.
  int32_t getQueryResultCount(const ZrAuthToken&, ZrQuery*, uint32_t*) override { return ERROR; }
  int32_t executeQuery(const ZrAuthToken&, ZrQuery*) override { return ERROR; }
  int32_t executeQueryAsync(const ZrAuthToken&, ZrQuery*) override { return ERROR; }
  int32_t openQuery(const ZrAuthToken&, ZrQuery*) override { return ERROR; }
  int32_t closeQuery(const ZrAuthToken&, ZrQuery*) override { return ERROR; }
  int32_t stopQuery(const ZrAuthToken&, ZrQuery*) override { return OK; }
  int32_t executeFileFolderSearch(ZrSearchQuery&) override { return ERROR; }
  int32_t executeUserSearch(ZrSearchUserQuery&) override { return ERROR; }

  // Answers the outstanding reads.
  void answerReads() {
    // The list is swapped out under the lock and answered after its release, since getRecord takes
    // the same mutex for each path. A read cancelled before the swap is no longer in the list.
    std::vector<std::pair<ZrDatastoreResponseListener*, ZrDsId>> outstanding;
    {
      ZrMutexLock guard(m_mutex);
      outstanding.swap(m_outstanding);
    }
    ZrAuthToken token;
    // Must be cleared before the loop: with the flag still set, getRecord would queue every read
    // again instead of answering it.
    deferReads = false;
    for (auto& [listener, path] : outstanding) getRecord(token, path, listener);
  }
  size_t outstandingCount() {
    ZrMutexLock guard(m_mutex);
    return m_outstanding.size();
  }
  // The pointer leads into the map, so it is valid until that record is removed, and a later save
  // to the same path changes what it shows.
  const ZrRecord* stored(const wchar_t* path) {
    auto it = m_records.find(path);
    return it == m_records.end() ? nullptr : &it->second;
  }

  bool deferReads = false;
  // Addresses for comparison only; the listeners behind them may already be gone.
  std::vector<ZrDatastoreResponseListener*> cancelled;

 private:
  // Marks an increment without a condition. A caller that passes this value as ifEqualValue
  // therefore gets no comparison at all.
  static constexpr int64_t kAny = INT64_MIN;

  // Shared by both removeRecord forms. Lookup, move and erase happen under one lock, so two
  // removals of the same path cannot both succeed; the second gets NOT_FOUND and a null record.
  int32_t take(const ZrDsId& path, std::unique_ptr<ZrRecord>& removed) {
    ZrMutexLock guard(m_mutex);
    auto it = m_records.find(path.getPath());
    if (it == m_records.end()) return NOT_FOUND;
    removed = std::make_unique<ZrRecord>(std::move(it->second));
    m_records.erase(it);
    return OK;
  }

  ZrMutex m_mutex;
  std::map<std::wstring, ZrRecord> m_records;
  std::map<std::wstring, int64_t> m_counters;
  std::vector<std::pair<ZrDatastoreResponseListener*, ZrDsId>> m_outstanding;
  // Incremented before use, hence the 101 the tests expect after one save.
  int64_t m_changeId = 100;
};

// Keeps every record, counter and change id it is handed, in order.
class KeepingListener : public ZrDatastoreResponseListener {
 public:
  explicit KeepingListener(ZrTaskManager* manager) : ZrDatastoreResponseListener(manager) {}

  // The slot names the callback that produced the entry. Record and counter are null where the
  // callback has none or the operation failed, and changeId is meaningful just for the bucket
  // callback.
  struct Result {
    std::string slot;
    std::unique_ptr<ZrRecord> record;
    std::unique_ptr<ZrDatastoreCounter> counter;
    int64_t changeId = 0;
    int32_t status = 0;
  };

  void getRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override {
    add({"get", std::move(record), nullptr, 0, status});
  }
  void saveRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override {
    add({"save", std::move(record), nullptr, 0, status});
  }
  void removeRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override {
    add({"remove", std::move(record), nullptr, 0, status});
  }
  void incrCounterComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override {
    add({"incr", nullptr, std::move(counter), 0, status});
  }
  void incrCounterIfEqualComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override {
    add({"incrIfEqual", nullptr, std::move(counter), 0, status});
  }
  void getBucketChangeIdComplete(uint32_t bucketId, int64_t changeId) override {
    // The bucket id becomes part of the slot, as in "chid4", and the status is a plain 0 because
    // this callback delivers none.
    add({"chid" + std::to_string(bucketId), nullptr, nullptr, changeId, 0});
  }

  // Has no lock of its own: it relies on the callbacks coming one at a time and on tests reading
  // it after the wait on done.
  std::vector<Result> results;
  // Starts at zero, so a test that waits must set the number of expected callbacks before it
  // issues the first request.
  ZrCountdown done{0};

 private:
  void add(Result result) {
    // Stored before the count drops, because the decrement may wake the test, which then reads
    // results.
    results.push_back(std::move(result));
    done.decrement();
  }
};

// Builds the record through a typed object and then releases it, so the caller owns it after the
// local object is gone.
std::unique_ptr<ZrRecord> objectRecord(const wchar_t* path, const wchar_t* name) {
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(path));
  object.setName(name);
  return object.releaseRecord();
}

class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    m_pool.setNumThreads(2);
    m_pool.start();
  }
  // Runs after the test body's locals are destroyed, so the pool outlives every listener that was
  // built on it.
  void TearDown() override { m_pool.stop(); }

  ZrThreadTaskManager m_pool{L"VolumeTest"};
  ZrAuthToken m_token;
};

TEST_F(VolumeTest, BaseOperationsRefuseBatchesAndLeaveTheCallersDataAlone) {
  MemoryVolume volume;
  EXPECT_FALSE(volume.isOpen());
  EXPECT_FALSE(volume.getAssignNewUsers());
  volume.open();
  EXPECT_TRUE(volume.isOpen());
  volume.close();
  EXPECT_FALSE(volume.isOpen());

  auto record = objectRecord(L"/zr/4/1_1", L"a");
  EXPECT_EQ(volume.batchRemoveRecord(m_token, ZrDsId(L"/zr/4/1_1"), true, 0, 0), ZrVolume::ERROR);
  EXPECT_EQ(volume.batchSaveRecord(m_token, *record, true, 0), ZrVolume::ERROR);
  EXPECT_EQ(volume.stored(L"/zr/4/1_1"), nullptr);

  // Filled in beforehand, like errorText, to tell the two apart: the base saveRecords overwrites
  // the text but neither clears nor extends the failure list.
  ZrVolume::SaveFailures failures{{ZrDsId(L"/zr/4/9_9"), ZrVolume::ACCESS_DENIED}};
  std::wstring errorText = L"earlier";
  std::vector<ZrRecord*> records{record.get()};
  EXPECT_EQ(volume.saveRecords(m_token, 4, records, 0, 1, 0, &failures, &errorText), ZrVolume::ERROR);
  EXPECT_EQ(errorText, L"Not implemented");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, ZrDsId(L"/zr/4/9_9"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], record.get());
  EXPECT_EQ(ZrDatastoreObject::readDsId(*record), ZrDsId(L"/zr/4/1_1"));
  // Both output pointers are optional; the same refusal comes back without them.
  EXPECT_EQ(volume.saveRecords(m_token, 4, records, 0, 1, 0, nullptr, nullptr), ZrVolume::ERROR);

  KeepingListener listener(&m_pool);
  // The qualified name bypasses the override in MemoryVolume, which would have logged the
  // listener.
  volume.ZrVolume::cancelRequest(&listener);  // the base holds nothing: no effect
}

TEST_F(VolumeTest, AsynchronousFormsDeliverOneOwnedResultEachThroughTheListener) {
  MemoryVolume volume;
  KeepingListener listener(&m_pool);
  // One count for each of the eight requests below, set before any of them can deliver.
  listener.done.setCount(8);
  auto record = objectRecord(L"/zr/4/1_1", L"first");
  volume.saveRecord(m_token, *record, &listener, 0);
  volume.getRecord(m_token, ZrDsId(L"/zr/4/1_1"), &listener);
  volume.getRecord(m_token, ZrDsId(L"/zr/4/none"), &listener);
  volume.incrCounter(m_token, ZrDsId(L"/zr/4/ctr"), 10, 5, &listener);
  // The counter stands at 15 from the call before, so the comparison with 99 fails; the initial
  // value 0 is ignored because the counter exists.
  volume.incrCounterIfEqual(m_token, ZrDsId(L"/zr/4/ctr"), 0, 99, 1, &listener);
  volume.getBucketChangeId(m_token, 4, &listener);
  volume.getBucketChangeId(m_token, 0, &listener);
  // Comes last so that the first read still finds the record.
  volume.removeRecord(m_token, ZrDsId(L"/zr/4/1_1"), &listener, 0, 0);
  listener.openGate();  // as the session does once the calls returned
  ASSERT_TRUE(waitFor(listener.done));
  // The count reaches zero inside the last callback, which may still be returning at this point,
  // so the listener is shut down before its results are read.
  listener.shutdown();

  auto& results = listener.results;
  ASSERT_EQ(results.size(), 8u);
  // Listed in the order of the calls: although the pool has two threads, the listener must deliver
  // in the order the results were posted.
  const std::pair<const char*, int32_t> expected[] = {
      {"save", ZrVolume::OK},
      {"get", ZrVolume::OK},
      {"get", ZrVolume::NOT_FOUND},
      {"incr", ZrVolume::OK},
      {"incrIfEqual", ZrVolume::ERROR},
      {"chid4", 0},
      {"chid0", 0},
      {"remove", ZrVolume::OK},
  };
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].slot, expected[i].first) << i;
    EXPECT_EQ(results[i].status, expected[i].second) << i;
  }
  // Each record handed out is the listener's own copy.
  ASSERT_NE(results[0].record, nullptr);
  ASSERT_NE(results[1].record, nullptr);
  EXPECT_NE(results[0].record.get(), results[1].record.get());
  EXPECT_EQ(ZrDatastoreObject::readChangeId(*results[1].record), 101);
  EXPECT_EQ(results[2].record, nullptr);
  ASSERT_NE(results[3].counter, nullptr);
  EXPECT_EQ(results[3].counter->getValue(), 15);
  EXPECT_EQ(results[4].counter, nullptr);
  EXPECT_EQ(results[5].changeId, 101);
  EXPECT_EQ(results[6].changeId, ZrVolume::kUndefinedChangeId);
  ASSERT_NE(results[7].record, nullptr);
  EXPECT_EQ(ZrDatastoreObject::readDsId(*results[7].record), ZrDsId(L"/zr/4/1_1"));
  EXPECT_EQ(volume.stored(L"/zr/4/1_1"), nullptr);
  // The caller's record was updated in place and is still the caller's.
  EXPECT_EQ(ZrDatastoreObject::readChangeId(*record), 101);
}

TEST_F(VolumeTest, ANullListenerGetsTheWorkDoneAndNothingDelivered) {
  MemoryVolume volume;
  auto record = objectRecord(L"/zr/4/2_2", L"quiet");
  volume.saveRecord(m_token, *record, nullptr, 0);
  volume.incrCounter(m_token, ZrDsId(L"/zr/4/ctr"), 1, 1, nullptr);
  volume.getBucketChangeId(m_token, 4, nullptr);
  ASSERT_NE(volume.stored(L"/zr/4/2_2"), nullptr);
  std::unique_ptr<ZrDatastoreCounter> counter;
  // Proves that the call without a listener did its work: it created the counter at 1 and raised
  // it to 2, so this one yields 3. Had it been skipped, the result would be 2.
  EXPECT_EQ(volume.incrCounter(m_token, ZrDsId(L"/zr/4/ctr"), 1, 1, counter), ZrVolume::OK);
  EXPECT_EQ(counter->getValue(), 3);
}

TEST_F(VolumeTest, ADestroyedListenerCancelsItsOutstandingRequest) {
  MemoryVolume volume;
  auto record = objectRecord(L"/zr/4/3_3", L"late");
  ASSERT_EQ(volume.saveRecord(m_token, *record, 0), ZrVolume::OK);
  volume.deferReads = true;

  auto listener = std::make_unique<KeepingListener>(&m_pool);
  // Kept as an integer because the pointer itself may not be used once the listener has been
  // destroyed.
  const auto address = reinterpret_cast<uintptr_t>(listener.get());
  // Ties the listener to the volume, so that destroying it below reaches cancelRequest.
  listener->setPendingVolume(&volume);  // as the session does before the call
  volume.getRecord(m_token, ZrDsId(L"/zr/4/3_3"), listener.get());
  listener->openGate();
  // Opening the gate delivers nothing here, as the volume has not answered yet; the read is still
  // queued when the listener dies.
  EXPECT_EQ(volume.outstandingCount(), 1u);
  listener.reset();
  ASSERT_EQ(volume.cancelled.size(), 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(volume.cancelled[0]), address);
  EXPECT_EQ(volume.outstandingCount(), 0u);

  // An outstanding read answered later still arrives through the group.
  KeepingListener answered(&m_pool);
  answered.done.setCount(1);
  volume.deferReads = true;
  volume.getRecord(m_token, ZrDsId(L"/zr/4/3_3"), &answered);
  answered.openGate();
  // Posts from the test's thread, after the gate was opened, whereas the other asynchronous test
  // posts its results before opening it.
  volume.answerReads();
  ASSERT_TRUE(waitFor(answered.done));
  answered.shutdown();
  ASSERT_EQ(answered.results.size(), 1u);
  EXPECT_EQ(answered.results[0].status, ZrVolume::OK);
}

}  // namespace
}  // namespace zrvolume_test
