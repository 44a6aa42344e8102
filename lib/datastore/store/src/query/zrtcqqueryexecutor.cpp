// The executor of a ZrTrafficControlledQuery: the working query, the worker
// thread with its control tasks, and what the end of a batch means in each
// mode.

#include <algorithm>
#include <memory>
#include <utility>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "query/zrtcqinternal.h"

namespace zrtcq_internal {

namespace {
constexpr const wchar_t* kRunner = L" QueryRunner(ZrTrafficControlledQuery). ";
constexpr const wchar_t* kExecutor = L" QueryExecutor(ZrTrafficControlledQuery)";
}  // namespace

// ---- Control tasks ----

void ExecQueryRestartTask::run() {
  m_mediator->prepareForAnotherBatch();
  m_executor->waitForWorkingQueryClosed();
  if (!m_mediator->waitForLowWatermark()) return;
  if (!m_executor->isRunning()) {
    // Closed meanwhile: the caller's execute ends.
    m_executor->releaseExecute();
    return;
  }
  m_executor->runBatch(/*firstRun=*/false);
}

void OpenQueryWithInitialExecRestartTask::run() {
  m_mediator->cancelQueuedCallbacks();
  ZR_LOG(tcqLog(), ZR_LOG_INFO, m_executor->name() << L" QueryControlTask. mediator canceled. closing ZrQuery.");
  m_executor->closeWorkingQuery();
  if (!m_mediator->waitForLowWatermark()) return;
  // A query closed by its owner stays closed.
  if (!m_executor->isRunning()) return;
  m_mediator->reprepareForOpenQueryWithInitExec(m_batchSize, m_high, m_low, m_needUpdatesComplete);
  m_executor->runBatch(/*firstRun=*/false);
}

// ---- Behaviours ----

void ExecQueryUpdatesCompleteBehavior::moreBatches(const Watermarks& /*sizes*/) {
  m_executor->post(std::make_unique<ExecQueryRestartTask>(m_executor->mediator(), m_executor));
}

void ExecQueryUpdatesCompleteBehavior::endOfAllBatches() {
  m_executor->clearRunning();
  m_executor->releaseExecute();
}

void OpenQueryWithInitialExecUpdatesCompleteBehavior::moreBatches(const Watermarks& sizes) {
  const uint32_t batch = std::min(sizes.high - sizes.low, sizes.batchSize);
  m_executor->post(std::make_unique<OpenQueryWithInitialExecRestartTask>(m_executor, m_executor->mediator(), batch,
                                                                         sizes.high, sizes.low, true));
}

void OpenQueryWithInitialExecUpdatesCompleteBehavior::endOfAllBatches() {
  // The query stays open as a pure open query; this replaces the behaviour
  // (kept alive by the caller's reference until it returns).
  m_executor->setMode(kModePureOpen);
}

void PureOpenQueryUpdatesCompleteBehavior::moreBatches(const Watermarks& sizes) {
  m_executor->post(std::make_unique<OpenQueryWithInitialExecRestartTask>(
      m_executor, m_executor->mediator(), sizes.high - sizes.low, sizes.high, sizes.low, false));
}

void PureOpenQueryUpdatesCompleteBehavior::endOfAllBatches() {}

// ---- QueryExecutor ----

QueryExecutor::QueryExecutor(QueryInfo& info, QueryCallbackMediator* mediator)
    : m_info(info), m_mediator(mediator), m_worker(L"ZrTcqControl") {
  m_worker.start();
}

QueryExecutor::~QueryExecutor() {
  // A restart waiting for the low watermark ends, and nothing more runs.
  m_mediator->abort();
  m_worker.requestAbort();
  m_worker.join();
  closeWorkingQuery();
  std::shared_ptr<ZrQuery> query;
  {
    ZrMutexLock lock(m_lock);
    m_behavior.reset();
    query = std::move(m_query);
  }
}

bool QueryExecutor::isRunning() {
  ZrMutexLock lock(m_lock);
  return m_running;
}

int QueryExecutor::mode() {
  ZrMutexLock lock(m_lock);
  return m_mode;
}

void QueryExecutor::setMode(int mode) {
  std::shared_ptr<UpdatesCompleteBehavior> behavior;
  switch (mode) {
    case kModeExec:
      behavior = std::make_shared<ExecQueryUpdatesCompleteBehavior>(this);
      break;
    case kModePureOpen:
      behavior = std::make_shared<PureOpenQueryUpdatesCompleteBehavior>(this);
      break;
    case kModeOpenWithInitExec:
      behavior = std::make_shared<OpenQueryWithInitialExecUpdatesCompleteBehavior>(this);
      break;
    default:
      ZR_LOG_LOC(tcqLog(), ZR_LOG_ERROR, name() << L" invalid mode " << mode);
      return;
  }
  ZrMutexLock lock(m_lock);
  m_mode = mode;
  m_behavior = std::move(behavior);
}

std::shared_ptr<ZrQuery> QueryExecutor::workingQuery() {
  ZrMutexLock lock(m_lock);
  return m_query;
}

void QueryExecutor::execute() {
  if (m_countdown.getCount() > 0) {
    ZR_LOG_LOC(
        tcqLog(), ZR_LOG_ERROR,
        name() << kExecutor << L" execute called while executing. execute can't be called from multiple threads");
    return;
  }
  m_countdown.increment();
  {
    ZrMutexLock lock(m_lock);
    m_batchCount = 0;
    m_running = true;
    m_notifyMask = kExecuteNotifyMask;
  }
  runBatch(/*firstRun=*/true);
  m_countdown.wait();
  waitForWorkingQueryClosed();
}

void QueryExecutor::openWithInitExec() {
  {
    ZrMutexLock lock(m_lock);
    m_running = true;
    m_notifyMask = kOpenNotifyMask;
  }
  runBatch(/*firstRun=*/true);
}

void QueryExecutor::runBatch(bool firstRun) {
  const ResumePoint from = m_mediator->resumePoint();
  std::shared_ptr<ZrQuery> query = m_info.buildQuery(m_mediator->batchSize(), from, firstRun);
  int mode = 0;
  ZrQuery::NotifyMask mask = 0;
  {
    ZrMutexLock lock(m_lock);
    m_query = query;
    mode = m_mode;
    mask = m_notifyMask;
  }
  // A reopen reads again what the live query dropped or never saw while it
  // was not passing records on; a removal then is a removed record, which
  // an execution leaves out unless asked for.
  if (mode != kModeExec && !firstRun && (mask & ZrQuery::kNotifyRemovedLive) != 0) {
    mask |= ZrQuery::kNotifyRemovedExecute;
  }
  try {
    if (mode == kModeExec) {
      query->execute(m_mediator, mask);
      ZR_LOG(tcqLog(), ZR_LOG_DEBUG2, name() << kRunner << L"executed ZrQuery " << query.get());
    } else {
      query->open(m_mediator, mask | ZrQuery::kNotifyLive, false);
      ZR_LOG(tcqLog(), ZR_LOG_DEBUG2, name() << kRunner << L"opened ZrQuery with init exec " << query.get());
    }
  } catch (const ZrException& e) {
    // A query that could not run ends the run as an error does.
    ZR_LOG_LOC(tcqLog(), ZR_LOG_ERROR, name() << kRunner << L"running ZrQuery threw " << e.text());
    if (mode == kModeExec) {
      clearRunning();
      releaseExecute();
    }
  }
}

void QueryExecutor::close() {
  std::shared_ptr<ZrQuery> query;
  {
    ZrMutexLock lock(m_lock);
    m_running = false;
    query = m_query;
  }
  if (query) {
    query->close();
    ZR_LOG(tcqLog(), ZR_LOG_DEBUG2, name() << kRunner << L"closed ZrQuery " << query.get());
  }
  // A caller blocked in execute returns once the working query is closed.
  releaseExecute();
}

void QueryExecutor::closeWorkingQuery() {
  std::shared_ptr<ZrQuery> query = workingQuery();
  if (!query) return;
  query->close();
  ZR_LOG(tcqLog(), ZR_LOG_DEBUG2, name() << kRunner << L"closed ZrQuery " << query.get());
}

void QueryExecutor::waitForWorkingQueryClosed() {
  std::shared_ptr<ZrQuery> query = workingQuery();
  if (query) query->waitUntilClosed();
}

void QueryExecutor::queryCompleted(bool more, const Watermarks& sizes) {
  std::shared_ptr<UpdatesCompleteBehavior> behavior;
  uint32_t count = 0;
  {
    ZrMutexLock lock(m_lock);
    if (!m_running) return;
    count = ++m_batchCount;
    behavior = m_behavior;
  }
  if (more) {
    ZR_LOG(tcqLog(), ZR_LOG_DEBUG2,
           name() << kExecutor << L"::queryCompleted. more batch to run. batchCount=" << count);
    if (behavior) behavior->moreBatches(sizes);
  } else {
    ZR_LOG(tcqLog(), ZR_LOG_DEBUG2,
           name() << kExecutor << L"::queryCompleted. end of all batches. batchCount=" << count);
    if (behavior) behavior->endOfAllBatches();
  }
}

void QueryExecutor::restartQuery(uint32_t high, uint32_t low) {
  const int current = mode();
  if (current != kModePureOpen && current != kModeOpenWithInitExec) {
    ZR_LOG_LOC(tcqLog(), ZR_LOG_ERROR, name() << L" invalid mode " << current);
    return;
  }
  post(std::make_unique<OpenQueryWithInitialExecRestartTask>(this, m_mediator, high - low, high, low,
                                                             current == kModeOpenWithInitExec));
}

void QueryExecutor::post(std::unique_ptr<QueryControlTask> task) { m_worker.post(std::move(task)); }

void QueryExecutor::releaseExecute() {
  if (m_countdown.getCount() > 0) m_countdown.setCount(0);
}

void QueryExecutor::clearRunning() {
  ZrMutexLock lock(m_lock);
  m_running = false;
}

}  // namespace zrtcq_internal
