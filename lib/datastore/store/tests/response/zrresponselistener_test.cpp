// Response listeners and the response tasks: delivery exactly once, in
// posting order, one at a time on the listener's group and only after its
// gate opened; nothing delivered to a released listener; payloads freed on
// every path; the record-to-object step of the default callbacks.

#include "response/zrdatastoreresponselistener.h"

#include <gtest/gtest.h>

#include <ace/OS_NS_sys_time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection/zrcollection.h"
#include "contact/zremail.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "response/zrdatastorecounter.h"
#include "response/zrvolumestatus.h"
#include "task/zrcountdown.h"
#include "task/zrmanualtaskmanager.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrthreadedsuite.h"
#include "zrdatastoreobjecttypes.h"

namespace zrresponselistener_test {
namespace {

bool waitFor(ZrCountdown& countdown) { return countdown.waitUntil(ACE_OS::gettimeofday() + ACE_Time_Value(10)); }

// Counts the counters alive, to see that every path frees its payload.
std::atomic<int> g_liveCounters{0};

class TrackedCounter : public ZrDatastoreCounter {
 public:
  explicit TrackedCounter(int64_t value) {
    setValue(value);
    ++g_liveCounters;
  }
  ~TrackedCounter() override { --g_liveCounters; }
};

// One callback as the listener saw it.
struct Call {
  std::string slot;
  int64_t value;  // counter value, bucket id, or -1
  int32_t status;
  std::thread::id thread;
};

// What the listeners report into; outlives them so a late callback into a
// released listener would show up here.
struct Journal {
  ZrMutex mutex;
  std::vector<Call> calls;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  ZrCountdown done{0};

  void add(Call call) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      ZrMutexLock guard(mutex);
      calls.push_back(std::move(call));
    }
    std::this_thread::yield();  // gives an overlapping callback a chance to show
    inside.fetch_sub(1);
    done.decrement();
  }
  std::vector<Call> snapshot() {
    ZrMutexLock guard(mutex);
    return calls;
  }
};

// Overrides the object forms, so records pass through the default record forms.
class ObjectListener : public ZrDatastoreResponseListener {
 public:
  ObjectListener(ZrTaskManager* manager, Journal& journal) : ZrDatastoreResponseListener(manager), m_journal(journal) {}
  ObjectListener(ZrTaskGroup* group, Journal& journal) : ZrDatastoreResponseListener(group), m_journal(journal) {}

  void getObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override {
    keep("get", std::move(object), status);
  }
  void saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override {
    keep("save", std::move(object), status);
  }
  void removeObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) override {
    keep("remove", std::move(object), status);
  }
  void incrCounterComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override {
    m_journal.add({"incr", counter ? counter->getValue() : -1, status, std::this_thread::get_id()});
  }
  void incrCounterIfEqualComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override {
    m_journal.add({"incrIfEqual", counter ? counter->getValue() : -1, status, std::this_thread::get_id()});
  }
  void getBucketChangeIdComplete(uint32_t bucketId, int64_t changeId) override {
    m_journal.add({"chid", bucketId * 1000 + changeId, 0, std::this_thread::get_id()});
  }

  // The objects delivered, in order.
  std::vector<std::unique_ptr<ZrDatastoreObject>> objects;

 private:
  void keep(const char* slot, std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
    objects.push_back(std::move(object));
    m_journal.add({slot, -1, status, std::this_thread::get_id()});
  }

  Journal& m_journal;
};

std::unique_ptr<ZrRecord> collectionRecord(const wchar_t* path) {
  ZrCollection collection;
  collection.setDsId(ZrDsId(path));
  collection.setName(L"photos");
  return collection.releaseRecord();
}

class ResponseListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    g_liveCounters = 0;
    m_pool.setNumThreads(4);
    m_pool.start();
  }
  void TearDown() override {
    m_pool.stop();
    EXPECT_EQ(g_liveCounters.load(), 0) << "a counter was leaked";
  }

  ZrThreadTaskManager m_pool{L"ResponseListenerTest"};
  Journal m_journal;
};

ZR_THREADED_SUITE(ResponseListenerTest);

TEST_F(ResponseListenerTest, EachPostReachesItsCallbackOnceInOrderOneAtATimeOnThePool) {
  constexpr int kRounds = 20;
  ObjectListener listener(&m_pool, m_journal);
  m_journal.done.setCount(kRounds * 6);
  for (int i = 0; i < kRounds; ++i) {
    ZrDatastoreResponseListener::postGetResponse(nullptr, ZrVolumeStatus::NOT_FOUND, &listener);
    ZrDatastoreResponseListener::postSaveResponse(nullptr, ZrVolumeStatus::ACCESS_DENIED, &listener);
    ZrDatastoreResponseListener::postRemoveResponse(nullptr, ZrVolumeStatus::WRITE_DISABLED, &listener);
    ZrDatastoreResponseListener::postIncrResponse(std::make_unique<TrackedCounter>(i), ZrVolumeStatus::OK, &listener);
    ZrDatastoreResponseListener::postIncrCounterIfEqualResponse(nullptr, ZrVolumeStatus::ERROR, &listener);
    ZrDatastoreResponseListener::postGetBucketChidResponse(&listener, 7, i);
  }
  listener.openGate();
  ASSERT_TRUE(waitFor(m_journal.done));
  listener.shutdown();

  const std::vector<Call> calls = m_journal.snapshot();
  ASSERT_EQ(calls.size(), size_t{kRounds * 6});
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const Call* round = &calls[i * 6];
    EXPECT_EQ(round[0].slot, "get");
    EXPECT_EQ(round[0].status, ZrVolumeStatus::NOT_FOUND);
    EXPECT_EQ(round[1].slot, "save");
    EXPECT_EQ(round[1].status, ZrVolumeStatus::ACCESS_DENIED);
    EXPECT_EQ(round[2].slot, "remove");
    EXPECT_EQ(round[2].status, ZrVolumeStatus::WRITE_DISABLED);
    EXPECT_EQ(round[3].slot, "incr");
    EXPECT_EQ(round[3].value, i);
    EXPECT_EQ(round[4].slot, "incrIfEqual");
    EXPECT_EQ(round[4].status, ZrVolumeStatus::ERROR);
    EXPECT_EQ(round[4].value, -1);
    EXPECT_EQ(round[5].slot, "chid");
    EXPECT_EQ(round[5].value, 7000 + i);
  }
  for (const Call& call : calls) EXPECT_NE(call.thread, std::this_thread::get_id());
  EXPECT_FALSE(m_journal.overlapped.load()) << "callbacks of one listener ran side by side";
  // Failed record responses reach the object forms with a null object.
  for (const auto& object : listener.objects) EXPECT_EQ(object, nullptr);
}

TEST_F(ResponseListenerTest, NothingRunsBeforeTheGateOpensAndAReusedListenerIsOpen) {
  ObjectListener listener(&m_pool, m_journal);
  m_journal.done.setCount(1);
  ZrDatastoreResponseListener::postIncrResponse(std::make_unique<TrackedCounter>(5), ZrVolumeStatus::OK, &listener);
  // The response has reached a worker and waits there at the gate.
  while (listener.getGate().getWaiterCount() == 0) std::this_thread::yield();
  EXPECT_TRUE(m_journal.snapshot().empty());
  listener.openGate();
  ASSERT_TRUE(waitFor(m_journal.done));

  // A second request on the same listener: its issuer opens the gate again
  // afterwards, but the response need not wait for that.
  m_journal.done.setCount(1);
  ZrDatastoreResponseListener::postGetBucketChidResponse(&listener, 3, 9);
  ASSERT_TRUE(waitFor(m_journal.done));
  listener.openGate();
  listener.shutdown();
  const std::vector<Call> calls = m_journal.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].value, 5);
  EXPECT_EQ(calls[1].value, 3009);
}

TEST_F(ResponseListenerTest, RecordsBecomeObjectsAndARecordThatDoesNotLoadIsAFailure) {
  // A record of a datastore type without the required change id "ch".
  auto missingField = std::make_unique<ZrRecord>();
  missingField->setObjectTypePath(L"ZrDatastoreObject", false);
  ZrRecordAccess::setPath(*missingField, "p", ZrDsId(L"/zr/4/2_2"), 0);
  ZrRecordAccess::setString(*missingField, "dn", L"no change id", 0);
  // A record of a type that is not a datastore object.
  ZrEmail email;
  auto notDatastore = std::make_unique<ZrRecord>();
  email.save(*notDatastore);

  struct Case {
    const char* name;
    std::unique_ptr<ZrRecord> record;
    int32_t status;
    int32_t deliveredStatus;
    bool object;
  };
  Case cases[] = {
      {"stored record", collectionRecord(L"/zr/4/1_1"), ZrVolumeStatus::OK, ZrVolumeStatus::OK, true},
      {"missing required field", std::move(missingField), ZrVolumeStatus::OK, ZrVolumeStatus::ERROR, false},
      {"not a datastore object", std::move(notDatastore), ZrVolumeStatus::OK, ZrVolumeStatus::ERROR, false},
      {"success without record", nullptr, ZrVolumeStatus::OK, ZrVolumeStatus::ERROR, false},
      {"failure with record", collectionRecord(L"/zr/4/1_3"), ZrVolumeStatus::NOT_FOUND, ZrVolumeStatus::NOT_FOUND,
       false},
  };
  ObjectListener listener(&m_pool, m_journal);
  listener.openGate();
  m_journal.done.setCount(static_cast<int32_t>(std::size(cases)));
  for (Case& c : cases) ZrDatastoreResponseListener::postGetResponse(std::move(c.record), c.status, &listener);
  ASSERT_TRUE(waitFor(m_journal.done));
  listener.shutdown();

  const std::vector<Call> calls = m_journal.snapshot();
  ASSERT_EQ(calls.size(), std::size(cases));
  ASSERT_EQ(listener.objects.size(), std::size(cases));
  int taken = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(calls[i].status, cases[i].deliveredStatus);
    EXPECT_EQ(listener.objects[i] != nullptr, cases[i].object);
    if (listener.objects[i]) ++taken;
  }
  EXPECT_EQ(taken, 1);
  auto* collection = dynamic_cast<ZrCollection*>(listener.objects[0].get());
  ASSERT_NE(collection, nullptr) << "the object has the record's type";
  EXPECT_EQ(collection->getDsId(), ZrDsId(L"/zr/4/1_1"));
  EXPECT_EQ(collection->getName(), L"photos");
}

// Queued responses that never run free their payload: cancelPending on an
// owned group, and a null listener.
TEST_F(ResponseListenerTest, DroppedResponsesFreeTheirPayload) {
  struct Idle : ZrManualTaskHelper {
    bool isOwnerThread() override { return false; }
    void wakeOwner() override {}
  } owner;
  ZrManualTaskManager manual(&owner);  // nobody pumps it
  {
    ObjectListener listener(&manual, m_journal);
    listener.openGate();
    for (int i = 0; i < 3; ++i) {
      ZrDatastoreResponseListener::postIncrResponse(std::make_unique<TrackedCounter>(i), 0, &listener);
    }
    EXPECT_EQ(g_liveCounters.load(), 3);
    listener.cancelPending();
    EXPECT_EQ(g_liveCounters.load(), 0);
    EXPECT_FALSE(listener.getTaskGroup()->isStarted());
    // Posted to the stopped group: kept, not run, freed with the listener.
    ZrDatastoreResponseListener::postIncrResponse(std::make_unique<TrackedCounter>(9), 0, &listener);
    EXPECT_EQ(g_liveCounters.load(), 1);
  }
  EXPECT_EQ(g_liveCounters.load(), 0);
  ZrDatastoreResponseListener::postIncrCounterIfEqualResponse(std::make_unique<TrackedCounter>(1), 0, nullptr);
  EXPECT_EQ(g_liveCounters.load(), 0);
  EXPECT_TRUE(m_journal.snapshot().empty());
}

TEST_F(ResponseListenerTest, ShutdownRunsWhatIsQueuedThenStops) {
  ObjectListener listener(&m_pool, m_journal);
  listener.openGate();
  m_journal.done.setCount(100);
  for (int i = 0; i < 5; ++i) ZrDatastoreResponseListener::postGetBucketChidResponse(&listener, 1, i);
  listener.shutdown();
  EXPECT_EQ(m_journal.snapshot().size(), 5u);
  EXPECT_FALSE(listener.getTaskGroup()->isStarted());
  ZrDatastoreResponseListener::postIncrResponse(std::make_unique<TrackedCounter>(1), 0, &listener);
  EXPECT_EQ(listener.getTaskGroup()->pendingCount(), 1u);
  EXPECT_EQ(m_journal.snapshot().size(), 5u);
}

// A listener on a group it was given: released, it is never called, even
// for responses already waiting at its closed gate or queued behind it, and
// the group keeps running.
TEST_F(ResponseListenerTest, AReleasedListenerIsNeverCalledAndLeavesAGivenGroupRunning) {
  ZrTaskGroup shared(&m_pool, true);
  shared.start();
  auto listener = std::make_unique<ObjectListener>(&shared, m_journal);
  EXPECT_FALSE(listener->ownsTaskGroup());
  ZrDatastoreResponseListener::postIncrResponse(std::make_unique<TrackedCounter>(1), 0, listener.get());
  ZrDatastoreResponseListener::postGetResponse(collectionRecord(L"/zr/4/1_1"), 0, listener.get());
  ZrDatastoreResponseListener::postIncrResponse(std::make_unique<TrackedCounter>(2), 0, listener.get());
  while (listener->getGate().getWaiterCount() == 0) std::this_thread::yield();
  listener.reset();  // the gate was never opened

  shared.waitForAllTasks();  // the dropped counters are counted in TearDown
  EXPECT_TRUE(shared.isStarted());
  EXPECT_TRUE(m_journal.snapshot().empty());

  // The group still serves its other listeners.
  ObjectListener other(&shared, m_journal);
  other.openGate();
  m_journal.done.setCount(1);
  ZrDatastoreResponseListener::postGetBucketChidResponse(&other, 2, 2);
  ASSERT_TRUE(waitFor(m_journal.done));
  EXPECT_EQ(m_journal.snapshot().size(), 1u);
  shared.waitForAllTasks();
}

TEST(ZrDatastoreCounterTest, StartsAtTheLowWordWithFlags12AndNeedsItsValue) {
  zrRegisterDatastoreObjectTypes();
  ZrDatastoreCounter fresh;
  EXPECT_EQ(fresh.getValue(), 4294967295LL);
  EXPECT_EQ(fresh.getAccessFlags(), 12u);

  ZrDatastoreCounter counter;
  counter.setDsId(ZrDsId(L"/zr/4/ctr_1"));
  counter.setValue(-42);
  // Typed here: the record-type table does not list the counter yet.
  ZrRecord record;
  record.setObjectTypePath(L"ZrDatastoreCounter.ZrDatastoreObject", false);
  counter.save(record);
  uint32_t flags = 0;
  EXPECT_EQ(ZrRecordAccess::getInt32(record, "f", flags), ZrRecordAccess::kFound);
  EXPECT_EQ(flags, 12u);
  ZrDatastoreCounter loaded;
  loaded.load(record);
  EXPECT_EQ(loaded.getValue(), -42);
  EXPECT_EQ(loaded.getDsId(), ZrDsId(L"/zr/4/ctr_1"));

  ZrRecord withoutValue;
  withoutValue.setObjectTypePath(L"ZrDatastoreCounter", true);
  ZrRecordAccess::setPath(withoutValue, "p", ZrDsId(L"/zr/4/ctr_2"), 0);
  ZrRecordAccess::setString(withoutValue, "dn", L"", 0);
  ZrRecordAccess::setInt64(withoutValue, "ch", 1, 0);
  ZrRecordAccess::setBool(withoutValue, "d", false, 0);
  ZrDatastoreCounter bad;
  EXPECT_THROW(bad.load(withoutValue), ZrRecordException);
}

TEST(ZrVolumeStatusTest, NamesAreTheTextsReportsPrint) {
  const std::pair<int32_t, const wchar_t*> cases[] = {
      {0, L"OK"},
      {1, L"NOT_FOUND"},
      {2, L"ACCESS_DENIED"},
      {3, L"ERROR"},
      {4, L"QUERY_DISALLOWED"},
      {5, L"CONNECTION_FAILURE"},
      {6, L"WRITE_DISABLED"},
      {7, L"7"},
      {-1, L"-1"},
  };
  for (const auto& [status, name] : cases) EXPECT_EQ(ZrVolumeStatus::name(status), name) << status;
}

}  // namespace
}  // namespace zrresponselistener_test
