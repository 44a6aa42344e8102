// Queries: the record form and copies, the definition refused while not
// closed, the run states through a session (a refused open returns to
// closed; a close waits for a notification under way), and the record test
// with life state, change id, path, types, operators, membership
// specs and paging.

#include "query/zrquery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "query/zrcompop.h"
#include "query/zrmembershipspec.h"
#include "query/zrquerylistener.h"
#include "query/zrquerytestsession.h"
#include "query/zrquerytestutil.h"
#include "query/zrrecursivemembershipquerytester.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "response/zrvolumestatus.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrthreadedsuite.h"

namespace zrquery_test {
namespace {

// Drives a query through its definition, its record form, its run states and its record test
// without a real volume. FakeSession takes the volume's place: it journals the calls it gets, runs
// a hook with the query during each one, and can be told to refuse or throw. JournalListener notes
// what reaches the listener. A run needs a session set on a closed query, and close() drops that
// session again, so tests that run a query repeatedly set it anew. The record tests call
// testRecord directly on records built by makeRecord and memberRecord.
constexpr const wchar_t* kBucket = L"/zr/1";
constexpr const wchar_t* kInside = L"/zr/1/5_6";
constexpr const wchar_t* kOutside = L"/zr/2/5_6";
constexpr const wchar_t* kFolder = L"/zr/1/1_2";

const ZrObjectType& typeOf(const wchar_t* name) { return ZrObjectManager::instance().getFactory(name).getObjectType(); }

// A record of the type with path "p", change id "ch", deleted flag "d" and
// a "size" field; each is left out when not given.
ZrRecord makeRecord(const wchar_t* type, const wchar_t* path, std::optional<int64_t> changeId = std::nullopt,
                    std::optional<bool> deleted = std::nullopt, std::optional<int64_t> size = std::nullopt) {
  ZrRecord record;
  record.setObjectType(typeOf(type), false);
  // A null path or an empty optional leaves the field out, which the query treats differently from
  // a zero or false value; one case below relies on a missing change id being accepted.
  if (path != nullptr) ZrDatastoreObject::writeDsId(record, ZrDsId(path));
  if (changeId) ZrRecordAccess::setInt64(record, "ch", *changeId, ZrRecordAccess::kKeepFlags);
  if (deleted) ZrRecordAccess::setBool(record, "d", *deleted, ZrRecordAccess::kKeepFlags);
  if (size) ZrRecordAccess::setInt64(record, "size", *size, ZrRecordAccess::kKeepFlags);
  return record;
}

// A datastore object that is a member of kFolder (removed or not).
ZrRecord memberRecord(const wchar_t* path, bool member) {
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(path));
  // With member false the object gets no membership entry at all, not one marked as removed.
  if (member) object.addMembership(L"filefolder", ZrDsId(kFolder), 0, true);
  ZrRecord record;
  object.save(record);
  return zrtest::packed(record);
}

std::unique_ptr<ZrQuery> loadQuery(const ZrRecord& record) {
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(record);
  auto* query = dynamic_cast<ZrQuery*>(object.get());
  // Null for an object of another class, which the first pointer then deletes. A missing field
  // shows up earlier, as an exception from the creation.
  if (query == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<ZrQuery>(query);
}

// Turns each test specification into one line of text, so that whole definitions can be compared
// at once and a mismatch prints readably.
std::vector<std::wstring> describeTests(const ZrQuery& query) {
  std::vector<std::wstring> out;
  ZrQuery::TestSpecIterator it(query);
  const ZrQuery::TestSpec* spec = nullptr;
  while (it.next(spec)) {
    std::wstring text = spec->getType().getTypePath();
    text += L" op=" + std::wstring(spec->getTestOp() ? spec->getTestOp()->getObjectType().getName() : L"none");
    text += L" member=" + (spec->getMemberSpec() ? spec->getMemberSpec()->getVecId().getPath() : std::wstring(L"none"));
    text += L" order=" + std::wstring(spec->getOrderByField().begin(), spec->getOrderByField().end());
    text += spec->isOrderAscend() ? L" asc" : L" desc";
    // The window reads as matches skipped, then matches delivered at most: "2+4" starts at the
    // third match and gives up to four, and "0+-1" has no limit.
    text += L" window=" + std::to_wstring(spec->getResFirst()) + L"+" + std::to_wstring(spec->getResMax());
    out.push_back(text);
  }
  return out;
}

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    // The pool runs before the test body starts and stops after its local sessions and queries are
    // gone.
    m_pool.setNumThreads(3);
    m_pool.start();
  }
  void TearDown() override { m_pool.stop(); }

  // A query with two tests: contacts with size > 10 (no paging), and
  // members of kFolder of any datastore type, descending by "dn", from the
  // 3rd match, at most 4.
  static void define(ZrQuery& query) {
    // The query has to be closed here, because the path, the change id and the tests cannot be set
    // in any other state.
    query.setPath(ZrDsId(kBucket));
    query.setChidMin(42, true);
    // No window or order is given, so the defaults apply: ascending, nothing skipped, no limit.
    query.addTest(typeOf(L"ZrContact"), std::make_unique<ZrGreaterThanOp>("size", ZrValue(int64_t(10)), false));
    // The maximum comes before the offset in the last two arguments: at most 4, after skipping 2.
    query.addTestSpec(typeOf(L"ZrDatastoreObject"), nullptr,
                      std::make_unique<ZrChildSpec>(ZrDsId(kFolder), L"filefolder", false), "dn", false, 4, 2);
    query.setName(L"photos");
    query.setHints(L"qhints_reco_chid");
    query.setMaxRes(9);
    query.setId(17);
  }

  ZrThreadTaskManager m_pool{L"QueryTest"};
};

ZR_THREADED_SUITE(QueryTest);

TEST_F(QueryTest, RecordFormRoundTripsEveryFieldAndTheCopyIsClosedWithoutSession) {
  zrtest::FakeSession session(&m_pool);
  ZrQuery query(&session);
  define(query);
  ZrRecord record;
  query.save(record);
  EXPECT_EQ(record.getObjectType().getName(), L"ZrQuery");

  // A type path runs from the class to its base, so the first entry names both ZrContact and
  // ZrDatastoreObject.
  const std::vector<std::wstring> expected = {
      L"ZrContact.ZrDatastoreObject op=ZrGreaterThanOp member=none order= asc window=0+-1",
      L"ZrDatastoreObject op=none member=/zr/1/1_2 order=dn desc window=2+4",
  };
  std::unique_ptr<ZrQuery> loaded = loadQuery(zrtest::packed(record));
  ASSERT_NE(loaded, nullptr);
  const ZrQuery copy(query);
  for (const ZrQuery* q : {static_cast<const ZrQuery*>(loaded.get()), &copy}) {
    EXPECT_EQ(q->getPath().getPath(), kBucket);
    EXPECT_EQ(q->getChidMin(), 42);
    EXPECT_TRUE(q->getIgnoreChidMin());
    EXPECT_EQ(q->getNotifyMask(), ZrQuery::kDefaultNotifyMask);
    EXPECT_EQ(q->getName(), L"photos");
    EXPECT_EQ(q->getHints(), L"qhints_reco_chid");
    EXPECT_EQ(q->getMaxRes(), 9u);
    EXPECT_EQ(q->getId(), 17u);
    EXPECT_EQ(describeTests(*q), expected);
    // The original has a session, yet neither the loaded query nor the copy takes it over.
    EXPECT_EQ(q->getSession(), nullptr);
    EXPECT_EQ(q->getState(), ZrQuery::kClosed);
  }
  // The copied operator is a deep copy that still tests.
  EXPECT_TRUE(copy.getTestSpecCount() == 2);
  ZrQuery::TestSpecIterator it(copy);
  const ZrQuery::TestSpec* first = nullptr;
  ASSERT_TRUE(it.next(first));
  EXPECT_NE(first->getTestOp(), nullptr);
  // The bound is 10 and the comparison is strict, so size 11 passes and size 10 does not.
  EXPECT_TRUE(first->getTestOp()->test(makeRecord(L"ZrContact", kInside, 1, false, 11)));
  EXPECT_FALSE(first->getTestOp()->test(makeRecord(L"ZrContact", kInside, 1, false, 10)));
}

TEST_F(QueryTest, DefaultsStayOutOfTheRecordAndMissingRequiredFieldsAreRefused) {
  ZrQuery query;
  query.setPath(ZrDsId(kBucket));
  query.addTest(typeOf(L"ZrContact"), nullptr);
  ZrRecord record;
  query.save(record);
  for (const char* optional : {"name", "hints", "max_res"}) {
    EXPECT_FALSE(record.lookupField(optional).isValid()) << optional;
  }

  // Each required field of the query, missing: refused with the exchange
  // message; each optional one loads its default.
  int refused = 0;
  for (const char* required : {"notify_mask", "chid_min", "ignore_chid_min", "test_specs", "path", "id"}) {
    try {
      loadQuery(zrtest::withoutField(record, required));
      // Reached only when the load went through without an exception.
      ADD_FAILURE() << required << " was not required";
    } catch (const ZrRecordException& e) {
      EXPECT_EQ(e.message(),
                L"exchange of " + std::wstring(required, required + strlen(required)) + L" failed with status 2");
      ++refused;
    }
  }
  EXPECT_EQ(refused, 6);

  // A test spec record: "type", "testop", "resmax", "resfirst" required;
  // "member_spec" and "order_ascend" optional (ascending when missing).
  ZrQuery::TestSpec spec(typeOf(L"ZrContact"), std::make_unique<ZrEqualOp>("dn", ZrValue(L"a"), false), 5, 1);
  EXPECT_FALSE(spec.isOrderAscend());
  ZrRecord specRecord;
  spec.save(specRecord);
  refused = 0;
  for (const char* required : {"type", "testop", "resmax", "resfirst"}) {
    ZrQuery::TestSpec loaded;
    // A new object for each field, so that a load which stopped halfway cannot affect the next
    // one.
    EXPECT_THROW(loaded.load(zrtest::withoutField(specRecord, required)), ZrRecordException) << required;
    ++refused;
  }
  EXPECT_EQ(refused, 4);
  ZrQuery::TestSpec loaded;
  loaded.load(zrtest::withoutField(specRecord, "order_ascend"));
  // The saved specification was descending, so leaving the field out changes the order instead of
  // keeping it.
  EXPECT_TRUE(loaded.isOrderAscend());
  EXPECT_EQ(loaded.getMemberSpec(), nullptr);
  EXPECT_EQ(loaded.getResMax(), 5);
  EXPECT_EQ(loaded.getResFirst(), 1);
  EXPECT_EQ(loaded.getType().getTypePath(), L"ZrContact.ZrDatastoreObject");
}

TEST_F(QueryTest, DefinitionIsRefusedWhileNotClosedAndNothingChanges) {
  zrtest::FakeSession session(&m_pool);
  zrtest::FakeSession other(&m_pool);
  ZrQuery query(&session);
  query.setPath(ZrDsId(kBucket));
  // The listener is created with new and the last argument hands it over to the query; other tests
  // pass false for listeners on the stack.
  query.open(new zrtest::JournalListener(&session), ZrQuery::kDefaultNotifyMask, true);
  ASSERT_EQ(query.getState(), ZrQuery::kOpen);
  // Each call is wrapped in a function so that one loop can check that it throws with its own
  // message.
  const struct {
    std::function<void()> call;
    const wchar_t* message;
  } cases[] = {
      {[&] { query.setPath(ZrDsId(kFolder)); }, L"Cannot change path while query is not closed."},
      {[&] { query.setChidMin(5, true); }, L"Cannot change change id while query is not closed."},
      {[&] { query.addTest(typeOf(L"ZrContact"), nullptr); }, L"Cannot change tests while query is not closed."},
      {[&] { query.setSession(&other, true); }, L"Cannot change session while query is not closed."},
      {[&] { query.open(nullptr, 1, false); }, L"Cannot execute query when is not closed."},
      {[&] { query.execute(nullptr, 1); }, L"Cannot execute query when is not closed."},
      {[&] { query.executeAsync(nullptr, 1, false); }, L"Cannot execute query when is not closed."},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "accepted: " << std::string(c.message, c.message + wcslen(c.message));
    } catch (const ZrQueryException& e) {
      EXPECT_EQ(e.message(), c.message);
      // The query's exception class reports the name of its base, so code that looks at typeName()
      // cannot tell the two apart.
      EXPECT_EQ(e.typeName(), L"ZrDatastoreException");
    }
  }
  // The refused calls must leave no trace: the path is the old one, the change id is still 0 and
  // there is no test.
  EXPECT_EQ(query.getPath().getPath(), kBucket);
  EXPECT_EQ(query.getChidMin(), 0);
  EXPECT_EQ(query.getTestSpecCount(), 0u);
  EXPECT_EQ(query.getSession(), &session);
  EXPECT_EQ(query.getState(), ZrQuery::kOpen);
  // None of the refused runs reached the session.
  EXPECT_EQ(session.calls, std::vector<std::string>{"open"});
  query.close();
  EXPECT_EQ(session.calls, (std::vector<std::string>{"open", "close"}));
  EXPECT_EQ(query.getSession(), nullptr);  // a closed query needs setSession again
}

TEST_F(QueryTest, RunsMoveThroughTheStatesAndEndClosed) {
  std::atomic<int> destroyed{0};
  // Created with new because the query takes ownership below; the counter tells when it has been
  // deleted.
  auto* session = new zrtest::FakeSession(&m_pool, &destroyed);
  std::vector<ZrQuery::State> seen;
  // Notes the state the query shows while the session is being called, which cannot be seen from
  // outside once the call has returned.
  session->hook = [&](const std::string&, ZrQuery& q) { seen.push_back(q.getState()); };
  ZrQuery query;
  query.setSession(session, true);
  zrtest::JournalListener listener(session);

  // Open: opening during the session call, then open with the mask stored.
  query.open(&listener, 0x107, false);
  EXPECT_EQ(query.getState(), ZrQuery::kOpen);
  EXPECT_TRUE(query.isOpen());
  EXPECT_EQ(query.getNotifyMask(), 0x107u);
  EXPECT_EQ(listener.getQuery(), &query);
  query.close();
  // Two session calls, so two states: the query is already opening when the session is asked to
  // open, and already closing when it is asked to close.
  EXPECT_EQ(seen, (std::vector<ZrQuery::State>{ZrQuery::kOpening, ZrQuery::kClosing}));
  EXPECT_EQ(listener.getQuery(), nullptr);
  // Closing also clears the mask, so it has to be given again with the next run.
  EXPECT_EQ(query.getNotifyMask(), 0u);
  EXPECT_EQ(destroyed.load(), 1);  // owned session deleted on close
  query.close();                   // closed: returns at once

  // executeAsync stays executing; close stops it.
  zrtest::FakeSession second(&m_pool);
  seen.clear();
  second.hook = [&](const std::string&, ZrQuery& q) { seen.push_back(q.getState()); };
  // The close above dropped the first session, so a new one is set, this time without ownership
  // because it lives on the stack.
  query.setSession(&second, false);
  query.executeAsync(&listener, 3, false);
  EXPECT_EQ(query.getState(), ZrQuery::kExecuting);
  query.close();
  // Closing an executing query calls the session's stop, where an open query gets its close.
  EXPECT_EQ(second.calls, (std::vector<std::string>{"executeAsync", "stop"}));
  EXPECT_EQ(seen, (std::vector<ZrQuery::State>{ZrQuery::kExecuting, ZrQuery::kStopping}));
  EXPECT_EQ(query.getState(), ZrQuery::kClosed);

  // execute: closed again when it returns; the session is kept.
  query.setSession(&second, false);
  query.execute(&listener, 7);
  EXPECT_EQ(query.getState(), ZrQuery::kClosed);
  // Unlike close(), a finished execute() leaves the session in place for another run.
  EXPECT_EQ(query.getSession(), &second);
  EXPECT_EQ(listener.getQuery(), nullptr);
  EXPECT_TRUE(listener.events().empty());
}

// A close from another thread that overtakes a call into the query's own
// session (a channel closed while its query runs) leaves the session to
// that call: it is deleted when the call returns, never under it.
TEST_F(QueryTest, AnOwnedSessionOutlivesACallIntoItThatACloseOvertakes) {
  std::atomic<int> destroyed{0};
  auto* session = new zrtest::FakeSession(&m_pool, &destroyed);
  ZrQuery query;
  query.setSession(session, true);
  zrtest::JournalListener listener(session);
  // Starts at a value the counter cannot have, so the test fails if the hook does not run.
  int destroyedDuringCall = -1;
  ZrQuery::State stateAfterClose = ZrQuery::kExecuting;
  session->hook = [&](const std::string& call, ZrQuery& q) {
    // The close below makes a session call of its own, which runs this hook again. Without this
    // line each close would start another one.
    if (call != "executeAsync") return;
    std::thread closer([&] { q.close(); });
    // Joining inside the hook makes the close finish while the session call is still running,
    // which is the overlap to be tested.
    closer.join();
    destroyedDuringCall = destroyed.load();
    stateAfterClose = q.getState();
  };
  query.executeAsync(&listener, 3, false);
  EXPECT_EQ(stateAfterClose, ZrQuery::kClosed);
  // Nothing was deleted while the call was running, and the counter reaches 1 only after it has
  // returned. Deleting earlier would destroy the session, hook included, underneath its own call.
  EXPECT_EQ(destroyedDuringCall, 0);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(query.getSession(), nullptr);
}

// The same twice over: while the first call still runs, the query gets a
// new owned session, a call into it, and a close overtaking that one too.
// Both sessions outlive their calls and both are deleted once the last
// call returns.
TEST_F(QueryTest, EveryOwnedSessionLeftToCallsUnderWayIsDeletedWhenTheLastReturns) {
  std::atomic<int> destroyed{0};
  auto* first = new zrtest::FakeSession(&m_pool, &destroyed);
  auto* second = new zrtest::FakeSession(&m_pool, &destroyed);
  ZrQuery query;
  query.setSession(first, true);
  zrtest::JournalListener listener(first);
  // Joins before it returns, so the query is closed by the time the hook goes on.
  const auto closeFromAnotherThread = [](ZrQuery& q) {
    std::thread closer([&] { q.close(); });
    closer.join();
  };
  int destroyedInSecondCall = -1;
  int destroyedAfterSecondCall = -1;
  second->hook = [&](const std::string& call, ZrQuery& q) {
    if (call != "executeAsync") return;
    closeFromAnotherThread(q);
    destroyedInSecondCall = destroyed.load();
  };
  // The calls nest: the first session's executeAsync closes the query, sets the second session and
  // starts a run on it, and that run is closed from within as well. Both sessions are then without
  // a query but still have a call on the stack.
  first->hook = [&](const std::string& call, ZrQuery& q) {
    if (call != "executeAsync") return;
    closeFromAnotherThread(q);
    // Allowed only because the close has finished; a query that is not closed refuses a new
    // session.
    q.setSession(second, true);
    q.executeAsync(&listener, 3, false);
    destroyedAfterSecondCall = destroyed.load();
  };
  query.executeAsync(&listener, 3, false);
  EXPECT_EQ(destroyedInSecondCall, 0);
  EXPECT_EQ(destroyedAfterSecondCall, 0);  // the first call still runs
  // Both go together when the outermost call returns. The second is not deleted at the end of its
  // own call, because the first is still under way.
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(query.getState(), ZrQuery::kClosed);
}

TEST_F(QueryTest, CloseWaitsForANotificationUnderWayAndWakesThoseWaitingForTheEnd) {
  zrtest::FakeSession session(&m_pool);
  // Starts with a state other than the expected one, so a hook that was not reached shows up.
  // Atomic because the closing thread writes it.
  std::atomic<ZrQuery::State> stateAtClose{ZrQuery::kClosed};
  session.hook = [&](const std::string& call, ZrQuery& q) {
    if (call == "close") stateAtClose = q.getState();
  };
  ZrQuery query(&session);
  query.setPath(ZrDsId(kBucket));
  zrtest::JournalListener listener(&session);
  query.open(&listener, 3, false);
  // The new state comes first and the expected one second: this moves the query from open to
  // notifying, and succeeds only from open.
  ASSERT_TRUE(query.compareAndSetState(ZrQuery::kNotifying, ZrQuery::kOpen));  // a volume notifies

  std::atomic<ZrQuery::State> stateAfterWait{ZrQuery::kOpen};
  std::thread waiter([&] {
    query.waitUntilClosed();
    stateAfterWait = query.getState();
  });
  std::thread closer([&] { query.close(); });
  // Holds whether or not the closing thread has got as far as its wait, so the check does not
  // depend on timing.
  EXPECT_EQ(query.getState(), ZrQuery::kNotifying);  // the close does not step in
  // Ends the notification and lets the close proceed. Without it neither thread would finish and
  // the joins would hang.
  ASSERT_TRUE(query.compareAndSetState(ZrQuery::kOpen, ZrQuery::kNotifying));
  closer.join();
  waiter.join();
  // The session sees the closing state, so its close was not called while the notification was
  // still running.
  EXPECT_EQ(stateAtClose.load(), ZrQuery::kClosing);
  EXPECT_EQ(stateAfterWait.load(), ZrQuery::kClosed);
  EXPECT_EQ(session.calls, (std::vector<std::string>{"open", "close"}));
  query.waitUntilClosed();  // closed: returns at once
}

TEST_F(QueryTest, RefusedOpenIsReportedToTheListenerAndTheQueryReturnsToClosed) {
  zrtest::FakeSession session(&m_pool);
  session.openStatus = ZrVolumeStatus::QUERY_DISALLOWED;
  ZrQuery query(&session);
  query.setPath(ZrDsId(kBucket));
  zrtest::JournalListener listener(&session);
  query.open(&listener, 3, false);
  // A refusal is not an exception: open() returns normally, and only the state and the listener's
  // event tell the caller.
  EXPECT_EQ(query.getState(), ZrQuery::kClosed);
  EXPECT_EQ(listener.getQuery(), nullptr);
  EXPECT_EQ(listener.events(), std::vector<std::wstring>{L"error"});
  // It can be opened again once the session accepts.
  session.openStatus = 0;
  // No new session is set first: a refused open keeps the one it had, unlike a close.
  query.open(&listener, 3, false);
  EXPECT_EQ(query.getState(), ZrQuery::kOpen);
  query.close();
}

TEST_F(QueryTest, SessionFailuresReachTheListenerAndExceptionsLeaveTheQueryClosed) {
  zrtest::FakeSession session(&m_pool);
  ZrQuery query(&session);
  zrtest::JournalListener listener(&session);

  session.executeStatus = ZrVolumeStatus::QUERY_DISALLOWED;
  query.execute(&listener, 3);
  EXPECT_EQ(listener.events(), std::vector<std::wstring>{L"error"});
  EXPECT_EQ(query.getState(), ZrQuery::kClosed);

  // The session refuses this run too, but the query stays in the executing state until it is
  // closed.
  query.executeAsync(&listener, 3, false);  // stays executing, error queued
  EXPECT_EQ(query.getState(), ZrQuery::kExecuting);
  query.close();
  // Read after the close, when the queued second error has been delivered.
  EXPECT_EQ(listener.events(), (std::vector<std::wstring>{L"error", L"error"}));

  int thrown = 0;
  for (const char* call : {"open", "execute", "executeAsync"}) {
    // Set again in each round because the close before the loop dropped the session.
    query.setSession(&session, false);
    session.throwOn = call;
    try {
      if (std::string(call) == "open") query.open(&listener, 3, false);
      if (std::string(call) == "execute") query.execute(&listener, 3);
      if (std::string(call) == "executeAsync") query.executeAsync(&listener, 3, false);
    } catch (const ZrDatastoreException& e) {
      // The session's own exception reaches the caller unchanged, while the checks below show that
      // the query has closed itself and let go of the listener.
      EXPECT_EQ(e.message(), L"volume gone");
      ++thrown;
    }
    EXPECT_EQ(query.getState(), ZrQuery::kClosed) << call;
    EXPECT_EQ(listener.getQuery(), nullptr) << call;
  }
  // Guards the loop: a call that did not throw would skip the catch block and its check.
  EXPECT_EQ(thrown, 3);

  // close swallows the session's failure and still ends closed.
  session.throwOn = "close";
  // Clears the refusal set near the start of the test, so that only the close fails from here on.
  session.executeStatus = 0;
  query.open(&listener, 3, false);
  query.close();
  EXPECT_EQ(query.getState(), ZrQuery::kClosed);

  uint32_t count = 0;
  query.setSession(&session, false);
  EXPECT_EQ(query.getQueryResultCount(&count), 0);
  EXPECT_EQ(count, 7u);
  session.countStatus = ZrVolumeStatus::QUERY_DISALLOWED;
  // The status comes back as the return value here, where the runs report it to the listener.
  EXPECT_EQ(query.getQueryResultCount(&count), ZrVolumeStatus::QUERY_DISALLOWED);
}

// The volume reads the query back while it counts (its path, a copy of its
// definition) and while it opens, executes and closes it: no session call
// may run with the query's own lock held.
TEST_F(QueryTest, TheSessionMayReadTheQueryBackDuringEveryCall) {
  zrtest::FakeSession session(&m_pool);
  ZrQuery query(&session);
  query.setPath(ZrDsId(kBucket));
  query.setName(L"counted");
  query.addTest(typeOf(L"ZrContact"), nullptr, 5, 1);
  std::vector<std::string> readBack;
  session.hook = [&](const std::string& call, ZrQuery& q) {
    const ZrQuery copy(q);
    // A call is noted only if the path, name and test read back correctly during it, so the list
    // at the end proves both the order of the calls and what they could see.
    if (q.getPath().getPath() == kBucket && copy.getName() == L"counted" && copy.getTestSpecCount() == 1u) {
      readBack.push_back(call);
    }
  };
  uint32_t count = 0;
  EXPECT_EQ(query.getQueryResultCount(&count), 0);
  EXPECT_EQ(count, 7u);
  // A run also works without a listener.
  query.execute(nullptr, 3);
  query.setSession(&session, false);
  query.open(nullptr, 3, false);
  query.close();
  EXPECT_EQ(readBack, (std::vector<std::string>{"count", "execute", "open", "close"}));
}

TEST_F(QueryTest, LifeStateChangeIdAndPathDecideBeforeTheTests) {
  ZrQuery query;
  query.setPath(ZrDsId(kBucket));
  query.setChidMin(100, false);
  // The rows show which mask bits count. A deleted record passes on 0x2 for a notification and on
  // 0x4 for an execution. A record that is not deleted passes with the default mask 3, with 0x80
  // or with 0x100, but not with 0x6.
  const struct {
    const char* label;
    ZrQuery::NotifyMask mask;
    // True when the record is tested for a notification, false for an execution. The word "live"
    // in the labels means something else, namely a record that is not deleted.
    bool live;
    ZrRecord record;
    bool match;
  } cases[] = {
      {"live, default mask", 3, false, makeRecord(L"ZrContact", kInside, 100), true},
      {"live, mask 0x80", 0x80, false, makeRecord(L"ZrContact", kInside, 100), true},
      {"live, mask 0x100", 0x100, true, makeRecord(L"ZrContact", kInside, 100), true},
      {"live, mask 0x6 only", 0x6, true, makeRecord(L"ZrContact", kInside, 100, false), false},
      {"deleted, notification, 0x2", 2, true, makeRecord(L"ZrContact", kInside, 100, true), true},
      {"deleted, execution, default mask", 3, false, makeRecord(L"ZrContact", kInside, 100, true), false},
      {"deleted, execution, 0x4", 4, false, makeRecord(L"ZrContact", kInside, 100, true), true},
      {"deleted, notification, 0x4 only", 4, true, makeRecord(L"ZrContact", kInside, 100, true), false},
      {"change id below", 3, false, makeRecord(L"ZrContact", kInside, 99), false},
      {"no change id", 3, false, makeRecord(L"ZrContact", kInside), true},
      {"outside the path", 3, false, makeRecord(L"ZrContact", kOutside, 100), false},
      {"the path itself", 3, false, makeRecord(L"ZrContact", kBucket, 100), true},
      {"datastore object without path", 3, false, makeRecord(L"ZrContact", nullptr, 100), false},
      {"not a datastore object", 3, false, makeRecord(L"ZrEmail", kOutside, 100), true},
  };
  for (const auto& c : cases) {
    // A new session in each round, because the close at the end of the loop body drops it.
    zrtest::FakeSession session(&m_pool);
    query.setSession(&session, false);
    query.executeAsync(nullptr, c.mask, false);  // sets the mask
    // The second argument is null, so no paging is counted. The minimum change id is inclusive:
    // 100 passes, 99 fails, and a record without one is let through.
    EXPECT_EQ(query.testRecord(c.record, nullptr, c.live, nullptr), c.match) << c.label;
    query.close();
  }
  query.setChidMin(100, true);
  zrtest::FakeSession session(&m_pool);
  query.setSession(&session, false);
  query.executeAsync(nullptr, 3, false);
  // With the ignore flag set, change id 1 passes although the minimum is still 100.
  EXPECT_TRUE(query.testRecord(makeRecord(L"ZrContact", kInside, 1), nullptr, false, nullptr));
  query.close();
}

TEST_F(QueryTest, TestsMatchByTypeOperatorAndMembership) {
  // Answers by the object's path alone and remembers which vector it was asked about, so the test
  // can tell its answer from one the query works out itself.
  class Tester : public ZrRecursiveMembershipQueryTester {
   public:
    bool test(const ZrRecord& record, const ZrDsId& vectorId) override {
      asked = vectorId.getPath();
      bool ok = false;
      return ZrDatastoreObject::readDsIdIfPresent(record, ok).getPath() == kInside;
    }
    std::wstring asked;
  } tester;

  ZrQuery byType;
  byType.setPath(ZrDsId(kBucket));
  // The last argument is the answer for a record without the field, which the sizeless record
  // further down depends on.
  byType.addTest(typeOf(L"ZrCollection"), std::make_unique<ZrLessThanOp>("size", ZrValue(int64_t(5)), true));
  EXPECT_TRUE(byType.testRecord(makeRecord(L"ZrCollection", kInside, 1, false, 4), nullptr, false, nullptr));
  // A contact group counts as a collection because a test also matches types derived from its own;
  // a contact does not.
  EXPECT_TRUE(byType.testRecord(makeRecord(L"ZrContactGroup", kInside, 1, false, 4), nullptr, false, nullptr));
  // Size 5 is not below the bound of 5, while size 4 above is.
  EXPECT_FALSE(byType.testRecord(makeRecord(L"ZrCollection", kInside, 1, false, 5), nullptr, false, nullptr));
  EXPECT_FALSE(byType.testRecord(makeRecord(L"ZrContact", kInside, 1, false, 4), nullptr, false, nullptr));
  EXPECT_TRUE(byType.testRecord(makeRecord(L"ZrCollection", kInside), nullptr, false, nullptr));  // default

  ZrQuery byChild;
  byChild.setPath(ZrDsId(kBucket));
  // An empty order field, a limit of -1 and an offset of 0, so only the type and the membership
  // decide.
  byChild.addTestSpec(typeOf(L"ZrDatastoreObject"), nullptr,
                      std::make_unique<ZrChildSpec>(ZrDsId(kFolder), L"filefolder", false), "", true, -1, 0);
  EXPECT_TRUE(byChild.testRecord(memberRecord(kInside, true), nullptr, false, nullptr));
  EXPECT_FALSE(byChild.testRecord(memberRecord(kInside, false), nullptr, false, nullptr));

  // A parent specification is left to the backend: it does not filter here.
  ZrQuery byParent;
  byParent.setPath(ZrDsId(kBucket));
  byParent.addTestSpec(typeOf(L"ZrDatastoreObject"), nullptr, std::make_unique<ZrParentSpec>(), "", true, -1, 0);
  EXPECT_TRUE(byParent.testRecord(memberRecord(kInside, false), nullptr, false, nullptr));

  ZrQuery recursive;
  // The wide path takes in both objects, so the refusal of the outside one comes from the tester
  // and not from the path check.
  recursive.setPath(ZrDsId(L"/zr"));
  recursive.addTestSpec(typeOf(L"ZrDatastoreObject"), nullptr,
                        std::make_unique<ZrRecursiveChildSpec>(ZrDsId(kFolder), L"filefolder", false), "", true, -1, 0);
  // The record has no membership of its own and still passes: for a recursive specification the
  // tester decides, not the entries in the record.
  EXPECT_TRUE(recursive.testRecord(memberRecord(kInside, false), nullptr, false, &tester));
  EXPECT_EQ(tester.asked, kFolder);
  EXPECT_FALSE(recursive.testRecord(memberRecord(kOutside, false), nullptr, false, &tester));
  try {
    // A missing tester is an error, not a failed match, so a caller cannot mistake it for a record
    // outside the folder.
    recursive.testRecord(memberRecord(kInside, false), nullptr, false, nullptr);
    ADD_FAILURE() << "a recursive child spec was tested without a tester";
  } catch (const ZrQueryException& e) {
    EXPECT_EQ(e.message(), L"recursive membership tester not provided for query with recursive child spec");
  }

  // No tests: every datastore object under the path.
  ZrQuery none;
  none.setPath(ZrDsId(kBucket));
  EXPECT_TRUE(none.testRecord(makeRecord(L"ZrCollection", kInside), nullptr, false, nullptr));
}

TEST_F(QueryTest, EachTestPagesOnItsOwnAndLimitsStopTheRun) {
  // Test 0: contacts from the 3rd match, at most 3. Test 1: every contact
  // larger than 100, no limit.
  ZrQuery query;
  query.setPath(ZrDsId(kBucket));
  // The maximum of 3 comes first, then the offset of 2.
  query.addTest(typeOf(L"ZrContact"), nullptr, 3, 2);
  ZrQuery::Counters counters;
  // Sizes the counters to one per test and sets them to zero; testRecord then advances them from
  // call to call.
  query.initCounters(counters);
  EXPECT_EQ(counters, ZrQuery::Counters({0}));
  std::vector<int> delivered;
  for (int i = 1; i <= 8; ++i) {
    if (query.testRecord(makeRecord(L"ZrContact", kInside, i), &counters, false, nullptr)) delivered.push_back(i);
  }
  // Matches 1 and 2 are skipped, 3 to 5 are delivered, and 6 to 8 lie past the window.
  EXPECT_EQ(delivered, (std::vector<int>{3, 4, 5}));
  // The counter includes the skipped matches, so this window is done at 2 + 3 = 5.
  EXPECT_TRUE(query.limitReached(counters));

  ZrQuery two;
  two.setPath(ZrDsId(kBucket));
  two.addTest(typeOf(L"ZrContact"), nullptr, 1, 1);
  two.addTest(typeOf(L"ZrContact"), std::make_unique<ZrGreaterThanOp>("size", ZrValue(int64_t(100)), false));
  // The counters come from a query with one test and must be set up again for the two tests of
  // this one.
  two.initCounters(counters);
  delivered.clear();
  const int64_t sizes[] = {500, 1, 200, 2};
  for (int i = 0; i < 4; ++i) {
    if (two.testRecord(makeRecord(L"ZrContact", kInside, 1, false, sizes[i]), &counters, false, nullptr)) {
      delivered.push_back(i);
    }
  }
  // Record 0 is skipped by the first test but passes the second; record 1
  // is the first test's one; records 2 and 3 are past the first window and
  // only record 2 passes the second.
  EXPECT_EQ(delivered, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(two.limitReached(counters));  // the second test has no limit

  // The counters are given directly, without running records. A window of 3 after 2 is open at 4
  // and done at 5, and the run stops only when no test has a window left.
  const struct {
    const char* label;
    // Zero means no overall limit. Otherwise the counters are added up: 2 and 3 reach a limit of 5
    // but not one of 6. A query without tests does not reach its limit even at 1.
    uint32_t maxRes;
    std::vector<std::pair<int32_t, int32_t>> windows;  // resmax, resfirst
    ZrQuery::Counters counters;
    bool reached;
  } limits[] = {
      {"no tests", 0, {}, {}, false},
      {"no tests, max_res", 1, {}, {}, false},
      {"unlimited test", 0, {{-1, 0}}, {1000}, false},
      {"max_res reached", 5, {{-1, 0}, {-1, 0}}, {2, 3}, true},
      {"max_res not reached", 6, {{-1, 0}, {-1, 0}}, {2, 3}, false},
      {"window not done", 0, {{3, 2}}, {4}, false},
      {"every window done", 0, {{3, 2}, {1, 0}}, {5, 1}, true},
      {"one window open", 0, {{3, 2}, {1, 0}}, {5, 0}, false},
  };
  for (const auto& l : limits) {
    ZrQuery q;
    q.setMaxRes(l.maxRes);
    // The pairs hold the maximum and then the offset, the order in which addTest takes them.
    for (const auto& [resMax, resFirst] : l.windows) q.addTest(typeOf(L"ZrContact"), nullptr, resMax, resFirst);
    EXPECT_EQ(q.limitReached(l.counters), l.reached) << l.label;
  }
}

}  // namespace
}  // namespace zrquery_test
