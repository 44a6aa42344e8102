/*
 * Runs a datastore query through a session and passes the records found to a listener. A run
 * claims the closed query, binds the listener and calls the session without holding m_mutex;
 * execute() also ends the run, while a query started by open() or executeAsync() is ended by
 * close(). testRecord() decides whether a record belongs to the query, and the handle and notify
 * methods turn results into tasks on the listener's task group, batching records where they can.
 * m_mutex guards the definition, the state, the listener and the batches they share.
 */
#include "query/zrquery.h"

#include <memory>
#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrdatastoretypenames.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "query/zrmembershipspec.h"
#include "query/zrquerylistener.h"
#include "query/zrquerynotificationtask.h"
#include "query/zrquerysession.h"
#include "query/zrrecordchanges.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "response/zrvolumestatus.h"
#include "task/zrtaskgroup.h"

namespace {

ZrLogger* queryLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.query");
  return log;
}

// Record fields of a query.
constexpr const char* kNotifyMaskField = "notify_mask";
constexpr const char* kChidMinField = "chid_min";
constexpr const char* kIgnoreChidMinField = "ignore_chid_min";
constexpr const char* kQueryTestSpecsField = "test_specs";
constexpr const char* kPathField = "path";
constexpr const char* kIdField = "id";
constexpr const char* kNameField = "name";
constexpr const char* kHintsField = "hints";
constexpr const char* kMaxResField = "max_res";

// Fields of a tested datastore record.
constexpr const char* kDeletedField = "d";
constexpr const char* kChangeIdField = "ch";

constexpr const wchar_t kNotClosedMessage[] = L"Cannot execute query when is not closed.";

// The status of a run on a query without a session.
constexpr int32_t kNoSessionStatus = ZrVolumeStatus::ERROR;

}  // namespace

// ---- TestSpecIterator ----

bool ZrQuery::TestSpecIterator::next(const TestSpec*& spec) {
  ZrMutexLock lock(m_query.m_mutex);
  if (m_next >= m_query.m_testSpecs.size()) return false;
  // The pointer leads into m_testSpecs, so it must not be kept across an addTestSpec(), which may
  // move the elements.
  spec = &m_query.m_testSpecs[m_next++];
  return true;
}

// ---- Construction ----

ZrQuery::ZrQuery(ZrQuerySession* session) : m_session(session) {}

ZrQuery::ZrQuery(ZrQuerySession* session, const ZrDsId& path, ZrChangeId chidMin)
    : m_session(session), m_notifyMask(0), m_chidMin(chidMin), m_path(path) {}

// Copies by saving and loading, so just the fields named in exchange() come across. The session,
// listener, state and auth token do not; the copy needs a session of its own before it can run.
ZrQuery::ZrQuery(const ZrQuery& other) : ZrObject() {
  ZrRecord record;
  const_cast<ZrQuery&>(other).save(record);
  load(record);
}

ZrQuery::~ZrQuery() {
  try {
    // This can block, as close() waits for another thread's state change and for the listener to
    // shut down. An exception leaving a destructor would end the program.
    close();
  } catch (...) {
    // Destruction goes on.
  }
}

void ZrQuery::exchange(ZrRecordExchange& ex) {
  ZrMutexLock lock(m_mutex);
  ZrObject::exchange(ex);
  exchangeInt32Field(ex, kNotifyMaskField, m_notifyMask);
  exchangeInt64Field(ex, kChidMinField, m_chidMin);
  exchangeBoolField(ex, kIgnoreChidMinField, m_ignoreChidMin);
  exchangeObjectVectorField(ex, kQueryTestSpecsField, m_testSpecs);
  exchangePathField(ex, kPathField, m_path);
  exchangeInt32Field(ex, kIdField, m_id);
  exchangeStringFieldWithDefault(ex, kNameField, m_name, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, kHintsField, m_hints, ZrRecordAccess::kKeepFlags);
  exchangeInt32FieldWithDefault(ex, kMaxResField, m_maxRes, 0, ZrRecordAccess::kKeepFlags);
}

// ---- Definition ----

void ZrQuery::requireClosedLocked(const wchar_t* message) const {
  // The caller holds m_mutex, so no run can start between this check and the change that follows
  // it.
  if (m_state != kClosed) ZR_THROW(queryLog(), ZrQueryException(message));
}

void ZrQuery::setPath(const ZrDsId& path) {
  ZrMutexLock lock(m_mutex);
  requireClosedLocked(L"Cannot change path while query is not closed.");
  m_path = path;
}

// Resolves the path against base: an empty path becomes base, a relative one is appended to it, an
// absolute one stays. Once the path is absolute, further calls change nothing. Unlike setPath(),
// this doesn't ask for a closed query.
ZrDsId ZrQuery::placeUnder(const ZrDsId& base) {
  ZrMutexLock lock(m_mutex);
  if (m_path.isEmpty()) {
    m_path = base;
  } else if (!m_path.isAbsolute()) {
    m_path = ZrDsId(base.appended(m_path));
  }
  return m_path;
}

void ZrQuery::setChidMin(ZrChangeId chidMin, bool ignore) {
  ZrMutexLock lock(m_mutex);
  requireClosedLocked(L"Cannot change change id while query is not closed.");
  m_chidMin = chidMin;
  m_ignoreChidMin = ignore;
}

void ZrQuery::setNotifyMask(NotifyMask mask) {
  ZrMutexLock lock(m_mutex);
  requireClosedLocked(L"Cannot change notify mask while query is not closed.");
  m_notifyMask = mask;
}

void ZrQuery::addTestSpec(const ZrObjectType& type, std::unique_ptr<ZrTestOp> testOp,
                          std::unique_ptr<ZrMembershipSpec> memberSpec, const std::string& orderByField,
                          bool orderAscend, int32_t resMax, int32_t resFirst) {
  ZrMutexLock lock(m_mutex);
  requireClosedLocked(L"Cannot change tests while query is not closed.");
  if (!type.isA(ZrObjectType::rootName())) {
    ZR_THROW(queryLog(), ZrQueryException(L"Cannot query on type that are not ZrObjects."));
  }
  m_testSpecs.emplace_back(type, std::move(testOp), std::move(memberSpec), orderByField, orderAscend, resMax, resFirst);
}

void ZrQuery::addTest(const ZrObjectType& type, std::unique_ptr<ZrTestOp> testOp, int32_t resMax, int32_t resFirst) {
  addTestSpec(type, std::move(testOp), nullptr, std::string(), true, resMax, resFirst);
}

void ZrQuery::setSession(ZrQuerySession* session, bool ownsSession) {
  ZrMutexLock lock(m_mutex);
  requireClosedLocked(L"Cannot change session while query is not closed.");
  m_session = session;
  m_ownsSession = ownsSession;
}

void ZrQuery::setGatherLiveNotifications(bool gather) {
  ZrMutexLock lock(m_mutex);
  m_gatherLive = gather;
  // This drops just the query's share of the batch. The task already queued holds its own, so
  // records gathered so far are still delivered.
  if (!gather) m_liveBatch.reset();
}

// ---- Other fields ----

// One call into the session made without the mutex.
class ZrQuery::SessionUse {
 public:
  // Counting the use keeps a close() on another thread from deleting an owned session during the
  // call. Without a session nothing is counted, so the destructor has nothing to release.
  explicit SessionUse(ZrQuery& query) : m_query(query), m_session(query.useSession()) {}
  ~SessionUse() {
    if (m_session != nullptr) m_query.releaseSession();
  }
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;
  ZrQuerySession* get() const { return m_session; }

 private:
  ZrQuery& m_query;
  ZrQuerySession* const m_session;
};

ZrQuerySession* ZrQuery::useSession() {
  ZrMutexLock lock(m_mutex);
  // Counted under the same lock that reads the pointer, so close() can't retire the session in
  // between.
  if (m_session != nullptr) ++m_sessionUses;
  return m_session;
}

void ZrQuery::releaseSession() {
  // Declared outside the locked block so that the retired sessions are destroyed after m_mutex is
  // released. They are taken when the last use ends: with two calls under way, the first to return
  // leaves them alone.
  std::vector<std::unique_ptr<ZrQuerySession>> retired;
  {
    ZrMutexLock lock(m_mutex);
    if (--m_sessionUses == 0) retired.swap(m_retiredSessions);
  }
}

// Takes no count, unlike useSession(), so the pointer may dangle once close() has deleted an owned
// session.
ZrQuerySession* ZrQuery::getSession() const {
  ZrMutexLock lock(m_mutex);
  return m_session;
}

void ZrQuery::setId(uint32_t id) {
  ZrMutexLock lock(m_mutex);
  m_id = id;
}

uint32_t ZrQuery::getId() const {
  ZrMutexLock lock(m_mutex);
  return m_id;
}

void ZrQuery::setName(const std::wstring& name) {
  ZrMutexLock lock(m_mutex);
  m_name = name;
}

std::wstring ZrQuery::getName() const {
  ZrMutexLock lock(m_mutex);
  return m_name;
}

void ZrQuery::setHints(const std::wstring& hints) {
  ZrMutexLock lock(m_mutex);
  m_hints = hints;
}

std::wstring ZrQuery::getHints() const {
  ZrMutexLock lock(m_mutex);
  return m_hints;
}

void ZrQuery::setMaxRes(uint32_t maxRes) {
  ZrMutexLock lock(m_mutex);
  m_maxRes = maxRes;
}

uint32_t ZrQuery::getMaxRes() const {
  ZrMutexLock lock(m_mutex);
  return m_maxRes;
}

void ZrQuery::setAuthToken(const ZrAuthToken& token) {
  ZrMutexLock lock(m_mutex);
  m_authToken = token;
}

ZrAuthToken ZrQuery::getAuthToken() const {
  ZrMutexLock lock(m_mutex);
  return m_authToken;
}

ZrDsId ZrQuery::getPath() const {
  ZrMutexLock lock(m_mutex);
  return m_path;
}

ZrChangeId ZrQuery::getChidMin() const {
  ZrMutexLock lock(m_mutex);
  return m_chidMin;
}

bool ZrQuery::getIgnoreChidMin() const {
  ZrMutexLock lock(m_mutex);
  return m_ignoreChidMin;
}

ZrQuery::NotifyMask ZrQuery::getNotifyMask() const {
  ZrMutexLock lock(m_mutex);
  return m_notifyMask;
}

size_t ZrQuery::getTestSpecCount() const {
  ZrMutexLock lock(m_mutex);
  return m_testSpecs.size();
}

ZrQueryListener* ZrQuery::getListener() const {
  ZrMutexLock lock(m_mutex);
  return m_listener;
}

ZrQuery::State ZrQuery::getState() const {
  ZrMutexLock lock(m_mutex);
  return m_state;
}

bool ZrQuery::isOpen() const { return getState() != kClosed; }

bool ZrQuery::compareAndSetState(State newState, State expected) {
  ZrMutexLock lock(m_mutex);
  if (m_state != expected) return false;
  setStateLocked(newState);
  return true;
}

void ZrQuery::setState(State state) {
  ZrMutexLock lock(m_mutex);
  setStateLocked(state);
}

void ZrQuery::setStateLocked(State state) {
  if (m_state == state) return;
  m_state = state;
  // Wakes the threads in close() and waitUntilClosed(), which check the state again themselves.
  m_stateChanged.notify_all();
}

void ZrQuery::waitUntilClosed() const {
  ZrMutexLock lock(m_mutex);
  while (m_state != kClosed) m_stateChanged.wait(lock.unique());
}

// ---- Running ----

void ZrQuery::claim(State running) {
  // Checking and setting in one step lets a single caller win. The loser throws before it has
  // bound anything, so it can't disturb the listener of the run under way.
  if (!compareAndSetState(running, kClosed)) ZR_THROW(queryLog(), ZrQueryException(kNotClosedMessage));
}

void ZrQuery::bindListener(ZrQueryListener* listener, NotifyMask mask, bool ownsListener) {
  ZrMutexLock lock(m_mutex);
  // Replaces whatever setNotifyMask() set before.
  m_notifyMask = mask;
  m_listener = listener;
  m_ownsListener = ownsListener;
  // A run without a listener is allowed; queueTask() then drops its notifications.
  if (listener == nullptr) return;
  listener->setQuery(this);
  listener->start();
}

void ZrQuery::unbindListener() {
  ZrQueryListener* listener = nullptr;
  bool owned = false;
  {
    ZrMutexLock lock(m_mutex);
    // What an execution gathered is the listener's, as if queued at once.
    flushBatchLocked();
    m_liveBatch.reset();
    listener = m_listener;
    owned = m_ownsListener;
    m_listener = nullptr;
    m_ownsListener = false;
    // With an empty mask testRecord() rejects each record until a listener is bound again.
    m_notifyMask = 0;
    if (listener != nullptr) listener->setQuery(nullptr);
  }
  if (listener == nullptr) return;
  // Waiting for the listener's queued callbacks happens without the query's
  // mutex: a callback may still ask its query for its path or state, and the
  // listener is no longer reachable through the query, so no new
  // notification can reach it.
  try {
    listener->shutdown();
  } catch (...) {
    // An owned listener is deleted even when its shutdown fails, since no member points to it any
    // more.
    if (owned) delete listener;
    throw;
  }
  if (owned) delete listener;
}

void ZrQuery::unbindListenerQuietly() {
  try {
    unbindListener();
  } catch (...) {
    // The query ends closed whatever the listener's shutdown did.
  }
}

void ZrQuery::open(ZrQueryListener* listener, NotifyMask mask, bool ownsListener) {
  claim(kOpening);
  int32_t status = 0;
  try {
    bindListener(listener, mask, ownsListener);
    // The inner block undoes the binding when the session throws, and the outer one then undoes
    // the claim. The listener must go first: once the state is kClosed, another thread may claim
    // the query and bind its own.
    try {
      const SessionUse session(*this);
      status = session.get() == nullptr ? kNoSessionStatus : session.get()->openQuery(this);
    } catch (...) {
      unbindListenerQuietly();
      throw;
    }
  } catch (...) {
    setState(kClosed);
    throw;
  }
  if (status == 0) {
    // Set after the session has returned, so a close() that came in during kOpening has been
    // waiting and goes on from here.
    setState(kOpen);
    return;
  }
  // A refused open leaves nothing open on the volume side: the listener
  // hears of it, and the query is closed again so that it can be retried.
  ZR_LOG_LOC(queryLog(), ZR_LOG_ERROR, L"openQuery failed with status " << status);
  // Queued while the listener is still bound; after the unbinding, queueTask() would find no
  // listener and drop the error.
  notifyError();
  unbindListenerQuietly();
  setState(kClosed);
}

// Runs the query to its end on the calling thread. The listener stays the caller's, and the
// unbinding queues the last partial batch and shuts the listener down before this returns.
void ZrQuery::execute(ZrQueryListener* listener, NotifyMask mask) {
  claim(kExecuting);
  try {
    bindListener(listener, mask, false);
    const SessionUse session(*this);
    const int32_t status = session.get() == nullptr ? kNoSessionStatus : session.get()->executeQuery(this);
    if (status != 0) {
      ZR_LOG_LOC(queryLog(), ZR_LOG_ERROR, L"executeQuery failed with status " << status);
      notifyError();
    }
  } catch (...) {
    unbindListenerQuietly();
    setState(kClosed);
    throw;
  }
  unbindListenerQuietly();
  setState(kClosed);
}

// Returns with the query still in kExecuting and the listener bound, both when the session accepts
// and when it answers with an error status. The caller ends the run with close(). An exception, by
// contrast, undoes the binding and the claim here.
void ZrQuery::executeAsync(ZrQueryListener* listener, NotifyMask mask, bool ownsListener) {
  claim(kExecuting);
  int32_t status = 0;
  try {
    bindListener(listener, mask, ownsListener);
    try {
      const SessionUse session(*this);
      status = session.get() == nullptr ? kNoSessionStatus : session.get()->executeQueryAsync(this);
    } catch (...) {
      unbindListenerQuietly();
      throw;
    }
  } catch (...) {
    setState(kClosed);
    throw;
  }
  if (status != 0) {
    ZR_LOG_LOC(queryLog(), ZR_LOG_ERROR, L"executeQueryAsync failed with status " << status);
    notifyError();
  }
}

void ZrQuery::close() {
  State ending = kClosed;
  {
    // Another thread opening, notifying or closing the query moves it on.
    ZrMutexLock lock(m_mutex);
    // While another thread is opening the query this waits for kOpen and then closes it; while
    // another is closing it, this returns once that is done. It must not be called from inside the
    // session's openQuery() on the same thread, which would wait for itself.
    for (;;) {
      if (m_state == kClosed) return;
      if (m_state == kOpen || m_state == kExecuting) break;
      m_stateChanged.wait(lock.unique());
    }
    // Remembers which call the session needs, closeQuery() for an open query or stopQuery() for an
    // execution. Both ending states make queueTask() drop what arrives later.
    ending = m_state == kOpen ? kClosing : kStopping;
    flushBatchLocked();
    setStateLocked(ending);
  }
  ZrQuerySession* session = nullptr;
  bool ownsSession = false;
  {
    // Copied under the lock but called without it, since the session may come back to the query
    // for its path or definition.
    ZrMutexLock lock(m_mutex);
    session = m_session;
    ownsSession = m_ownsSession;
  }
  if (session != nullptr) {
    try {
      if (ending == kClosing) {
        session->closeQuery(this);
      } else {
        session->stopQuery(this);
      }
    } catch (...) {
      // The query ends closed whatever the session reports.
    }
    {
      // A call into the session still under way (an execution the stop
      // has not reached yet) deletes it when it returns.
      ZrMutexLock lock(m_mutex);
      // A closed query has lost its session, so it needs setSession() before it can run again;
      // until then open() ends in kNoSessionStatus. With a use still counted, an owned session
      // moves to m_retiredSessions and releaseSession() deletes it.
      m_session = nullptr;
      m_ownsSession = false;
      if (ownsSession && m_sessionUses > 0) {
        m_retiredSessions.emplace_back(session);
        ownsSession = false;
      }
    }
    if (ownsSession) delete session;
  }
  unbindListenerQuietly();
  setState(kClosed);
}

// Claims nothing, so it may be called in whatever state the query is. The count starts at
// 4294967295 and stays there when there is no session; count must not be null.
int32_t ZrQuery::getQueryResultCount(uint32_t* count) {
  *count = static_cast<uint32_t>(-1);
  // The session is asked without the mutex: the volume reads the query's
  // path and copies its definition while it counts.
  const SessionUse session(*this);
  const int32_t status = session.get() == nullptr ? kNoSessionStatus : session.get()->getQueryResultCount(this, count);
  if (status != 0) ZR_LOG_LOC(queryLog(), ZR_LOG_ERROR, L"query result count failed with status " << status);
  return status;
}

// ---- Evaluation ----

bool ZrQuery::testRecord(const ZrRecord& record, Counters* counters, bool live,
                         ZrRecursiveMembershipQueryTester* tester, ZrDsId* readPath) {
  // The mask, change id and path are checked before the test specs, because matching a spec moves
  // its counter: a record rejected here uses up no place in a page.
  ZrMutexLock lock(m_mutex);
  bool deleted = false;
  ZrRecordAccess::getBool(record, kDeletedField, deleted);  // missing counts as live
  // A deleted record needs the one bit for its case, live or during an execution. For other
  // records one bit out of kNotifyAnyLive is enough.
  const NotifyMask needed = deleted ? (live ? kNotifyRemovedLive : kNotifyRemovedExecute) : kNotifyAnyLive;
  if ((m_notifyMask & needed) == 0) {
    ZR_LOG(queryLog(), ZR_LOG_DEBUG2,
           L"testRecord(): non-valid life state or non-valid changeid: fail, record " << &record);
    return false;
  }
  if (!m_ignoreChidMin) {
    int64_t changeId = 0;
    // With a minimum of 100, change id 99 is rejected and 100 passes. A record without a change id
    // passes as well.
    if (ZrRecordAccess::getInt64(record, kChangeIdField, changeId) == ZrRecordAccess::kFound && changeId < m_chidMin) {
      return false;
    }
  }
  if (record.getObjectType().isA(zr_type_name::kDatastoreObject)) {
    bool ok = false;
    ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(record, ok);
    // A datastore object whose path can't be read is rejected too. Other types skip this check and
    // leave readPath as it was.
    if (!ok || !path.isDescendantOf(m_path)) {
      ZR_LOG(queryLog(), ZR_LOG_DEBUG2,
             L"testRecord(): record path " << path << L" is not under query path " << m_path);
      return false;
    }
    // Written before the specs are tried, so the caller may find a path here even when the record
    // is then rejected.
    if (readPath != nullptr) *readPath = std::move(path);
  } else {
    ZR_LOG(queryLog(), ZR_LOG_DEBUG1,
           L"testRecord(): Can't test record " << &record << L" is under query path " << m_path
                                               << L" because is is not a ZrDatastoreObject");
  }
  return matchTestSpecsLocked(counters, record, tester);
}

bool ZrQuery::matchTestSpecsLocked(Counters* counters, const ZrRecord& record,
                                   ZrRecursiveMembershipQueryTester* tester) {
  if (m_testSpecs.empty()) {
    ZR_LOG(queryLog(), ZR_LOG_DEBUG2, L"matchTestSpecs(): no test specs: pass, record " << &record);
    return true;
  }
  // The specs are alternatives and the first to pass ends the loop, so the counters of later specs
  // don't move for this record. A match outside its spec's page falls through to the next spec.
  for (size_t i = 0; i < m_testSpecs.size(); ++i) {
    const TestSpec& spec = m_testSpecs[i];
    bool passed = spec.testRecord(tester, record);
    if (passed && counters != nullptr && i < counters->size()) {
      // Each test pages on its own: the first resfirst matches are counted
      // and skipped, the next resmax delivered.
      const int32_t n = (*counters)[i];
      (*counters)[i] = n + 1;
      // Summed in 64 bits, as two large 32-bit values could overflow. With resfirst 10 and resmax
      // 5 the window ends at 15: counts 0 to 9 are skipped, 10 to 14 pass and 15 fails.
      const int64_t windowEnd = int64_t(spec.getResFirst()) + spec.getResMax();
      passed = n >= spec.getResFirst() && (spec.getResMax() == kNoLimit || n < windowEnd);
    }
    if (passed) return true;
    ZR_LOG(queryLog(), ZR_LOG_DEBUG3, L"matchTestSpecs(): a test spec failed " << static_cast<const ZrObject&>(spec));
  }
  ZR_LOG(queryLog(), ZR_LOG_DEBUG2, L"matchTestSpecs(): no test specs pass: fail, record " << &record);
  return false;
}

void ZrQuery::initCounters(Counters& counters) const {
  ZrMutexLock lock(m_mutex);
  // One counter for each spec, in the same order; testRecord() and limitReached() pair them by
  // index.
  counters.assign(m_testSpecs.size(), 0);
}

bool ZrQuery::limitReached(const Counters& counters) const {
  ZrMutexLock lock(m_mutex);
  // Without specs nothing is counted, so m_maxRes has no effect either.
  if (m_testSpecs.empty()) return false;
  // Zero means no overall limit. The sum runs over all specs, so a limit of 5 is reached by
  // counters 3 and 2, and it includes the matches skipped by resfirst.
  if (m_maxRes != 0) {
    uint64_t total = 0;
    for (int32_t n : counters) total += static_cast<uint32_t>(n);
    if (total >= m_maxRes) return true;
  }
  // The run may stop only when each spec has filled its page: resfirst 10 and resmax 5 need a
  // count of 15. A single spec without a limit keeps it going.
  for (size_t i = 0; i < m_testSpecs.size(); ++i) {
    const TestSpec& spec = m_testSpecs[i];
    if (spec.getResMax() == kNoLimit) return false;
    const int64_t n = i < counters.size() ? counters[i] : 0;
    if (n < int64_t(spec.getResFirst()) + spec.getResMax()) return false;
  }
  return true;
}

// ---- Notifications ----

void ZrQuery::flushBatchLocked() {
  if (!m_batch) return;
  // Moving the batch out empties m_batch, so the next record gathered starts a new one.
  std::unique_ptr<ZrRecordBatchTask> batch = std::move(m_batch);
  // Gathered while the listener was bound: it still is (unbinding flushes).
  if (m_listener != nullptr) m_listener->getTaskGroup()->addTask(std::move(batch));
}

bool ZrQuery::gatherLocked(std::unique_ptr<ZrRecord>& record, std::unique_ptr<ZrRecordChanges>& changes, bool flag,
                           bool remove) {
  // On false, record and changes are left untouched, so the caller can still pass them on; on
  // true, the batch has taken them.
  if (m_state != kExecuting || m_listener == nullptr) return false;
  if (!m_batch) m_batch = std::make_unique<ZrRecordBatchTask>(*m_listener, m_name);
  if (remove) {
    m_batch->addRemove(std::move(record), flag);
  } else {
    m_batch->addUpdate(std::move(record), std::move(changes), flag);
  }
  // A batch below this size waits until another task is queued, the query is closed or the
  // listener is unbound, each of which flushes it.
  if (m_batch->size() >= kExecutionBatchRecords) flushBatchLocked();
  return true;
}

bool ZrQuery::gatherLiveLocked(std::unique_ptr<ZrRecord>& record, std::unique_ptr<ZrRecordChanges>& changes, bool flag,
                               bool remove) {
  if (!m_gatherLive || m_state == kClosing || m_state == kStopping || m_listener == nullptr) return false;
  // A batch that refuses the record must leave record and changes in place, because they go into
  // the new batch below.
  if (m_liveBatch && m_liveBatch->add(record, changes, flag, remove)) return true;
  auto batch = std::make_shared<ZrRecordBatch>();
  (void)batch->add(record, changes, flag, remove);
  // The query and the queued task share this batch, so records that arrive later can join it
  // without a task of their own. It is kept here before the task takes over the local pointer.
  m_liveBatch = batch;
  m_listener->getTaskGroup()->addTask(std::make_unique<ZrRecordBatchTask>(*m_listener, m_name, std::move(batch)));
  return true;
}

template <class MakeTask>
void ZrQuery::queueTask(MakeTask&& makeTask) {
  ZrMutexLock lock(m_mutex);
  // The factory is not called in this case, so a payload it would have moved stays in the caller's
  // pointers.
  if (m_state == kClosing || m_state == kStopping || m_listener == nullptr) return;  // payload freed by caller
  // The records gathered before come first; later ones come after this.
  flushBatchLocked();
  // Ends the gathering, or a later record would join a batch queued before this task. For update
  // A, updatesComplete and update B, B would otherwise reach the listener ahead of the completion.
  m_liveBatch.reset();
  m_listener->getTaskGroup()->addTask(makeTask(*m_listener, m_name));
}

void ZrQuery::handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag) {
  ZR_LOG(queryLog(), ZR_LOG_DEBUG2, L"handleUpdate " << record.get());
  {
    // Tried in this order: the batch of an execution, the shared live batch, then a task of its
    // own. The lock is let go before queueTask() takes it, which is why queueTask() checks the
    // state and listener again.
    ZrMutexLock lock(m_mutex);
    if (gatherLocked(record, changes, flag, /*remove=*/false)) return;
    if (gatherLiveLocked(record, changes, flag, /*remove=*/false)) return;
  }
  // Capturing by reference is fine, as queueTask() runs the factory before it returns.
  queueTask([&](ZrQueryListener& listener, const std::wstring& name) {
    return std::make_unique<ZrUpdateObjectTask>(listener, name, std::move(record), std::move(changes), flag);
  });
}

void ZrQuery::handleRemove(std::unique_ptr<ZrRecord> record, bool flag) {
  ZR_LOG(queryLog(), ZR_LOG_DEBUG2, L"handleRemove " << record.get());
  {
    ZrMutexLock lock(m_mutex);
    // A removal carries no changes, but the gathering methods share one signature with updates and
    // take a reference.
    std::unique_ptr<ZrRecordChanges> none;
    if (gatherLocked(record, none, flag, /*remove=*/true)) return;
    if (gatherLiveLocked(record, none, flag, /*remove=*/true)) return;
  }
  queueTask([&](ZrQueryListener& listener, const std::wstring& name) {
    return std::make_unique<ZrRemoveObjectTask>(listener, name, std::move(record), flag);
  });
}

void ZrQuery::notifyFailTestSpec(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes) {
  ZR_LOG(queryLog(), ZR_LOG_DEBUG2, L"notifyFailTestSpec " << record.get());
  // Goes out as a task of its own and so closes the current batches, which keeps it in order with
  // the updates around it.
  queueTask([&](ZrQueryListener& listener, const std::wstring& name) {
    return std::make_unique<ZrFailTestSpecTask>(listener, name, std::move(record), std::move(changes));
  });
}

void ZrQuery::handleAccessRevoked(const ZrPath& path, ZrChangeId changeId, bool flag) {
  ZR_LOG(queryLog(), ZR_LOG_DEBUG2, L"handleAccessRevoked " << path);
  queueTask([&](ZrQueryListener& listener, const std::wstring& name) {
    return std::make_unique<ZrAccessRevokedTask>(listener, name, path, changeId, flag);
  });
}

void ZrQuery::handleAclUpdate() {
  ZR_LOG(queryLog(), ZR_LOG_DEBUG2, L"handleAclUpdate");
  queueTask([](ZrQueryListener& listener, const std::wstring& name) {
    return std::make_unique<ZrAclUpdateTask>(listener, name);
  });
}

void ZrQuery::notifyReopening() {
  ZR_LOG(queryLog(), ZR_LOG_DEBUG2, L"notifyReopening");
  queueTask([](ZrQueryListener& listener, const std::wstring& name) {
    return std::make_unique<ZrReopeningTask>(listener, name);
  });
}

void ZrQuery::notifyError() {
  ZR_LOG(queryLog(), ZR_LOG_DEBUG2, L"notifyError");
  queueTask([](ZrQueryListener& listener, const std::wstring& name) {
    return std::make_unique<ZrErrorTask>(listener, name);
  });
}

void ZrQuery::updatesComplete() {
  ZR_LOG(queryLog(), ZR_LOG_DEBUG2, L"updatesComplete");
  // The flush in queueTask() puts the last partial batch ahead of this task, so the listener has
  // been handed all gathered records before it hears of completion.
  queueTask([](ZrQueryListener& listener, const std::wstring& name) {
    return std::make_unique<ZrUpdatesCompleteTask>(listener, name);
  });
}
