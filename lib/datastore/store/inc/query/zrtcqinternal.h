#pragma once
// The working parts of ZrTrafficControlledQuery (query/zrtrafficcontrolledquery.h);
// nothing outside it and its listener uses them.
//
// QueryInfo describes the query: a template ZrQuery (name, root path, hints,
// id) and the list of tests, each later run with a change-id condition.
// QueryCallbackMediator is the listener bound to the working ZrQuery: it
// passes records on to the user's listener in change-id order, remembers
// where delivery stopped (the last change id and the datastore ids passed on
// at it), and stops passing on while the user's listener is behind.
// QueryExecutor owns the working query and a worker thread on which the
// control tasks run the follow-up batches and the reopens; its
// UpdatesCompleteBehavior says what the end of a batch means in its mode.
//
// Threads: the mediator's callbacks run one at a time on its listener's
// private pool; control tasks run one at a time on the executor's worker
// thread; the caller's thread opens, executes and closes. Locks: each
// object's lock guards its own fields only; none is held while logging,
// posting a callback, calling the other object, or running or closing a
// query.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "record/zrobjecttype.h"
#include "task/zrcountdown.h"
#include "util/zrclock.h"
#include "util/zrworkerthread.h"

class ZrLogger;
class ZrMembershipSpec;
class ZrQuerySession;
class ZrTestOp;
class ZrTrafficControlledQueryListener;

namespace zrtcq_internal {

// "datastore.traffic_controlled_query".
ZrLogger* tcqLog();

// Batch size of the first run of open and execute.
constexpr uint32_t kFirstBatchSize = 2048;
// Backlog at which a live query is restarted, and the backlog it waits for
// before it reopens.
constexpr uint32_t kOpenHighWatermark = 2048;
constexpr uint32_t kOpenLowWatermark = 1024;
// High watermark of the mediator before any prepare.
constexpr uint32_t kInitialHighWatermark = 4096;
constexpr ZrQuery::NotifyMask kOpenNotifyMask = 3;
constexpr ZrQuery::NotifyMask kExecuteNotifyMask = 7;
// A control task waiting for the listener's backlog looks again when a
// callback passed on to the listener has completed, when the listener
// reports that its own backlog fell, and at the latest after this long on
// the project's clock (a backlog the listener keeps without reporting it).
constexpr int kBacklogRecheckMillis = 50;

// Executor modes.
constexpr int kModeExec = 1;
constexpr int kModePureOpen = 2;
constexpr int kModeOpenWithInitExec = 3;

// Mediator phases.
constexpr int kPhaseIdle = 0;
constexpr int kPhaseExecuting = 1;
constexpr int kPhaseInitExec = 2;
constexpr int kPhaseOpen = 3;
const wchar_t* phaseName(int phase);

class QueryExecutor;

// Rung each time the user's backlog may have fallen to what a control task
// waits for. Shared by the mediator and the tasks it posts to the user's
// listener, which count themselves out and may do so after the mediator is
// gone. A task carries one call or a run of records; the backlog counts
// callbacks (records and calls), not tasks: a record counts until the
// user's callback for it has returned, a call until its task has left the
// group.
//
// Thread safety: every call from any thread; one thread waits at a time (the
// executor's worker).
class BacklogSignal {
 public:
  BacklogSignal() = default;
  BacklogSignal(const BacklogSignal&) = delete;
  BacklogSignal& operator=(const BacklogSignal&) = delete;

  // A task carrying that many callbacks is about to be posted.
  void posted(int64_t callbacks) {
    // Callbacks first: a backlog read in between counts them, not a task
    // without them.
    m_inFlight.fetch_add(callbacks);
    m_tasks.fetch_add(1);
  }
  // One record of a posted task has been handled by the user.
  void handedOver() { countOut(1); }
  // A posted task has left the listener's group (run, or dropped when the
  // group stops) with that many of its callbacks not handed over.
  void left(int64_t remaining) {
    m_tasks.fetch_sub(1);
    countOut(remaining);
  }
  // Posted tasks still in the group, and callbacks not yet handed over.
  int64_t tasks() const { return m_tasks.load(); }
  int64_t inFlight() const { return m_inFlight.load(); }
  // The backlog the waiter waits for, set before it looks at the backlog;
  // kNobody when none waits.
  static constexpr int64_t kNobody = -1;
  void setWakeAt(int64_t backlog) { m_wakeAt.store(backlog); }
  // Counts the rings. Read it before looking at the backlog, and wait with
  // what it said: a ring in between ends the wait at once.
  uint64_t generation() const { return m_generation.load(); }
  // Wakes the waiter; costs no lock while nobody waits.
  void ring();
  // Blocks until the generation is no longer seen or the clock reaches the
  // deadline.
  void waitForRing(uint64_t seen, ZrClock& clock, ZrClock::TimePoint deadline);
  // Waits whose alarm is armed on the clock: moving the clock past their
  // deadline wakes them.
  int armedWaits() const { return m_armedWaits.load(); }

 private:
  // Rings when no more callbacks are left than the waiter waits for. The
  // backlog holds at least those still in flight, so a ring with more left
  // would be for nothing.
  void countOut(int64_t callbacks) {
    if (m_inFlight.fetch_sub(callbacks) - callbacks <= m_wakeAt.load()) ring();
  }

  std::atomic<int64_t> m_tasks{0};
  std::atomic<int64_t> m_inFlight{0};
  std::atomic<int64_t> m_wakeAt{kNobody};
  std::atomic<uint64_t> m_generation{0};
  // Threads in waitForRing; a ring that finds none takes no lock. Both
  // counters are sequentially consistent: a ring either sees the waiter or
  // bumps the generation before the waiter reads it under m_lock.
  std::atomic<int> m_waiters{0};
  std::atomic<int> m_armedWaits{0};
  ZrMutex m_lock;
  std::condition_variable m_rung;
  // The current wait's alarm has rung (a clock moved by hand).
  bool m_alarmRang ZR_GUARDED_BY(m_lock) = false;
};

// A record the mediator passes on to the user: handleUpdate with its
// changes, or handleRemove.
struct ForwardedRecord {
  std::unique_ptr<ZrRecord> record;
  std::unique_ptr<ZrRecordChanges> changes;
  bool update = true;
  bool flag = false;
};

// Where the next run starts: after the last change id, leaving out the
// datastore ids already passed on at it.
struct ResumePoint {
  ZrChangeId lastChid = 0;
  size_t passedAtLastChid = 0;
};

// The mediator's sizes when a run ends, for the follow-up run.
struct Watermarks {
  uint32_t batchSize = 0;
  uint32_t high = 0;
  uint32_t low = 0;
};

// The description of the query. Used by the caller's thread (addTest) and
// by whoever builds a run; the tests do not change while a run is built
// (addTest refuses while running).
class QueryInfo {
 public:
  explicit QueryInfo(ZrQuerySession* session);
  QueryInfo(const QueryInfo&) = delete;
  QueryInfo& operator=(const QueryInfo&) = delete;
  ~QueryInfo();

  ZrQuery& templateQuery() { return m_template; }
  std::wstring name() const { return m_template.getName(); }
  bool useClientChid() const { return m_useClientChid; }

  // Takes the operator and the specification (either may be null).
  void addTest(const ZrObjectType& type, int firstRun, std::unique_ptr<ZrTestOp> testOp,
               std::unique_ptr<ZrMembershipSpec> memberSpec);
  size_t testCount() const { return m_tests.size(); }

  // Makes a fresh working query from the template with every test under
  // the change-id condition of the resume point and the batch size as
  // max_res (widened by the ids left out at the last change id, so that a
  // full batch of new records still fits).
  std::unique_ptr<ZrQuery> buildQuery(uint32_t batchSize, const ResumePoint& from, bool firstRun) const;

 private:
  struct Test {
    ZrObjectType type;
    int firstRun = 0;
    std::unique_ptr<ZrTestOp> testOp;
    std::unique_ptr<ZrMembershipSpec> memberSpec;
  };

  ZrQuery m_template;
  bool m_useClientChid = true;
  std::vector<Test> m_tests;
};

// Sits between the working query and the user's listener. Created by the
// user's listener with its task group on the listener's private pool.
class QueryCallbackMediator : public ZrQueryListener {
 public:
  QueryCallbackMediator(ZrTrafficControlledQueryListener* user, ZrTaskManager* privatePool);
  // Cancels as shutdown does, then waits for every callback already posted
  // to the user's listener.
  ~QueryCallbackMediator() override;

  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag) override;
  void handleRemove(std::unique_ptr<ZrRecord> record, bool flag) override;
  // The records of one batch of the working query are passed on to the
  // user together, in one task, when the batch ends.
  void recordBatchBegins() override;
  void recordBatchEnds() override;
  void updatesComplete() override;
  void handleReopening() override;
  void handleError() override;

  void prepareForExecQuery(QueryExecutor* executor, ZrChangeId chid, uint32_t batchSize, bool useClientChid,
                           const std::wstring& name);
  void prepareForAnotherBatch();
  void prepareForOpenQueryWithInitExec(QueryExecutor* executor, ZrChangeId chid, uint32_t batchSize, uint32_t high,
                                       uint32_t low, bool needUpdatesComplete, bool useClientChid,
                                       const std::wstring& name);
  // The same keeping the resume point (a reopen).
  void reprepareForOpenQueryWithInitExec(uint32_t batchSize, uint32_t high, uint32_t low, bool needUpdatesComplete);

  // Blocks while the user's backlog is above the low watermark, looking
  // again at each ring of the backlog signal; false when aborted.
  bool waitForLowWatermark();
  // The user's listener reports that its own backlog fell.
  void backlogFell() { m_backlogSignal->ring(); }
  // Drops the working query's callbacks queued and not yet run.
  void cancelQueuedCallbacks();
  // The executor is going: ends any wait, forgets it and waits for the
  // calls to it already under way.
  void abort();
  bool isAborted();

  ResumePoint resumePoint();
  uint32_t batchSize();
  // The change id the mediator reads from a record (0 for none, -1 for a
  // record without "ch" outside client-change-id mode).
  ZrChangeId changeIdOf(const ZrRecord* record);
  // The user's backlog: its own pending count, the tasks queued in its
  // group by others, and the callbacks passed on and not yet handled.
  size_t userBacklog();
  // Waits of a follow-up run for the backlog whose alarm is armed on the
  // clock (a test moving its clock by hand waits for one first).
  int armedBacklogWaits() const { return m_backlogSignal->armedWaits(); }

 private:
  enum class Op { kUpdate, kRemove };
  using UserCallback = void (*)(ZrTrafficControlledQueryListener*);

  // The run's figures, read under the lock for the lines logged after it.
  struct RunState {
    std::wstring name;
    Watermarks sizes;
    uint32_t callbacks = 0;
    ZrChangeId lastChid = 0;
    int phase = kPhaseIdle;
  };

  // What the end of a run (updatesComplete or handleError) does once the
  // lock is released: the user's callback, then the executor's
  // queryCompleted.
  struct RunEnd {
    RunState state;
    UserCallback userCallback = nullptr;
    bool more = false;
    bool stoppedReporting = false;
    // Held (holdExecutor) when the executor is to be told.
    QueryExecutor* executor = nullptr;
  };

  // Lets go of the executor held for a call made outside the lock.
  class HeldExecutor {
   public:
    HeldExecutor(QueryCallbackMediator* mediator, QueryExecutor* executor)
        : m_mediator(mediator), m_executor(executor) {}
    ~HeldExecutor() {
      if (m_executor != nullptr) m_mediator->releaseExecutor();
    }
    HeldExecutor(const HeldExecutor&) = delete;
    HeldExecutor& operator=(const HeldExecutor&) = delete;

   private:
    QueryCallbackMediator* const m_mediator;
    QueryExecutor* const m_executor;
  };

  // Whether the callback is passed on; updates the resume point when it is.
  bool admit(Op op, const ZrRecord* record);
  // The backlog a record is admitted against: the user's, and the records
  // gathered for it; read once per batch of the working query.
  size_t admissionBacklog();
  // Passes the record on: gathered while a batch lasts, else posted alone.
  void passOn(ForwardedRecord forwarded);
  // Posts the gathered records, if any, in one task.
  void postGathered();
  // The executor, kept alive for a call made after the lock is released:
  // abort() waits until it is let go (HeldExecutor). Null when there is none.
  QueryExecutor* holdExecutor() ZR_REQUIRES(m_lock);
  void releaseExecutor();
  RunState runState() const ZR_REQUIRES(m_lock);
  // After the lock: logs the run's end, posts the user's callback, then
  // tells the executor.
  void reportRunEnd(const wchar_t* operation, const RunEnd& end, const std::wstring& backlog);
  void post(UserCallback callback);
  // The line of a prepare or a run's end that (re)started or stopped
  // reporting to the user.
  static void logReporting(bool started, const RunState& state, const std::wstring& backlog);
  std::wstring backlogText();
  std::wstring name();

  ZrTrafficControlledQueryListener* const m_user;
  const std::shared_ptr<BacklogSignal> m_backlogSignal;
  // Only the mediator's own callbacks, one at a time on its group, use
  // these: a batch is being passed on, its records gathered so far, and the
  // user's backlog when the batch began (when read).
  bool m_gathering = false;
  std::vector<ForwardedRecord> m_gathered;
  bool m_gatherBacklogRead = false;
  size_t m_gatherBacklog = 0;
  ZrMutex m_lock;
  std::wstring m_name ZR_GUARDED_BY(m_lock);
  bool m_useClientChid ZR_GUARDED_BY(m_lock) = true;
  ZrChangeId m_lastChid ZR_GUARDED_BY(m_lock) = 0;
  // The datastore ids passed on at m_lastChid, each with whether it went as
  // an update or a removal: a purge keeps the change id of the record's
  // last save, so its removal may follow that save's update at the same
  // change id and is no repeat of it.
  std::set<std::pair<Op, std::wstring>> m_passedAtLastChid ZR_GUARDED_BY(m_lock);
  QueryExecutor* m_executor ZR_GUARDED_BY(m_lock) = nullptr;
  uint32_t m_batchSize ZR_GUARDED_BY(m_lock) = 0;
  uint32_t m_callbacks ZR_GUARDED_BY(m_lock) = 0;
  bool m_needUpdatesComplete ZR_GUARDED_BY(m_lock) = false;
  bool m_updatesCompleteDelivered ZR_GUARDED_BY(m_lock) = false;
  uint32_t m_highWatermark ZR_GUARDED_BY(m_lock) = kInitialHighWatermark;
  uint32_t m_lowWatermark ZR_GUARDED_BY(m_lock) = 0;
  bool m_restartRequested ZR_GUARDED_BY(m_lock) = false;
  int m_phase ZR_GUARDED_BY(m_lock) = kPhaseIdle;
  bool m_reporting ZR_GUARDED_BY(m_lock) = false;
  bool m_aborted ZR_GUARDED_BY(m_lock) = false;
  // Calls to m_executor under way outside the lock, and their end.
  int m_executorCalls ZR_GUARDED_BY(m_lock) = 0;
  std::condition_variable m_executorReleased;
};

// A piece of control work run on the executor's worker thread.
class QueryControlTask {
 public:
  virtual void run() = 0;
  virtual ~QueryControlTask() = default;
};

// The next batch of a batched execution.
class ExecQueryRestartTask : public QueryControlTask {
 public:
  ExecQueryRestartTask(QueryCallbackMediator* mediator, QueryExecutor* executor)
      : m_mediator(mediator), m_executor(executor) {}
  void run() override;

 private:
  QueryCallbackMediator* m_mediator;
  QueryExecutor* m_executor;
};

// Closes the working query, waits for the low watermark and reopens it
// from where delivery stopped.
class OpenQueryWithInitialExecRestartTask : public QueryControlTask {
 public:
  OpenQueryWithInitialExecRestartTask(QueryExecutor* executor, QueryCallbackMediator* mediator, uint32_t batchSize,
                                      uint32_t high, uint32_t low, bool needUpdatesComplete)
      : m_executor(executor),
        m_mediator(mediator),
        m_batchSize(batchSize),
        m_high(high),
        m_low(low),
        m_needUpdatesComplete(needUpdatesComplete) {}
  void run() override;

 private:
  QueryExecutor* m_executor;
  QueryCallbackMediator* m_mediator;
  uint32_t m_batchSize;
  uint32_t m_high;
  uint32_t m_low;
  bool m_needUpdatesComplete;
};

// What the end of a batch means in the executor's mode.
class UpdatesCompleteBehavior {
 public:
  explicit UpdatesCompleteBehavior(QueryExecutor* executor) : m_executor(executor) {}
  virtual ~UpdatesCompleteBehavior() = default;
  virtual void moreBatches(const Watermarks& sizes) = 0;
  virtual void endOfAllBatches() = 0;

 protected:
  QueryExecutor* const m_executor;
};

class ExecQueryUpdatesCompleteBehavior : public UpdatesCompleteBehavior {
 public:
  using UpdatesCompleteBehavior::UpdatesCompleteBehavior;
  void moreBatches(const Watermarks& sizes) override;
  void endOfAllBatches() override;
};

class PureOpenQueryUpdatesCompleteBehavior : public UpdatesCompleteBehavior {
 public:
  using UpdatesCompleteBehavior::UpdatesCompleteBehavior;
  void moreBatches(const Watermarks& sizes) override;
  void endOfAllBatches() override;
};

class OpenQueryWithInitialExecUpdatesCompleteBehavior : public UpdatesCompleteBehavior {
 public:
  using UpdatesCompleteBehavior::UpdatesCompleteBehavior;
  void moreBatches(const Watermarks& sizes) override;
  void endOfAllBatches() override;
};

// Owns the working query and the worker thread. Created by the first open
// or execute; lives as long as the traffic-controlled query.
class QueryExecutor {
 public:
  QueryExecutor(QueryInfo& info, QueryCallbackMediator* mediator);
  // Aborts the mediator's waits, stops the worker thread (queued tasks are
  // dropped), then closes and deletes the working query.
  ~QueryExecutor();

  QueryCallbackMediator* mediator() const { return m_mediator; }
  std::wstring name() const { return m_info.name(); }
  bool isRunning();
  int mode();
  // Logs and keeps the current behaviour for a mode other than 1, 2 or 3.
  void setMode(int mode);

  // Runs the batched execution and blocks until its last batch was passed
  // on and the working query is closed.
  void execute();
  // Sets the running flag and opens the working query with an initial
  // execution of the first batch.
  void openWithInitExec();
  void close();

  // A run of the working query ended: counts it and tells the behaviour.
  // Called by the mediator.
  void queryCompleted(bool more, const Watermarks& sizes);
  // The live query's backlog overflowed: queues a reopen.
  void restartQuery(uint32_t high, uint32_t low);
  void post(std::unique_ptr<QueryControlTask> task);
  // Ends a blocked execute.
  void releaseExecute();
  void clearRunning();

  // For the control tasks.
  void closeWorkingQuery();
  void waitForWorkingQueryClosed();
  // Builds the working query from the mediator's resume point and runs it:
  // executes (mode 1) or opens with an initial execution.
  void runBatch(bool firstRun);

 private:
  std::shared_ptr<ZrQuery> workingQuery();

  QueryInfo& m_info;
  QueryCallbackMediator* const m_mediator;
  ZrMutex m_lock;
  bool m_running ZR_GUARDED_BY(m_lock) = false;
  int m_mode ZR_GUARDED_BY(m_lock) = 0;
  uint32_t m_batchCount ZR_GUARDED_BY(m_lock) = 0;
  ZrQuery::NotifyMask m_notifyMask ZR_GUARDED_BY(m_lock) = 0;
  std::shared_ptr<ZrQuery> m_query ZR_GUARDED_BY(m_lock);
  // Shared: a behaviour that sets the mode replaces itself while it runs.
  std::shared_ptr<UpdatesCompleteBehavior> m_behavior ZR_GUARDED_BY(m_lock);
  ZrCountdown m_countdown;
  ZrWorkerThread<QueryControlTask> m_worker;
};

}  // namespace zrtcq_internal
