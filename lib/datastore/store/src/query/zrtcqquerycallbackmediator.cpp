// The mediator between the working query and the user's listener of a
// ZrTrafficControlledQuery, and the query's description.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zrmembershipspec.h"
#include "query/zrrecordchanges.h"
#include "query/zrtcqinternal.h"
#include "query/zrtestop.h"
#include "query/zrtrafficcontrolledquerylistener.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "task/zrtaskgroup.h"
#include "text/zrunicode.h"

namespace zrtcq_internal {

namespace {

constexpr const char* kClientChidField = "clch";
constexpr const char* kChidField = "ch";
constexpr const wchar_t* kClientChidHints = L"qhints_client_chid";
constexpr const wchar_t* kMediator = L" QueryCallbackMediator(ZrTrafficControlledQueryListener)::";

// The bound calls posted to the user's listener; each hands over what it
// carries.
void deliverUpdatesComplete(ZrTrafficControlledQueryListener* user) { user->updatesComplete(); }
void deliverReopening(ZrTrafficControlledQueryListener* user) { user->handleReopening(); }
void deliverError(ZrTrafficControlledQueryListener* user) { user->handleError(); }

// Callbacks passed on to the user's listener, on the listener's group: one
// call without arguments, or a run of records handed over in order. The
// backlog signal, which it shares since the mediator may be gone by then,
// hears of each record the user has handled and of the task leaving the
// group (run, or dropped when the group stops) with what it still held.
class UserCallbackTask final : public ZrTask {
 public:
  using Call = void (*)(ZrTrafficControlledQueryListener*);

  UserCallbackTask(ZrTaskGroup* group, std::shared_ptr<BacklogSignal> signal, ZrTrafficControlledQueryListener* user,
                   std::vector<ForwardedRecord> records)
      : ZrTask(0, group->getTaskManager()), m_signal(std::move(signal)), m_user(user), m_records(std::move(records)) {}
  UserCallbackTask(ZrTaskGroup* group, std::shared_ptr<BacklogSignal> signal, ZrTrafficControlledQueryListener* user,
                   Call call)
      : ZrTask(0, group->getTaskManager()), m_signal(std::move(signal)), m_user(user), m_call(call) {}
  ~UserCallbackTask() override { cancelForDestruction(); }

  // The callbacks the task carries.
  int64_t callbacks() const { return m_call != nullptr ? 1 : static_cast<int64_t>(m_records.size()); }

  void execute() override {
    if (m_call != nullptr) {
      m_call(m_user);
      return;
    }
    while (m_next < m_records.size()) {
      ForwardedRecord& forwarded = m_records[m_next++];
      // As the task manager does for a task of its own: a ZrException ends
      // the process, a std::exception is logged and the next record goes on.
      try {
        if (forwarded.update) {
          m_user->handleUpdate(std::move(forwarded.record), std::move(forwarded.changes), forwarded.flag);
        } else {
          m_user->handleRemove(std::move(forwarded.record), forwarded.flag);
        }
      } catch (const ZrException&) {
        throw;
      } catch (const std::exception& e) {
        ZR_LOG_LOC(tcqLog(), ZR_LOG_ERROR, L"Unhandled Exception (STL) " << zr::fromNarrow(e.what()));
      }
      if (m_signal) m_signal->handedOver();
    }
  }

  void onComplete() override {
    // Taken first: the group's bookkeeping may delete the task (a cancel
    // does), so nothing of it is read after. Called again on destruction,
    // with nothing left to tell.
    const std::shared_ptr<BacklogSignal> signal = std::move(m_signal);
    const int64_t left = m_call != nullptr ? 1 : static_cast<int64_t>(m_records.size() - m_next);
    ZrTask::onComplete();
    if (signal) signal->left(left);
  }

 private:
  std::shared_ptr<BacklogSignal> m_signal;
  ZrTrafficControlledQueryListener* const m_user;
  Call m_call = nullptr;
  std::vector<ForwardedRecord> m_records;
  // The first record not yet handed over.
  size_t m_next = 0;
};

}  // namespace

// ---- BacklogSignal ----

namespace {

// Counts one armed wait for its scope.
class ArmedCount {
 public:
  explicit ArmedCount(std::atomic<int>& count) : m_count(count) { m_count.fetch_add(1); }
  ~ArmedCount() { m_count.fetch_sub(1); }
  ArmedCount(const ArmedCount&) = delete;
  ArmedCount& operator=(const ArmedCount&) = delete;

 private:
  std::atomic<int>& m_count;
};

}  // namespace

void BacklogSignal::ring() {
  m_generation.fetch_add(1);
  if (m_waiters.load() == 0) return;
  ZrMutexLock lock(m_lock);
  m_rung.notify_all();
}

void BacklogSignal::waitForRing(uint64_t seen, ZrClock& clock, ZrClock::TimePoint deadline) {
  m_waiters.fetch_add(1);
  for (;;) {
    {
      ZrMutexLock lock(m_lock);
      m_alarmRang = false;
    }
    // The alarm's wake runs under the clock's lock and takes ours, so the
    // clock is never read while ours is held.
    const ZrClock::Alarm alarm(clock, deadline, [this] {
      ZrMutexLock lock(m_lock);
      m_alarmRang = true;
      m_rung.notify_all();
    });
    // Counted while the alarm is armed: destroyed before it.
    const ArmedCount armed(m_armedWaits);
    const ZrClock::TimePoint now = clock.now();
    // Taken after the alarm, so released before the alarm is disarmed.
    ZrMutexLock lock(m_lock);
    if (m_generation.load() != seen || m_alarmRang || now >= deadline) break;
    // A real clock rings no alarms: the real time limit ends the wait, and
    // the clock is read again.
    const auto realLimit = std::chrono::steady_clock::now() + (deadline - now);
    while (m_generation.load() == seen && !m_alarmRang) {
      if (m_rung.wait_until(lock.unique(), realLimit) == std::cv_status::timeout) break;
    }
    if (m_generation.load() != seen || m_alarmRang) break;
  }
  m_waiters.fetch_sub(1);
}

ZrLogger* tcqLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.traffic_controlled_query");
  return log;
}

const wchar_t* phaseName(int phase) {
  switch (phase) {
    case kPhaseIdle:
      return L"idle";
    case kPhaseExecuting:
      return L"executing";
    case kPhaseInitExec:
      return L"init exec";
    case kPhaseOpen:
      return L"open";
    default:
      return L"unkonown";
  }
}

// ---- QueryInfo ----

QueryInfo::QueryInfo(ZrQuerySession* session) : m_template(session) {}

QueryInfo::~QueryInfo() = default;

void QueryInfo::addTest(const ZrObjectType& type, int firstRun, std::unique_ptr<ZrTestOp> testOp,
                        std::unique_ptr<ZrMembershipSpec> memberSpec) {
  m_tests.push_back(Test{type, firstRun, std::move(testOp), std::move(memberSpec)});
  ZR_LOG(tcqLog(), ZR_LOG_DEBUG2, name() << L" QueryInfo(ZrTrafficControlledQuery)::addTest. size=" << m_tests.size());
}

std::unique_ptr<ZrQuery> QueryInfo::buildQuery(uint32_t batchSize, const ResumePoint& from, bool firstRun) const {
  auto query = std::make_unique<ZrQuery>(m_template.getSession());
  query->setName(m_template.getName());
  query->setPath(m_template.getPath());
  const std::wstring hints = m_template.getHints();
  if (!hints.empty()) query->setHints(hints);
  query->setId(m_template.getId());

  const char* field = m_useClientChid ? kClientChidField : kChidField;
  const ZrValue chid(static_cast<int64_t>(from.lastChid));
  for (const Test& test : m_tests) {
    // Records at the last change id that were not all passed on yet are
    // read again; the mediator leaves out those it already passed on.
    std::unique_ptr<ZrTestOp> condition;
    if (from.passedAtLastChid != 0) {
      condition = std::make_unique<ZrGreaterThanEqualOp>(field, chid);
    } else {
      condition = std::make_unique<ZrGreaterThanOp>(field, chid);
    }
    std::unique_ptr<ZrTestOp> op;
    if (firstRun && test.firstRun == 0) {
      if (test.testOp) op = test.testOp->clone();
    } else if (!test.testOp) {
      op = std::move(condition);
    } else {
      op = std::make_unique<ZrAndOp>(test.testOp->clone(), std::move(condition));
    }
    std::unique_ptr<ZrMembershipSpec> spec = test.memberSpec ? test.memberSpec->clone() : nullptr;
    query->addTestSpec(test.type, std::move(op), std::move(spec), field, true, ZrQuery::kNoLimit, 0);
  }
  if (m_useClientChid) query->setHints(kClientChidHints);
  ZR_LOG(tcqLog(), ZR_LOG_DEBUG2,
         name() << L" QueryInfo(ZrTrafficControlledQuery)::setTestOpWithChidOpToQuery. chid=" << from.lastChid
                << L" num tests=" << m_tests.size() << L"  " << query.get());
  // A full batch of new records fits beside the ones read again.
  query->setMaxRes(batchSize == 0 ? 0 : batchSize + static_cast<uint32_t>(from.passedAtLastChid));
  return query;
}

// ---- QueryCallbackMediator ----

QueryCallbackMediator::QueryCallbackMediator(ZrTrafficControlledQueryListener* user, ZrTaskManager* privatePool)
    : ZrQueryListener(privatePool), m_user(user), m_backlogSignal(std::make_shared<BacklogSignal>()) {}

QueryCallbackMediator::~QueryCallbackMediator() {
  try {
    shutdown();
  } catch (...) {
    // Destruction goes on.
  }
  m_user->getTaskGroup()->waitForAllTasks();
}

size_t QueryCallbackMediator::userBacklog() {
  // The group counts each of our tasks once, whatever it carries: they are
  // counted by their callbacks instead. A task posted or leaving while the
  // figures are read can leave it off by a callback or so for that moment;
  // a task leaving rings the signal after it, so a waiter looks again.
  const int64_t queued = static_cast<int64_t>(m_user->getTaskGroup()->pendingCount());
  const int64_t others = std::max<int64_t>(0, queued - m_backlogSignal->tasks());
  const int64_t callbacks = std::max<int64_t>(0, m_backlogSignal->inFlight());
  return m_user->pendingCount() + static_cast<size_t>(others + callbacks);
}

std::wstring QueryCallbackMediator::backlogText() {
  std::wostringstream text;
  text << L"pending tasks[up,dn]=" << getTaskGroup()->pendingCount() << L"," << userBacklog();
  return text.str();
}

std::wstring QueryCallbackMediator::name() {
  ZrMutexLock lock(m_lock);
  return m_name;
}

QueryCallbackMediator::RunState QueryCallbackMediator::runState() const {
  return RunState{m_name, Watermarks{m_batchSize, m_highWatermark, m_lowWatermark}, m_callbacks, m_lastChid, m_phase};
}

QueryExecutor* QueryCallbackMediator::holdExecutor() {
  if (m_executor != nullptr) ++m_executorCalls;
  return m_executor;
}

void QueryCallbackMediator::releaseExecutor() {
  ZrMutexLock lock(m_lock);
  if (--m_executorCalls == 0) m_executorReleased.notify_all();
}

void QueryCallbackMediator::post(UserCallback callback) {
  ZrTaskGroup* group = m_user->getTaskGroup();
  m_backlogSignal->posted(1);
  group->addTask(std::make_unique<UserCallbackTask>(group, m_backlogSignal, m_user, callback));
}

void QueryCallbackMediator::passOn(ForwardedRecord forwarded) {
  m_gathered.push_back(std::move(forwarded));
  if (!m_gathering) postGathered();
}

void QueryCallbackMediator::postGathered() {
  if (m_gathered.empty()) return;
  ZrTaskGroup* group = m_user->getTaskGroup();
  auto task = std::make_unique<UserCallbackTask>(group, m_backlogSignal, m_user, std::move(m_gathered));
  m_gathered.clear();
  m_backlogSignal->posted(task->callbacks());
  group->addTask(std::move(task));
}

size_t QueryCallbackMediator::admissionBacklog() {
  if (!m_gathering) return userBacklog();
  // The user's backlog only falls while a batch is passed on, but for what
  // others post; read once, with what the batch gathered on top, it is at
  // most stale by what the user handled meanwhile.
  if (!m_gatherBacklogRead) {
    m_gatherBacklog = userBacklog();
    m_gatherBacklogRead = true;
  }
  return m_gatherBacklog + m_gathered.size();
}

void QueryCallbackMediator::recordBatchBegins() {
  m_gathering = true;
  m_gatherBacklogRead = false;
}

void QueryCallbackMediator::recordBatchEnds() {
  m_gathering = false;
  postGathered();
}

void QueryCallbackMediator::logReporting(bool started, const RunState& state, const std::wstring& backlog) {
  ZR_LOG(
      tcqLog(), ZR_LOG_DEBUG1,
      state.name << kMediator
                 << (started ? L"(re)started user listener reporting." : L"suspended/stopped user listener reporting.")
                 << L", " << backlog << L", lowWatermark=" << state.sizes.low);
}

ZrChangeId QueryCallbackMediator::changeIdOf(const ZrRecord* record) {
  bool client = true;
  {
    ZrMutexLock lock(m_lock);
    client = m_useClientChid;
  }
  if (record == nullptr) {
    ZR_LOG_LOC(tcqLog(), ZR_LOG_ERROR, name() << L" ZrRecord is NULL");
    return 0;
  }
  if (client) {
    int64_t value = 0;
    const ZrRecordField field = record->lookupField(kClientChidField);
    if (!field.isValid() || !field.getInt64(value)) return 0;
    return value;
  }
  bool ok = false;
  const int64_t chid = ZrDatastoreObject::readChangeId(*record, ok);
  if (!ok) {
    ZR_LOG_LOC(tcqLog(), ZR_LOG_ERROR, name() << L" ZrRecord does not contain change id");
    return -1;
  }
  return chid;
}

bool QueryCallbackMediator::admit(Op op, const ZrRecord* record) {
  enum class Outcome { kIgnored, kRestart, kRepeated, kPassed };
  const ZrChangeId chid = changeIdOf(record);
  bool found = false;
  const std::wstring dsid = record != nullptr ? ZrDatastoreObject::readDsIdIfPresent(*record, found).getPath() : L"";
  // Read before the lock: the user's count takes the pool's lock.
  const size_t backlog = admissionBacklog();
  Outcome outcome = Outcome::kPassed;
  RunState state;
  QueryExecutor* executor = nullptr;
  {
    ZrMutexLock lock(m_lock);
    if (!m_reporting) {
      outcome = Outcome::kIgnored;
    } else if (m_phase == kPhaseOpen && !m_restartRequested && m_highWatermark != 0 && backlog >= m_highWatermark) {
      // Not counted and not remembered: the reopened query delivers it again.
      outcome = Outcome::kRestart;
      m_restartRequested = true;
      m_reporting = false;
      executor = holdExecutor();
    } else if (found && chid == m_lastChid && m_passedAtLastChid.count({op, dsid}) != 0) {
      // Read again after a resume at this change id.
      outcome = Outcome::kRepeated;
    } else {
      ++m_callbacks;
      if (chid > m_lastChid) {
        m_lastChid = chid;
        m_passedAtLastChid.clear();
      }
      if (found && chid == m_lastChid) m_passedAtLastChid.insert({op, dsid});
    }
    // The per-record lines are debug ones: their figures are copied only
    // when they are written.
    if (outcome == Outcome::kRestart || tcqLog()->isEnabled(ZR_LOG_DEBUG3)) state = runState();
  }
  const HeldExecutor held(this, executor);
  const wchar_t* opName = op == Op::kUpdate ? L"handleUpdate" : L"handleRemove";
  switch (outcome) {
    case Outcome::kIgnored:
      ZR_LOG(tcqLog(), ZR_LOG_DEBUG3,
             state.name << kMediator << opName << L" ignored because in middle of query restarting.");
      return false;
    case Outcome::kRestart: {
      // What this batch passed on so far goes first: the restart waits for
      // the backlog it adds to.
      postGathered();
      const std::wstring text = backlogText();
      ZR_LOG(tcqLog(), ZR_LOG_INFO,
             state.name << kMediator << L"restartQuery. requesting restart query." << L" last chid=" << state.lastChid
                        << L", " << text);
      if (executor != nullptr) executor->restartQuery(state.sizes.high, state.sizes.low);
      logReporting(false, state, text);
      return false;
    }
    case Outcome::kRepeated:
      ZR_LOG(tcqLog(), ZR_LOG_DEBUG3, state.name << kMediator << opName << L" already passed on: " << dsid);
      return false;
    case Outcome::kPassed:
      ZR_LOG(tcqLog(), ZR_LOG_DEBUG3,
             state.name << kMediator << opName << L". numCallbacks=" << state.callbacks << L", this chid=" << chid
                        << L", max=" << state.lastChid << L", report=" << true << L", phase=" << phaseName(state.phase)
                        << L", " << backlogText());
      return true;
  }
  return false;
}

void QueryCallbackMediator::handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes,
                                         bool flag) {
  if (!admit(Op::kUpdate, record.get())) return;
  passOn(ForwardedRecord{std::move(record), std::move(changes), /*update=*/true, flag});
}

void QueryCallbackMediator::handleRemove(std::unique_ptr<ZrRecord> record, bool flag) {
  if (!admit(Op::kRemove, record.get())) return;
  passOn(ForwardedRecord{std::move(record), nullptr, /*update=*/false, flag});
}

void QueryCallbackMediator::reportRunEnd(const wchar_t* operation, const RunEnd& end, const std::wstring& backlog) {
  const HeldExecutor held(this, end.executor);
  const RunState& state = end.state;
  ZR_LOG(tcqLog(), ZR_LOG_INFO,
         state.name << kMediator << operation << L". batchSize=" << state.sizes.batchSize << L", callbacks="
                    << state.callbacks << L", lastChid=" << state.lastChid << L", phase=" << phaseName(state.phase)
                    << L", " << backlog);
  if (end.stoppedReporting) logReporting(false, state, backlog);
  // Posted before the executor hears of the end, so that a blocked execute
  // returns after it was queued.
  if (end.userCallback != nullptr) post(end.userCallback);
  if (end.executor != nullptr) end.executor->queryCompleted(end.more, state.sizes);
}

void QueryCallbackMediator::updatesComplete() {
  const std::wstring backlog = backlogText();
  RunEnd end;
  {
    ZrMutexLock lock(m_lock);
    end.state = runState();
    // A batch that passed anything on may be followed by more, also when
    // it came back short: the store counts toward max_res the records the
    // volume then keeps from this session. Only an empty batch ends.
    end.more = m_batchSize != 0 && m_callbacks != 0;
    if (!end.more && m_needUpdatesComplete && !m_updatesCompleteDelivered) {
      end.userCallback = &deliverUpdatesComplete;
      m_updatesCompleteDelivered = true;
    }
    // Before the executor hears of the end: the next run it starts turns
    // reporting on again.
    if (end.more) {
      m_reporting = false;
      end.stoppedReporting = true;
    } else if (m_phase == kPhaseInitExec) {
      m_phase = kPhaseOpen;
    } else if (m_phase == kPhaseExecuting) {
      m_phase = kPhaseIdle;
    }
    end.executor = holdExecutor();
  }
  reportRunEnd(L"updatesComplete", end, backlog);
}

void QueryCallbackMediator::handleReopening() { post(&deliverReopening); }

void QueryCallbackMediator::handleError() {
  const std::wstring backlog = backlogText();
  RunEnd end;
  {
    ZrMutexLock lock(m_lock);
    end.state = runState();
    end.userCallback = &deliverError;
    // A batched execution ends; a live query stays as it is.
    if (m_phase == kPhaseExecuting) end.executor = holdExecutor();
  }
  reportRunEnd(L"handleError", end, backlog);
}

void QueryCallbackMediator::prepareForExecQuery(QueryExecutor* executor, ZrChangeId chid, uint32_t batchSize,
                                                bool useClientChid, const std::wstring& name) {
  const std::wstring backlog = backlogText();
  RunState state;
  {
    ZrMutexLock lock(m_lock);
    m_name = name;
    m_executor = executor;
    m_useClientChid = useClientChid;
    m_lastChid = chid;
    m_passedAtLastChid.clear();
    m_batchSize = batchSize;
    m_lowWatermark = 0;
    m_callbacks = 0;
    m_needUpdatesComplete = true;
    m_updatesCompleteDelivered = false;
    m_aborted = false;
    m_phase = kPhaseExecuting;
    m_highWatermark = 0;
    m_restartRequested = false;
    m_reporting = true;
    state = runState();
  }
  logReporting(true, state, backlog);
  ZR_LOG(tcqLog(), ZR_LOG_DEBUG2,
         state.name << kMediator << L"prepareForExecQuery. batchSize=" << batchSize << L", watermark=" << 0
                    << L", lastChid=" << chid);
}

void QueryCallbackMediator::prepareForAnotherBatch() {
  const std::wstring backlog = backlogText();
  RunState state;
  {
    ZrMutexLock lock(m_lock);
    // The aborted flag stays: an executor that is going stays gone.
    m_callbacks = 0;
    m_updatesCompleteDelivered = false;
    m_highWatermark = 0;
    m_restartRequested = false;
    m_reporting = true;
    state = runState();
  }
  logReporting(true, state, backlog);
  ZR_LOG(tcqLog(), ZR_LOG_DEBUG2,
         state.name << kMediator << L"prepareForAnotherBatch. batchSize=" << state.sizes.batchSize << L", lastChid="
                    << state.lastChid);
}

void QueryCallbackMediator::prepareForOpenQueryWithInitExec(QueryExecutor* executor, ZrChangeId chid,
                                                            uint32_t batchSize, uint32_t high, uint32_t low,
                                                            bool needUpdatesComplete, bool useClientChid,
                                                            const std::wstring& name) {
  {
    ZrMutexLock lock(m_lock);
    m_name = name;
    m_executor = executor;
    m_useClientChid = useClientChid;
    m_lastChid = chid;
    m_passedAtLastChid.clear();
    m_aborted = false;
  }
  reprepareForOpenQueryWithInitExec(batchSize, high, low, needUpdatesComplete);
}

void QueryCallbackMediator::reprepareForOpenQueryWithInitExec(uint32_t batchSize, uint32_t high, uint32_t low,
                                                              bool needUpdatesComplete) {
  const std::wstring backlog = backlogText();
  RunState state;
  {
    ZrMutexLock lock(m_lock);
    m_callbacks = 0;
    m_batchSize = batchSize;
    m_needUpdatesComplete = needUpdatesComplete;
    m_updatesCompleteDelivered = false;
    m_highWatermark = high;
    m_lowWatermark = (high == 0 || low >= high) ? 0 : low;
    m_restartRequested = false;
    m_phase = kPhaseInitExec;
    m_reporting = true;
    state = runState();
  }
  logReporting(true, state, backlog);
  ZR_LOG(tcqLog(), ZR_LOG_DEBUG2,
         state.name << kMediator << L"prepareForOpenQueryWithInitExec. watermarks=" << state.sizes.low << L"<" << high
                    << L", batchSize=" << batchSize << L", lastChid=" << state.lastChid << L", needUpdatesComplete="
                    << needUpdatesComplete);
}

bool QueryCallbackMediator::waitForLowWatermark() {
  ZrClock& clock = ZrClock::current();
  bool aborted = false;
  uint32_t low = 0;
  for (;;) {
    // Read before the abort flag and the backlog: an abort or a callback
    // that completes after they were read ends the wait below at once.
    const uint64_t seen = m_backlogSignal->generation();
    {
      ZrMutexLock lock(m_lock);
      aborted = m_aborted;
      low = m_lowWatermark;
    }
    // Set before the backlog is read: a callback that completed before
    // that is seen in it.
    m_backlogSignal->setWakeAt(low);
    if (aborted || userBacklog() <= low) break;
    m_backlogSignal->waitForRing(seen, clock, clock.now() + std::chrono::milliseconds(kBacklogRecheckMillis));
  }
  m_backlogSignal->setWakeAt(BacklogSignal::kNobody);
  ZR_LOG(tcqLog(), ZR_LOG_INFO,
         name() << kMediator << L"waitForLowWatermark end." << L", " << backlogText() << L", lowWatermark=" << low
                << L" aborted:" << aborted);
  return !aborted;
}

void QueryCallbackMediator::cancelQueuedCallbacks() {
  // Cancels without stopping the group: closing the working query then
  // waits for a callback that is running and stops the group.
  getTaskGroup()->cancelAll(false);
}

void QueryCallbackMediator::abort() {
  ZrMutexLock lock(m_lock);
  m_aborted = true;
  m_executor = nullptr;
  // A control task waiting for the low watermark looks again and ends.
  m_backlogSignal->ring();
  // A run's end or a restart request may be calling the executor now.
  while (m_executorCalls != 0) m_executorReleased.wait(lock.unique());
}

bool QueryCallbackMediator::isAborted() {
  ZrMutexLock lock(m_lock);
  return m_aborted;
}

ResumePoint QueryCallbackMediator::resumePoint() {
  ZrMutexLock lock(m_lock);
  return ResumePoint{m_lastChid, m_passedAtLastChid.size()};
}

uint32_t QueryCallbackMediator::batchSize() {
  ZrMutexLock lock(m_lock);
  return m_batchSize;
}

}  // namespace zrtcq_internal
