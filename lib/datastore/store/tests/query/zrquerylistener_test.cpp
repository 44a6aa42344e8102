// Query listeners: notifications reach the bound listener as ordered tasks,
// once each, one at a time and off the notifying thread; a synchronous
// execute returns after every callback; notifications for a closing or
// unbound query are dropped without leaks; the default callbacks build
// datastore objects from records and free what they are handed; a standing
// query set to gather hands the live records that arrived meanwhile over
// together.

#include "query/zrquerylistener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection/zrcollection.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "query/zrquery.h"
#include "query/zrquerytestsession.h"
#include "record/zrrecord.h"
#include "task/zrcountdown.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "zrdatastoreobjecttypes.h"

namespace zrquerylistener_test {
namespace {

constexpr const wchar_t* kBucket = L"/zr/1";

std::unique_ptr<ZrRecord> recordAt(const std::wstring& path) {
  ZrCollection object;
  object.setDsId(ZrDsId(path));
  auto record = std::make_unique<ZrRecord>();
  object.save(*record);
  return record;
}

std::wstring pathOf(int i) { return L"/zr/1/5_" + std::to_wstring(i); }

class QueryListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    zrtest::TrackedChanges::live() = 0;
    m_pool.setNumThreads(4);
    m_pool.start();
    m_query.setPath(ZrDsId(kBucket));
  }
  void TearDown() override {
    m_query.close();
    m_pool.stop();
    EXPECT_EQ(zrtest::TrackedChanges::live().load(), 0) << "changes were leaked";
  }

  ZrThreadTaskManager m_pool{L"QueryListenerTest"};
  zrtest::FakeSession m_session{&m_pool};
  ZrQuery m_query{&m_session};
};

ZR_THREADED_SUITE(QueryListenerTest);

// Notes what it is handed; its first update waits for release.
class HeldListener : public ZrQueryListener {
 public:
  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  explicit HeldListener(ZrQuerySession* session) : ZrQueryListener(session) {}
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges>, bool) override {
    if (entered.fetch_add(1) == 0) release.wait();
    note(L"update " + path(*record));
  }
  void handleRemove(std::unique_ptr<ZrRecord> record, bool) override { note(L"remove " + path(*record)); }
  void handleAclUpdate() override { note(L"acl"); }
  void recordBatchBegins() override { note(L"begin"); }
  void recordBatchEnds() override { note(L"end"); }
  std::vector<std::wstring> events() {
    ZrMutexLock lock(m_mutex);
    return m_events;
  }
  std::atomic<int> entered{0};
  ZrCountdown release{1};

 private:
  static std::wstring path(const ZrRecord& record) {
    bool ok = false;
    return ZrDatastoreObject::readDsIdIfPresent(record, ok).getPath();
  }
  void note(const std::wstring& text) {
    ZrMutexLock lock(m_mutex);
    m_events.push_back(text);
  }
  ZrMutex m_mutex;
  std::vector<std::wstring> m_events;
};

// The records of an execution reach the listener gathered into tasks of
// kExecutionBatchRecords; across those boundaries, around other
// notifications in the middle and with or without a closing notification,
// every callback comes once, in order, before execute returns.
TEST_F(QueryListenerTest, SynchronousExecuteReturnsAfterEveryCallbackInOrder) {
  constexpr int kRecords = 2 * static_cast<int>(ZrQuery::kExecutionBatchRecords) + 7;
  constexpr int kAclAt = static_cast<int>(ZrQuery::kExecutionBatchRecords) / 2;
  for (const bool closingNotifications : {true, false}) {
    SCOPED_TRACE(closingNotifications ? "ends with updatesComplete" : "ends by returning");
    // The session plays the volume: it reports from another thread while
    // the execution runs, then returns.
    m_session.hook = [&](const std::string& call, ZrQuery& query) {
      if (call != "execute") return;
      std::thread volume([&] {
        for (int i = 0; i < kRecords; ++i) {
          if (i == kAclAt) query.handleAclUpdate();
          if (i % 2 == 0) {
            query.handleUpdate(recordAt(pathOf(i)), std::make_unique<zrtest::TrackedChanges>(), i % 4 == 0);
          } else {
            query.handleRemove(recordAt(pathOf(i)), true);
          }
        }
        if (!closingNotifications) return;
        query.notifyFailTestSpec(recordAt(pathOf(kRecords)), std::make_unique<zrtest::TrackedChanges>());
        query.handleAccessRevoked(ZrPath(L"/zr/1/9_9", L'/'), 77, true);
        query.notifyReopening();
        query.updatesComplete();
      });
      volume.join();
    };
    zrtest::JournalListener listener(&m_session);
    m_query.execute(&listener, 3);

    std::vector<std::wstring> expected;
    for (int i = 0; i < kRecords; ++i) {
      if (i == kAclAt) expected.push_back(L"acl");
      if (i % 2 == 0) {
        expected.push_back(L"update " + pathOf(i) + L" +changes" + (i % 4 == 0 ? L" +flag" : L""));
      } else {
        expected.push_back(L"remove " + pathOf(i) + L" +flag");
      }
    }
    if (closingNotifications) {
      expected.push_back(L"failtest " + pathOf(kRecords) + L" +changes");
      expected.push_back(L"revoked /zr/1/9_9 77 +flag");
      expected.push_back(L"reopening");
      expected.push_back(L"complete");
    }
    EXPECT_EQ(listener.events(), expected);  // all delivered, once, in order, before execute returned
    EXPECT_FALSE(listener.overlapped());
    EXPECT_FALSE(listener.ranOnTestThread());
    EXPECT_EQ(m_query.getState(), ZrQuery::kClosed);
  }
}

// A callback may read its own query while execute is waiting for the
// queued callbacks to finish: the wait holds no lock the query's getters take.
TEST_F(QueryListenerTest, CallbacksMayReadTheirQueryWhileExecuteWaitsForThem) {
  class ReadingListener : public zrtest::JournalListener {
   public:
    using zrtest::JournalListener::handleUpdate;
    ReadingListener(ZrQuerySession* session, ZrQuery& query) : JournalListener(session), m_query(query) {}
    void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag) override {
      if (m_query.getPath().getPath() == kBucket) ++reads;
      JournalListener::handleUpdate(std::move(record), std::move(changes), flag);
    }
    std::atomic<int> reads{0};

   private:
    ZrQuery& m_query;
  };
  constexpr int kRecords = 200;
  m_session.hook = [&](const std::string& call, ZrQuery& query) {
    if (call != "execute") return;
    for (int i = 0; i < kRecords; ++i) query.handleUpdate(recordAt(pathOf(i)), nullptr, false);
  };
  ReadingListener listener(&m_session, m_query);
  m_query.execute(&listener, 3);
  EXPECT_EQ(listener.reads.load(), kRecords);
  EXPECT_EQ(listener.events().size(), static_cast<size_t>(kRecords));
}

TEST_F(QueryListenerTest, NotificationsForAClosingOrUnboundQueryAreDroppedAndFreed) {
  zrtest::JournalListener listener(&m_session);
  // Unbound: dropped.
  m_query.handleUpdate(recordAt(pathOf(1)), std::make_unique<zrtest::TrackedChanges>(), false);
  m_query.open(&listener, 3, false);
  m_query.handleUpdate(recordAt(pathOf(2)), std::make_unique<zrtest::TrackedChanges>(), false);
  // While the session closes the query (state closing), notifications are dropped.
  m_session.hook = [&](const std::string& call, ZrQuery& query) {
    if (call != "close") return;
    query.handleUpdate(recordAt(pathOf(3)), std::make_unique<zrtest::TrackedChanges>(), false);
    query.notifyFailTestSpec(recordAt(pathOf(3)), std::make_unique<zrtest::TrackedChanges>());
    query.notifyError();
  };
  m_query.close();
  EXPECT_EQ(listener.events(), std::vector<std::wstring>{L"update " + pathOf(2) + L" +changes"});
  EXPECT_EQ(zrtest::TrackedChanges::live().load(), 0);

  // Executing (stopping on close) behaves the same.
  m_query.setSession(&m_session, false);
  m_session.hook = [&](const std::string& call, ZrQuery& query) {
    if (call == "stop") query.handleRemove(recordAt(pathOf(4)), false);
    if (call == "executeAsync") query.handleRemove(recordAt(pathOf(5)), false);
  };
  m_query.executeAsync(&listener, 3, false);
  m_query.close();
  EXPECT_EQ(listener.events().back(), L"remove " + pathOf(5));
  EXPECT_EQ(listener.events().size(), 2u);
}

TEST_F(QueryListenerTest, DefaultCallbacksBuildObjectsAndFreeWhatTheyAreHanded) {
  // Overrides only the object form of handleUpdate.
  class ObjectListener : public ZrQueryListener {
   public:
    using ZrQueryListener::handleUpdate;
    explicit ObjectListener(ZrQuerySession* session) : ZrQueryListener(session) {}
    void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes,
                      bool) override {
      kinds.push_back(object ? object->getObjectType().getName() + L" " + object->getDsId().getPath() : L"null");
      hadChanges = hadChanges || changes != nullptr;
    }
    std::vector<std::wstring> kinds;
    bool hadChanges = false;
  };
  ObjectListener objects(&m_session);
  m_session.hook = [&](const std::string&, ZrQuery& query) {
    query.handleUpdate(recordAt(pathOf(1)), std::make_unique<zrtest::TrackedChanges>(), false);
    query.handleRemove(recordAt(pathOf(2)), false);
    query.notifyFailTestSpec(recordAt(pathOf(3)), std::make_unique<zrtest::TrackedChanges>());
  };
  m_query.execute(&objects, 3);
  EXPECT_EQ(objects.kinds, std::vector<std::wstring>{L"ZrCollection " + pathOf(1)});
  EXPECT_TRUE(objects.hadChanges);

  // A listener with no overrides takes everything and leaks nothing.
  m_query.setSession(&m_session, false);
  ZrQueryListener plain(&m_session);
  m_query.execute(&plain, 3);
  EXPECT_EQ(zrtest::TrackedChanges::live().load(), 0);
}

// A record a peer wrote reaches the listener as it was stored: one whose
// class needs fields it lacks does not load. The default callbacks drop it
// (logged) and go on; the callback thread is not ended.
TEST_F(QueryListenerTest, DefaultCallbacksDropRecordsThatDoNotLoad) {
  class ObjectListener : public ZrQueryListener {
   public:
    using ZrQueryListener::handleFailTestSpec;
    using ZrQueryListener::handleRemove;
    using ZrQueryListener::handleUpdate;
    explicit ObjectListener(ZrQuerySession* session) : ZrQueryListener(session) {}
    void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
      note(L"update ", object.get());
    }
    void handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool) override { note(L"remove ", object.get()); }
    void handleFailTestSpec(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>) override {
      note(L"fail ", object.get());
    }
    std::vector<std::wstring> taken;

   private:
    void note(const wchar_t* kind, const ZrDatastoreObject* object) {
      taken.push_back(kind + (object ? object->getDsId().getPath() : std::wstring(L"null")));
    }
  };
  // A counter's record without the counter's own fields.
  const auto damaged = [](int i) {
    std::unique_ptr<ZrRecord> record = recordAt(pathOf(i));
    record->setObjectType(ZrObjectManager::instance().getFactory(L"ZrDatastoreCounter").getObjectType(), false);
    return record;
  };
  zrtest::LogCapture log(zrGetLogger(L"datastore.query"), ZR_LOG_ERROR);
  ObjectListener objects(&m_session);
  m_session.hook = [&](const std::string&, ZrQuery& query) {
    query.handleUpdate(damaged(1), std::make_unique<zrtest::TrackedChanges>(), false);
    query.handleUpdate(recordAt(pathOf(2)), std::make_unique<zrtest::TrackedChanges>(), false);
    query.handleRemove(damaged(3), false);
    query.handleRemove(recordAt(pathOf(4)), false);
    query.notifyFailTestSpec(damaged(5), std::make_unique<zrtest::TrackedChanges>());
    query.notifyFailTestSpec(recordAt(pathOf(6)), std::make_unique<zrtest::TrackedChanges>());
  };
  m_query.execute(&objects, 3);
  EXPECT_EQ(objects.taken,
            (std::vector<std::wstring>{L"update " + pathOf(2), L"remove " + pathOf(4), L"fail " + pathOf(6)}));
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"does not load, dropped"), 3u);
  for (int i : {1, 3, 5}) EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"query record " + pathOf(i)));
}

TEST_F(QueryListenerTest, DestroyingOrShuttingDownABoundListenerClosesItsQuery) {
  {
    zrtest::JournalListener listener(&m_session);
    m_query.open(&listener, 3, false);
    EXPECT_TRUE(m_query.isOpen());
  }
  EXPECT_FALSE(m_query.isOpen());
  EXPECT_EQ(m_query.getListener(), nullptr);

  m_query.setSession(&m_session, false);
  zrtest::JournalListener listener(&m_session);
  m_query.open(&listener, 3, false);
  m_query.updatesComplete();
  listener.shutdown();
  EXPECT_FALSE(m_query.isOpen());
  EXPECT_EQ(listener.events(), std::vector<std::wstring>{L"complete"});
  EXPECT_EQ(m_session.calls, (std::vector<std::string>{"open", "close", "open", "close"}));
}

// Live notifications while the listener is held in its first callback: a
// gathering query hands the records that arrived meanwhile over in tasks of
// at most kExecutionBatchRecords, each bracketed, with every other
// notification in its place between them; without gathering each record
// comes alone. Either way every callback comes once, in order.
TEST_F(QueryListenerTest, AGatheringQueryHandsLiveRecordsThatArrivedMeanwhileOverTogether) {
  constexpr int kMany = static_cast<int>(ZrQuery::kExecutionBatchRecords) + 3;
  for (const bool gather : {true, false}) {
    SCOPED_TRACE(gather ? "gathering" : "one by one");
    m_query.setSession(&m_session, false);
    m_query.setGatherLiveNotifications(gather);
    HeldListener listener(&m_session);
    m_query.open(&listener, 3, false);
    m_query.handleUpdate(recordAt(pathOf(0)), nullptr, false);
    ASSERT_TRUE(zrtest::waitUntil([&] { return listener.entered.load() == 1; }, zrtest::kWaitUntilBound));
    m_query.handleUpdate(recordAt(pathOf(1)), std::make_unique<zrtest::TrackedChanges>(), false);
    m_query.handleRemove(recordAt(pathOf(2)), false);
    m_query.handleAclUpdate();
    for (int i = 3; i < 3 + kMany; ++i) m_query.handleUpdate(recordAt(pathOf(i)), nullptr, false);
    listener.release.decrement();
    const size_t records = 3 + kMany;
    const size_t expectedEvents = gather ? records + 1 + 2 * 4 : records + 1;
    ASSERT_TRUE(zrtest::waitUntil([&] { return listener.events().size() >= expectedEvents; }, zrtest::kWaitUntilBound));
    m_query.close();

    std::vector<std::wstring> expected;
    auto begin = [&] {
      if (gather) expected.push_back(L"begin");
    };
    auto end = [&] {
      if (gather) expected.push_back(L"end");
    };
    begin();
    expected.push_back(L"update " + pathOf(0));
    end();
    begin();
    expected.push_back(L"update " + pathOf(1));
    expected.push_back(L"remove " + pathOf(2));
    end();
    expected.push_back(L"acl");
    begin();
    for (int i = 3; i < 3 + kMany; ++i) {
      if (i == 3 + static_cast<int>(ZrQuery::kExecutionBatchRecords)) {
        end();
        begin();
      }
      expected.push_back(L"update " + pathOf(i));
    }
    end();
    EXPECT_EQ(listener.events(), expected);
  }
  EXPECT_EQ(zrtest::TrackedChanges::live().load(), 0);
}

// A gathered batch whose task is deleted before it runs (its listener's
// queue cancelled) takes nothing more: a record that arrives after it goes
// into a task of its own, which runs once the group starts again.
TEST_F(QueryListenerTest, ALiveBatchDeletedBeforeItRanTakesNoMoreRecords) {
  m_query.setGatherLiveNotifications(true);
  HeldListener listener(&m_session);
  m_query.open(&listener, 3, false);
  m_query.handleUpdate(recordAt(pathOf(0)), nullptr, false);
  ASSERT_TRUE(zrtest::waitUntil([&] { return listener.entered.load() == 1; }, zrtest::kWaitUntilBound));
  m_query.handleUpdate(recordAt(pathOf(1)), nullptr, false);
  listener.cancelPending();
  m_query.handleUpdate(recordAt(pathOf(2)), nullptr, false);
  listener.release.decrement();
  listener.getTaskGroup()->start();
  ASSERT_TRUE(zrtest::waitUntil([&] { return listener.events().size() >= 6u; }, zrtest::kWaitUntilBound));
  m_query.close();
  EXPECT_EQ(listener.events(), (std::vector<std::wstring>{L"begin", L"update " + pathOf(0), L"end", L"begin",
                                                          L"update " + pathOf(2), L"end"}));
}

}  // namespace
}  // namespace zrquerylistener_test
