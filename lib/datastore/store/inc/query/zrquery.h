#pragma once
// ZrQuery: a selection of datastore records by a root path, a list of test
// specifications (object type, optional test operator, optional membership
// specification, paging per test), a lowest change id of interest and a
// notification mask. The query does not search by itself: it hands itself
// to its ZrQuerySession, which routes it to a volume; the volume and its
// database evaluate it record by record with testRecord.
//
// A caller binds a ZrQueryListener and runs the query once (execute, which
// returns after every callback has run; executeAsync) or opens it as a
// standing query (open) that keeps delivering updates and removals until
// close. Volumes reach the bound listener through the notification entry
// points (handleUpdate ...), which queue one task each on the listener's
// serial task group; the updates and removals of an execution are gathered
// kExecutionBatchRecords at a time into one task (handed over when full,
// before any other notification, and when the execution ends or is
// closed), so the listener sees the same callbacks in the same order. A
// standing query set to gather its live notifications does the same with
// the live updates and removals that arrive while the listener has not yet
// taken the ones before: they join the task still waiting in its queue.
//
// States: closed, opening, open, closing, executing, notifying (set and
// cleared by a volume while it notifies), stopping. The setters of the
// query's definition throw ZrQueryException unless the query is closed.
//
// Record form: "notify_mask", "chid_min", "ignore_chid_min", "test_specs",
// "path", "id" required; "name", "hints", "max_res" optional. A test
// specification: "type" (type name), "testop" (null for none), "resmax",
// "resfirst" required; "member_spec" optional; "order_by_fld",
// "order_ascend" (default true) optional.
//
// Thread safety: every field is read and written under the query's mutex,
// a plain (non-recursive) one that no thread takes twice: the query calls
// its session (open, execute, close, getQueryResultCount ...) and waits for
// its listener's callbacks without holding it, so the session, the volumes
// and the callbacks may call back into the query. Under the mutex run only
// the query's own work, record tests (test operators and the recursive
// membership tester must not call the query), starting the bound listener's
// group and queueing notification tasks on it. open, execute and
// executeAsync claim the query by compare-and-set, so one query runs on one
// thread at a time. close may be called from any thread. A callback may read
// its query; it must not wait for the thread that closes its query.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "login/zrauthtoken.h"
#include "object/zrobject.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "record/zrobjecttype.h"

class ZrQuerySession;
class ZrMembershipSpec;
class ZrPath;
class ZrQueryListener;
class ZrRecord;
class ZrRecordBatch;
class ZrRecordBatchTask;
class ZrRecordChanges;
class ZrRecordExchange;
class ZrRecursiveMembershipQueryTester;
class ZrTestOp;

using ZrChangeId = int64_t;

// Misuse of a query (wrong state, bad test type) and a recursive membership
// test without a tester. The type name is "ZrDatastoreException".
class ZrQueryException : public ZrDatastoreException {
 public:
  explicit ZrQueryException(std::wstring message) : ZrDatastoreException(std::move(message)) {}
};

class ZrQuery : public ZrObject {
 public:
  // Which records and events reach the listener.
  using NotifyMask = uint32_t;
  static constexpr NotifyMask kNotifyLive = 0x1;            // live records match
  static constexpr NotifyMask kNotifyRemovedLive = 0x2;     // removals, for live notifications
  static constexpr NotifyMask kNotifyRemovedExecute = 0x4;  // removed records, for executions
  static constexpr NotifyMask kNotifyLiveBatch = 0x80;      // live records match
  static constexpr NotifyMask kNotifyFailTestSpec = 0x100;  // live records match; failed tests reported
  static constexpr NotifyMask kNotifyAnyLive = kNotifyLive | kNotifyLiveBatch | kNotifyFailTestSpec;
  static constexpr NotifyMask kDefaultNotifyMask = kNotifyLive | kNotifyRemovedLive;
  // Updates and removals of an execution handed to the listener per task.
  static constexpr size_t kExecutionBatchRecords = 256;

  using State = uint32_t;
  static constexpr State kClosed = 0;
  static constexpr State kOpening = 1;
  static constexpr State kOpen = 2;
  static constexpr State kClosing = 3;
  static constexpr State kExecuting = 4;
  static constexpr State kNotifying = 5;
  static constexpr State kStopping = 6;

  // resmax of a test without a result limit.
  static constexpr int32_t kNoLimit = -1;

  // One counter per test specification, for paging (initCounters).
  using Counters = std::vector<int32_t>;

  // One test of a query: a record of the type (or a subtype) that passes the
  // membership specification and the operator. Copies go through the record
  // form, so operator and specification are copied deeply.
  class TestSpec : public ZrObject {
   public:
    // The order field that orders by record key (the record's path), in
    // UTF-16 code-unit order (zr::compareUtf16Units), the byte order of the
    // keys' stored form; no record field may have this name.
    static constexpr char kKeyOrder[] = "zr_key";

    TestSpec();
    // No membership specification, no order field, order_ascend false.
    TestSpec(const ZrObjectType& type, std::unique_ptr<ZrTestOp> testOp, int32_t resMax, int32_t resFirst);
    TestSpec(const ZrObjectType& type, std::unique_ptr<ZrTestOp> testOp, std::unique_ptr<ZrMembershipSpec> memberSpec,
             const std::string& orderByField, bool orderAscend, int32_t resMax, int32_t resFirst);
    TestSpec(const TestSpec& other);
    TestSpec& operator=(const TestSpec& other);
    TestSpec(TestSpec&& other) noexcept;
    TestSpec& operator=(TestSpec&& other) noexcept;
    ~TestSpec() override;

    void exchange(ZrRecordExchange& ex) override;

    // Whether the record passes this test: type, membership specification
    // (a recursive one asks the tester; throws ZrQueryException without
    // one), then the operator. Paging is the query's.
    bool testRecord(ZrRecursiveMembershipQueryTester* tester, const ZrRecord& record) const;

    const ZrObjectType& getType() const { return m_type; }
    // Null when the test has none; owned by the test.
    ZrTestOp* getTestOp() const { return m_testOp.get(); }
    ZrMembershipSpec* getMemberSpec() const { return m_memberSpec.get(); }
    const std::string& getOrderByField() const { return m_orderByField; }
    bool isOrderAscend() const { return m_orderAscend; }
    int32_t getResMax() const { return m_resMax; }
    int32_t getResFirst() const { return m_resFirst; }

   private:
    ZrObjectType m_type;
    std::unique_ptr<ZrTestOp> m_testOp;
    std::unique_ptr<ZrMembershipSpec> m_memberSpec;
    std::string m_orderByField;
    bool m_orderAscend = false;
    int32_t m_resMax = kNoLimit;
    int32_t m_resFirst = 0;
  };

  // Walks the tests in order; each step reads the list under the query's
  // mutex. A test handed out stays valid while the query's definition does
  // not change: while the query runs (not closed), or while the thread that
  // defines it walks it.
  class TestSpecIterator {
   public:
    explicit TestSpecIterator(const ZrQuery& query) : m_query(query) {}
    // The next test; false after the last.
    bool next(const TestSpec*& spec);

   private:
    const ZrQuery& m_query;
    size_t m_next = 0;
  };

  // An empty closed query: notify mask 3, chid_min 0, no tests, not owning
  // the session (which may be null).
  explicit ZrQuery(ZrQuerySession* session = nullptr);
  // As above with the path and lowest change id, and notify mask 0 (every
  // open and execute sets it).
  ZrQuery(ZrQuerySession* session, const ZrDsId& path, ZrChangeId chidMin);
  // The source's persistent fields (through the record form); no session,
  // no listener, closed.
  ZrQuery(const ZrQuery& other);
  ZrQuery& operator=(const ZrQuery&) = delete;
  // Closes the query (errors swallowed).
  ~ZrQuery() override;

  void exchange(ZrRecordExchange& ex) override;

  // ---- Definition (throw ZrQueryException unless closed) ----
  void setPath(const ZrDsId& path);
  void setChidMin(ZrChangeId chidMin, bool ignore);
  // Which records an execution run directly on a database takes (open and
  // execute set it themselves); kNotifyRemovedExecute takes deleted ones.
  void setNotifyMask(NotifyMask mask);
  // Appends a test; the query takes the operator and the specification.
  // Also throws when the type is not ZrObject or a subtype of it.
  void addTestSpec(const ZrObjectType& type, std::unique_ptr<ZrTestOp> testOp,
                   std::unique_ptr<ZrMembershipSpec> memberSpec, const std::string& orderByField, bool orderAscend,
                   int32_t resMax, int32_t resFirst);
  // addTestSpec without membership specification or order field, ascending.
  void addTest(const ZrObjectType& type, std::unique_ptr<ZrTestOp> testOp, int32_t resMax = kNoLimit,
               int32_t resFirst = 0);
  // On a throw neither the session nor the ownership changes.
  void setSession(ZrQuerySession* session, bool ownsSession);
  // Live updates and removals that arrive while the listener has not yet
  // taken the previous ones are handed over together, in their order and
  // bracketed by recordBatchBegins and recordBatchEnds, up to
  // kExecutionBatchRecords per task; every other notification keeps its
  // place between them. Off by default; a setting of this process only
  // (not part of the record form).
  void setGatherLiveNotifications(bool gather);

  // ---- Other fields ----
  ZrQuerySession* getSession() const;
  void setId(uint32_t id);
  uint32_t getId() const;
  void setName(const std::wstring& name);
  std::wstring getName() const;
  void setHints(const std::wstring& hints);
  std::wstring getHints() const;
  void setMaxRes(uint32_t maxRes);
  uint32_t getMaxRes() const;
  void setAuthToken(const ZrAuthToken& token);
  ZrAuthToken getAuthToken() const;
  ZrDsId getPath() const;
  // Places a query without an absolute path under the base (an empty path
  // becomes the base, a relative one is appended to it) and returns the
  // path. Allowed in every state: the session routes a query by it while
  // the query opens or executes.
  ZrDsId placeUnder(const ZrDsId& base);
  ZrChangeId getChidMin() const;
  bool getIgnoreChidMin() const;
  NotifyMask getNotifyMask() const;
  size_t getTestSpecCount() const;
  ZrQueryListener* getListener() const;
  State getState() const;
  // True in every state but closed.
  bool isOpen() const;

  // ---- Running ----
  // A standing query: binds the listener and opens the query through the
  // session. A session that refuses the open (non-zero status) is reported
  // to the listener (handleError) and the query ends closed again.
  void open(ZrQueryListener* listener, NotifyMask mask, bool ownsListener);
  // Runs the query once through the session; returns after every callback
  // of the run has been delivered. A failure reaches the listener as
  // handleError. The query is closed afterwards.
  void execute(ZrQueryListener* listener, NotifyMask mask);
  // Runs the query once; results arrive later. The query stays executing,
  // with its listener bound, until close.
  void executeAsync(ZrQueryListener* listener, NotifyMask mask, bool ownsListener);
  // Closes (open) or stops (executing) the query through the session,
  // deletes an owned session and unbinds the listener. Waits while another
  // thread opens, closes or notifies the query. Session errors are swallowed.
  void close();
  // Sets *count to -1 (all bits), then asks the session (which reads the
  // query's definition) and returns its status.
  int32_t getQueryResultCount(uint32_t* count);
  bool compareAndSetState(State newState, State expected);
  void setState(State state);
  // Blocks until the query is closed; returns at once when it is. Must not
  // be called from the query's own listener callbacks (a close or execute
  // may be waiting for them).
  void waitUntilClosed() const;

  // ---- Evaluation ----
  // Whether the record matches: life state against the mask (live: the test
  // runs for a live notification, else for an execution), chid_min, the
  // path, then the tests with paging when counters are given. path, when
  // given, receives the datastore id the test read from the record (left
  // as it is for a record of another type).
  bool testRecord(const ZrRecord& record, Counters* counters, bool live, ZrRecursiveMembershipQueryTester* tester,
                  ZrDsId* path = nullptr);
  // One zero counter per test.
  void initCounters(Counters& counters) const;
  // Whether the run may stop reading records.
  bool limitReached(const Counters& counters) const;

  // ---- Notifications (volumes); each takes what it is given ----
  // Queued for the bound listener unless the query is closing or stopping
  // or has no listener; dropped payloads are deleted.
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag);
  void handleRemove(std::unique_ptr<ZrRecord> record, bool flag);
  void notifyFailTestSpec(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes);
  void handleAccessRevoked(const ZrPath& path, ZrChangeId changeId, bool flag);
  void handleAclUpdate();
  void notifyReopening();
  void notifyError();
  void updatesComplete();

 private:
  bool matchTestSpecsLocked(Counters* counters, const ZrRecord& record, ZrRecursiveMembershipQueryTester* tester)
      ZR_REQUIRES(m_mutex);
  // The session for one call made without the mutex (null when none):
  // while such a call runs, close() leaves an owned session to the call's
  // release to delete, so the session outlives every call into it.
  ZrQuerySession* useSession();
  void releaseSession();
  class SessionUse;
  // Claims the closed query for a run; throws otherwise.
  void claim(State running);
  // Binds the listener and starts its group in one step under the mutex;
  // starting the group calls nothing back into the query.
  void bindListener(ZrQueryListener* listener, NotifyMask mask, bool ownsListener);
  void unbindListener();
  void unbindListenerQuietly();
  // Sets the state and wakes the threads waiting for it to change.
  void setStateLocked(State state) ZR_REQUIRES(m_mutex);
  // Throws ZrQueryException (logged) unless the query is closed.
  void requireClosedLocked(const wchar_t* message) const ZR_REQUIRES(m_mutex);
  template <class MakeTask>
  void queueTask(MakeTask&& makeTask);
  // Appends an update (changes set) or removal of an execution to the
  // gathered batch; false when the query is not executing.
  bool gatherLocked(std::unique_ptr<ZrRecord>& record, std::unique_ptr<ZrRecordChanges>& changes, bool flag,
                    bool remove) ZR_REQUIRES(m_mutex);
  // Queues the gathered batch, if any, on the listener's group.
  void flushBatchLocked() ZR_REQUIRES(m_mutex);
  // Appends a live update or removal to the batch waiting in the listener's
  // queue, or queues a new one; false when the query does not gather or
  // cannot notify.
  bool gatherLiveLocked(std::unique_ptr<ZrRecord>& record, std::unique_ptr<ZrRecordChanges>& changes, bool flag,
                        bool remove) ZR_REQUIRES(m_mutex);

  // Guards every field below. Plain, not recursive: see "Thread safety".
  mutable ZrMutex m_mutex;
  ZrQuerySession* m_session ZR_GUARDED_BY(m_mutex) = nullptr;
  bool m_ownsSession ZR_GUARDED_BY(m_mutex) = false;
  // Calls into the session under way without the mutex, and the owned
  // sessions closes left for the last of them to delete (a new session may
  // be set, called and closed while an older call still runs).
  uint32_t m_sessionUses ZR_GUARDED_BY(m_mutex) = 0;
  std::vector<std::unique_ptr<ZrQuerySession>> m_retiredSessions ZR_GUARDED_BY(m_mutex);
  ZrQueryListener* m_listener ZR_GUARDED_BY(m_mutex) = nullptr;
  bool m_ownsListener ZR_GUARDED_BY(m_mutex) = false;
  NotifyMask m_notifyMask ZR_GUARDED_BY(m_mutex) = kDefaultNotifyMask;
  ZrChangeId m_chidMin ZR_GUARDED_BY(m_mutex) = 0;
  bool m_ignoreChidMin ZR_GUARDED_BY(m_mutex) = false;
  std::vector<TestSpec> m_testSpecs ZR_GUARDED_BY(m_mutex);
  ZrDsId m_path ZR_GUARDED_BY(m_mutex);
  uint32_t m_id ZR_GUARDED_BY(m_mutex) = 0;
  ZrAuthToken m_authToken ZR_GUARDED_BY(m_mutex);
  State m_state ZR_GUARDED_BY(m_mutex) = kClosed;
  // Signalled on every change of m_state: close waits for another thread's
  // open, notification or close to end, waitUntilClosed for the close.
  mutable std::condition_variable m_stateChanged;
  std::wstring m_name ZR_GUARDED_BY(m_mutex);
  std::wstring m_hints ZR_GUARDED_BY(m_mutex);
  uint32_t m_maxRes ZR_GUARDED_BY(m_mutex) = 0;
  // The updates and removals of the running execution not yet queued.
  std::unique_ptr<ZrRecordBatchTask> m_batch ZR_GUARDED_BY(m_mutex);
  bool m_gatherLive ZR_GUARDED_BY(m_mutex) = false;
  // The records of the live batch task last queued, which it takes when it
  // runs; reset once another task is queued after it.
  std::shared_ptr<ZrRecordBatch> m_liveBatch ZR_GUARDED_BY(m_mutex);
};
