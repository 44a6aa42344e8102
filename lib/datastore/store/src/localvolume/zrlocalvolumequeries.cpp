/*
 * Runs one-off queries and counts against a local volume and keeps the standing queries that later
 * changes are offered to. An execution checks the path and the caller's right to the bucket, then
 * passes the records found through a listener that delivers them, reports lost access or drops
 * them. Opening registers a query first and then runs it for its initial results. A saved change
 * goes to the queries of its record's bucket and to the bucketless ones. A reader-writer lock
 * guards the entries of a bucket, and a mutex in each entry makes its notifications take turns.
 */
#include "localvolume/zrlocalvolumequeries.h"

#include <algorithm>
#include <condition_variable>

#include "acl/zracl.h"
#include "db/zrdatabase.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "localvolume/zrlocalvolumedblistener.h"
#include "localvolume/zrlogslowquerytask.h"
#include "localvolume/zrquerynotification.h"
#include "localvolume/zrsingleresultdblistener.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "membershipcache/zrmembershipcache.h"
#include "membershipcache/zrmembershiplookup.h"
#include "metric/zrmetricaggregator.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "query/zrrecordchanges.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "response/zrvolumestatus.h"
#include "task/zrduetasktimer.h"
#include "task/zrtaskgroup.h"
#include "util/zrclock.h"
#include "volume/zrvolumeexception.h"
#include "zrlocalvolumerecordutil.h"

using zrlocalvolume::changeIdOf;
using zrlocalvolume::isDeleted;
using zrlocalvolume::kAclType;
using zrlocalvolume::pathOf;

namespace {

constexpr int32_t OK = ZrVolumeStatus::OK;
constexpr int32_t NOT_FOUND = ZrVolumeStatus::NOT_FOUND;
constexpr int32_t ACCESS_DENIED = ZrVolumeStatus::ACCESS_DENIED;
constexpr int32_t ERROR = ZrVolumeStatus::ERROR;
constexpr int32_t QUERY_DISALLOWED = ZrVolumeStatus::QUERY_DISALLOWED;
// The path of a query over the whole datastore.
constexpr wchar_t kWholeDatastorePath[] = L"/";

// Null stays null. Otherwise the query gets a copy of its own, because one change list is shared
// by all queries offered the same update.
std::unique_ptr<ZrRecordChanges> copyOf(const ZrRecordChanges* changes) {
  return changes != nullptr ? std::make_unique<ZrRecordChanges>(*changes) : nullptr;
}

// The slow-query reporter of one execution: a serial group on the volume's
// task manager with the first report due one second ahead. Leaving the
// scope drops the group's reports and stops it.
class SlowQueryReporter {
 public:
  SlowQueryReporter(ZrDueTaskTimer& timer, ZrTaskManager* manager, const ZrQuery& query, const ZrAuthToken& token)
      : m_timer(timer) {
    // Without a task manager there is no group, and the destructor has nothing to undo.
    if (manager == nullptr) return;
    m_group = ZrTaskGroup::create(manager, /*serial=*/true);
    m_timer.watch(m_group.get());
    m_timer.schedule(m_group.get(), std::make_unique<ZrLogSlowQueryTask>(timer, m_group.get(), query, token),
                     timer.clock().now() + ZrLogSlowQueryTask::kInterval);
    // Started last, when the timer already watches the group and the first report is scheduled.
    m_group->start();
  }
  ~SlowQueryReporter() {
    if (!m_group) return;
    m_timer.unwatch(m_group.get());
    m_group->stop();
  }
  // The destructor unwatches and stops the group, which must happen once for one execution, so the
  // reporter cannot be copied.
  SlowQueryReporter(const SlowQueryReporter&) = delete;
  SlowQueryReporter& operator=(const SlowQueryReporter&) = delete;

 private:
  ZrDueTaskTimer& m_timer;
  ZrTaskGroupPtr m_group;
};

}  // namespace

ZrLocalVolumeQueries::ZrLocalVolumeQueries(Dependencies dependencies)
    : m_log(zrGetLogger(L"datastore.local_volume")),
      m_perfLog(zrGetLogger(L"perf.datastore.local_volume")),
      m_clock(ZrClock::current()),
      m_database(dependencies.database),
      m_access(dependencies.access),
      m_membershipCache(dependencies.membershipCache),
      m_taskManager(dependencies.taskManager),
      m_recursiveTester(dependencies.recursiveTester),
      m_recordReader(std::move(dependencies.recordReader)),
      m_server(dependencies.server),
      m_slowQueryTimer(std::make_unique<ZrDueTaskTimer>()) {}

ZrLocalVolumeQueries::~ZrLocalVolumeQueries() = default;

// ---- Retries ----

int32_t ZrLocalVolumeQueries::runWithRetries(ZrLogger* log, const std::wstring& retryLine,
                                             const std::wstring& operation, const Attempt& attempt) {
  // Only ERROR is tried again. A refusal such as ACCESS_DENIED goes back after the first attempt,
  // and an exception leaves the loop at once. With ERROR followed by OK, the retry line is logged
  // once and OK is returned.
  for (int made = 1; made <= kMaxAttempts; ++made) {
    if (made > 1) ZR_LOG(log, ZR_LOG_INFO, retryLine);
    const int32_t status = attempt();
    if (status != ERROR) return status;
  }
  ZR_LOG_LOC(log, ZR_LOG_ERROR, operation << L": aborting after " << kMaxAttempts << L" failed attempts");
  return ERROR;
}

// ---- Common steps ----

bool ZrLocalVolumeQueries::refusesUnstorablePath(ZrLogger* log, const wchar_t* what, const ZrDsId& path) {
  size_t at = 0;
  const wchar_t* reason = ZrDsId::findRefusedCharacter(path.getPath(), at);
  if (reason == nullptr) return false;
  ZR_LOG_LOC(log, ZR_LOG_ERROR,
             what << L" " << ZrDsId::visibleForm(path.getPath()) << L": " << reason << L" at index " << at);
  return true;
}

// Reports a bad path by throwing, unlike refusesUnstorablePath, whose callers turn its answer into
// QUERY_DISALLOWED. Callers here must let the exception pass or handle it.
void ZrLocalVolumeQueries::validatePath(const ZrDsId& path) const {
  if (path.getComponentCount() < 1 || !path.isValid()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Bad path " << path.getPath());
    throw ZrVolumeException(L"invalid path");
  }
}

// Lets the whole datastore through as well. That is no grant of access: checkResultCount and
// executeLocked still demand a superuser for a path outside any bucket.
void ZrLocalVolumeQueries::validateQueryPath(const ZrDsId& path) const {
  if (path.getPath() == kWholeDatastorePath) return;
  validatePath(path);
}

void ZrLocalVolumeQueries::countRequest(int32_t requestType, const ZrAuthToken& token) {
  // The counter is optional; without one, requests simply go uncounted.
  if (m_requestCounter) m_requestCounter(requestType, token.getAgentName());
}

// ---- Counting ----

int32_t ZrLocalVolumeQueries::checkResultCount(const ZrAuthToken& token, ZrQuery& query) {
  const ZrDsId path = query.getPath();
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"getQueryResultCount path=" << path.getPath() << L" via auth token " << token.toString());
  // Comes before validateQueryPath, so a path with a refused character ends in a status and not in
  // an exception.
  if (refusesUnstorablePath(m_log, L"Bad query path", path)) return QUERY_DISALLOWED;
  validateQueryPath(path);
  if (ZrDsId::findBucketId(path) == kBucketless && !token.isSuperUser()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"query result count on non-user bucket by non-super user");
    return ACCESS_DENIED;
  }
  return OK;
}

namespace {

// Counts the records of a query that the requester may read.
class ZrReadableCountListener : public ZrDatabaseListener {
 public:
  // The listener borrows the token, the ACLs and the lookup from countResults and must not outlive
  // that call.
  ZrReadableCountListener(ZrLocalVolumeAccess& access, const ZrAuthToken& token, const ZrAcl* requesterAcl,
                          const ZrAcl* publicAcl, ZrMembershipLookup& lookup)
      : m_access(access), m_token(token), m_requesterAcl(requesterAcl), m_publicAcl(publicAcl), m_lookup(lookup) {}

  void handleRecord(ZrQuery* /*query*/, std::unique_ptr<ZrRecord> record) override {
    if (m_access.checkAccessWithAcls(m_requesterAcl, m_token, *record, m_publicAcl, m_lookup)) ++m_count;
  }
  int32_t count() const { return m_count; }

 private:
  ZrLocalVolumeAccess& m_access;
  const ZrAuthToken& m_token;
  const ZrAcl* const m_requesterAcl;
  const ZrAcl* const m_publicAcl;
  ZrMembershipLookup& m_lookup;
  int32_t m_count = 0;
};

}  // namespace

int32_t ZrLocalVolumeQueries::countResults(const ZrAuthToken& token, ZrQuery& query, uint32_t& count) {
  if (m_database == nullptr) return DBS_NOT_OPEN;
  const int32_t bucket = ZrDsId::findBucketId(query.getPath());
  // Whoever may read the whole bucket gets the database's own count, which loads no ACLs. For
  // others each match is fetched and checked: of 10 matches with 3 readable, the owner is told 10
  // and another user 3.
  const bool readsAll = token.isSuperUser() || ZrLocalVolumeAccess::isOwner(token, bucket);
  int32_t found = 0;
  ZrDatabaseStatus status = DBS_FAILURE;
  try {
    if (readsAll) {
      status = m_database->getQueryResultCount(query, found);
    } else {
      std::unique_ptr<ZrAcl> requesterAcl;
      std::unique_ptr<ZrAcl> publicAcl;
      m_access->loadRequesterAcl(bucket, token.getUserId(), requesterAcl);
      m_access->loadPublicAcl(bucket, publicAcl);
      const std::unique_ptr<ZrMembershipLookup> lookup = m_membershipCache->createLookup();
      ZrReadableCountListener readable(*m_access, token, requesterAcl.get(), publicAcl.get(), *lookup);
      // Counted over every match, as the database counts for the owner: a
      // page's window would cut the count to that page.
      const std::unique_ptr<ZrQuery> counting = ZrDatabase::copyWithoutTestWindows(query);
      status = m_database->executeQuery(counting.get(), &readable);
      found = readable.count();
    }
  } catch (const ZrVolumeException&) {
    throw;  // an ACL that cannot be read ends the operation
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getQueryResultCount threw " << e.text());
    return ERROR;
  }
  // The caller's count is written on success only; after a failure it keeps its earlier value.
  if (status == DBS_SUCCESS) count = static_cast<uint32_t>(found);
  return status;
}

// ---- Execution ----

int32_t ZrLocalVolumeQueries::executeOnce(const ZrAuthToken& token, ZrQuery& query) {
  const std::wstring name = query.getName();
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"executeQuery " << name);
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"executeQuery name=" << name << L" path=" << query.getPath().getPath() << L" via auth token "
                               << token.toString());
  // Lives until executeLocked returns or throws, so slow-query reports end together with the
  // execution.
  const SlowQueryReporter reporter(*m_slowQueryTimer, m_taskManager, query, token);
  return executeLocked(token, query);
}

int32_t ZrLocalVolumeQueries::executeLocked(const ZrAuthToken& token, ZrQuery& query) {
  if (query.getChidMin() != 0 && !m_server) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"executing query with non-zero min-chid on the client. new, unsynced objects will not match the "
               L"query.");
    return QUERY_DISALLOWED;
  }
  const ZrDsId path = query.getPath();
  if (refusesUnstorablePath(m_log, L"Bad query path", path)) return QUERY_DISALLOWED;
  // "/", the whole datastore, is no DsId but a superuser may query it (a
  // wipe of the replica, the orphan manager's start, the quota manager's
  // shared-folder marks); the check below refuses everyone else.
  const bool root = path.getPath() == kWholeDatastorePath;
  validateQueryPath(path);
  const int32_t bucket = ZrDsId::findBucketId(path);
  if (bucket == kBucketless && !token.isSuperUser()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"attempt to execute query on non-user path by non-superuser: " << L"query path = " << path.getPath()
                                                                               << L" user = " << token.getUserId());
    return ACCESS_DENIED;
  }
  std::unique_ptr<ZrAcl> requesterAcl;
  std::unique_ptr<ZrAcl> publicAcl;
  // Loaded once and used for all rows of the run. For a superuser or the bucket's owner both
  // pointers stay null.
  if (!token.isSuperUser() && !ZrLocalVolumeAccess::isOwner(token, bucket)) {
    m_access->loadRequesterAcl(bucket, token.getUserId(), requesterAcl);
    m_access->loadPublicAcl(bucket, publicAcl);
  }
  const std::unique_ptr<ZrMembershipLookup> lookup = m_membershipCache->createLookup();
  // Declared after the ACLs and the lookup it borrows, so it is destroyed before them.
  ZrLocalVolumeDbListener listener(*this, token, requesterAcl.get(), publicAcl.get(), *lookup);

  ZrDatabaseStatus dbStatus = DBS_SUCCESS;
  if (!root && path.isValid() && !path.isWorkingDsId()) {
    // The path names one object: that record is the only result, and a
    // failed read only means there is none.
    std::unique_ptr<ZrRecord> record;
    // The record goes through the listener like a database row, so the access, minimum chid and
    // revocation steps apply to it too.
    if (m_recordReader && m_recordReader(path, record) == OK && record) {
      listener.handleRecord(&query, std::move(record));
    }
  } else if (m_database == nullptr) {
    dbStatus = DBS_NOT_OPEN;
  } else {
    try {
      dbStatus = m_database->executeQuery(&query, &listener);
    } catch (const ZrVolumeException&) {
      throw;  // an ACL that cannot be read ends the operation
    } catch (const ZrException& e) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"executeQuery threw " << e.text());
      dbStatus = DBS_FAILURE;
    }
  }
  if (dbStatus != DBS_SUCCESS) {
    // The two statuses differ for a retrying caller: runWithRetries returns QUERY_DISALLOWED at
    // once but repeats ERROR. A database that is not open ends up as ERROR.
    const int32_t status = dbStatus == DBS_INVALID_REQUEST ? QUERY_DISALLOWED : ERROR;
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"executeQuery. name = '" << query.getName() << L"', encountered error " << status << L", "
                                         << listener.getResultCount() << L" results so far");
    // A run that got this far tells the query how it ended, after its last row: notifyError here
    // or updatesComplete below, not both. Rows delivered before the failure are not taken back.
    query.notifyError();
    return status;
  }
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"executeQuery complete " << listener.getResultCount() << L" results");
  query.updatesComplete();
  return OK;
}

// ---- Per-record steps ----

void ZrLocalVolumeQueries::handleDBQueryResult(ZrQuery& query, const ZrAuthToken& token,
                                               std::unique_ptr<ZrRecord> record, const ZrAcl* requesterAcl,
                                               const ZrAcl* publicAcl, ZrMembershipLookup& lookup, const ZrDsId* path) {
  // A path that came with the row is handed to the access check; without one the check has the
  // record alone.
  const bool readable = path != nullptr
                            ? m_access->checkAccessWithAcls(requesterAcl, token, *record, *path, publicAcl, lookup)
                            : m_access->checkAccessWithAcls(requesterAcl, token, *record, publicAcl, lookup);
  if (readable) {
    if (passesChidMin(*record, token, query.getChidMin(), requesterAcl, publicAcl, lookup)) {
      deliverQueryResult(query, std::move(record), nullptr);
    }
    // A readable row older than the query's minimum ends here too. It is dropped without a word
    // and must not reach the revocation step below.
    return;
  }
  // Unreadable rows are dropped unless the query asked to hear of revocations.
  if ((query.getNotifyMask() & kMaskRevoked) != 0) {
    reportRevoked(query, token, std::move(record), requesterAcl, publicAcl, lookup,
                  L"handleDBQueryResult: Access revoked. ");
  }
}

void ZrLocalVolumeQueries::reportRevoked(ZrQuery& query, const ZrAuthToken& token, std::unique_ptr<ZrRecord> record,
                                         const ZrAcl* requesterAcl, const ZrAcl* publicAcl, ZrMembershipLookup& lookup,
                                         const wchar_t* prefix) {
  const ZrChangeId chidMin = query.getChidMin();
  int64_t revoked = 0;
  // On false there is no revocation to report for this query, and nothing is sent.
  if (!m_access->getQueryRevokedChid(requesterAcl, publicAcl, token, *record, chidMin, lookup, revoked)) return;
  const ZrDsId path = pathOf(*record);
  if (isDeleted(*record)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG3,
           prefix << L"Object deleted. path = " << path.getPath() << L", chidrevoked " << revoked << L" >= query chid "
                  << chidMin);
    // A deleted object is reported as a removal, not as lost access, although the requester failed
    // the read check.
    query.handleRemove(std::move(record), false);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG3,
         prefix << L"path = " << path.getPath() << L", chidrevoked " << revoked << L" >= query chid " << chidMin);
  // For a live object only the path and the revocation's chid go out, not the record, which the
  // requester may not read.
  query.handleAccessRevoked(path, revoked, false);
}

bool ZrLocalVolumeQueries::passesChidMin(const ZrRecord& record, const ZrAuthToken& token, ZrChangeId chidMin,
                                         const ZrAcl* requesterAcl, const ZrAcl* publicAcl,
                                         ZrMembershipLookup& lookup) {
  // Zero means no minimum. Take chidMin 100: a record changed at 120 passes; one changed at 80
  // fails for a superuser and for the bucket's owner. For another user it depends on the access
  // chids: with 90 from the requester's ACL and 130 from the public one, the larger, 130, lets the
  // record through, while 90 and 0 would not.
  if (chidMin == 0) return true;
  if (changeIdOf(record) >= chidMin) return true;
  if (token.isSuperUser()) return false;
  // An old record of the caller's own bucket was already theirs.
  if (ZrLocalVolumeAccess::isOwner(token, ZrDsId::findBucketId(pathOf(record)))) return false;
  // An old record of another bucket counts when access to it began at or
  // after chidMin.
  const int64_t granted = std::max(m_access->getQueryAccessChid(requesterAcl, record, chidMin, lookup),
                                   m_access->getQueryAccessChid(publicAcl, record, chidMin, lookup));
  return granted != 0 && granted >= chidMin;
}

void ZrLocalVolumeQueries::deliverQueryResult(ZrQuery& query, std::unique_ptr<ZrRecord> record,
                                              const ZrRecordChanges* changes) {
  // A query may ask for other events only, such as revocations; matching records then stop here.
  if ((query.getNotifyMask() & kMaskDeliver) == 0) return;
  if (isDeleted(*record)) {
    query.handleRemove(std::move(record), false);
  } else {
    query.handleUpdate(std::move(record), copyOf(changes), false);
  }
}

void ZrLocalVolumeQueries::handleOpenQueryResult(ZrQuery& query, const ZrAuthToken& token,
                                                 std::unique_ptr<ZrRecord> record, const ZrRecordChanges* changes) {
  // A live change arrives without the ACLs an execution loads up front, so checkAccess fills both
  // pointers, and reportRevoked reuses them when access is refused.
  const std::unique_ptr<ZrMembershipLookup> lookup = m_membershipCache->createLookup();
  std::unique_ptr<ZrAcl> requesterAcl;
  std::unique_ptr<ZrAcl> publicAcl;
  if (m_access->checkAccess(token, *record, ZrLocalVolumeAccess::kRead, *lookup, requesterAcl, publicAcl)) {
    deliverQueryResult(query, std::move(record), changes);
    return;
  }
  // Either bit is enough here, while handleDBQueryResult looks at kMaskRevoked alone. A query with
  // only kMaskRevokedLive thus hears of access lost through later saves but not of revocations
  // found by its first run.
  if ((query.getNotifyMask() & (kMaskRevokedLive | kMaskRevoked)) != 0) {
    reportRevoked(query, token, std::move(record), requesterAcl.get(), publicAcl.get(), *lookup,
                  L"handleOpenQueryResult: Access revoked. ");
  }
}

void ZrLocalVolumeQueries::handleFailTestSpec(ZrQuery& query, const ZrAuthToken& token,
                                              std::unique_ptr<ZrRecord> record, const ZrRecordChanges* changes) {
  const std::unique_ptr<ZrMembershipLookup> lookup = m_membershipCache->createLookup();
  std::unique_ptr<ZrAcl> requesterAcl;
  std::unique_ptr<ZrAcl> publicAcl;
  // The same read check as for a match, but a readable record goes to notifyFailTestSpec and does
  // not pass through deliverQueryResult, so kMaskDeliver plays no part.
  if (m_access->checkAccess(token, *record, ZrLocalVolumeAccess::kRead, *lookup, requesterAcl, publicAcl)) {
    query.notifyFailTestSpec(std::move(record), copyOf(changes));
    return;
  }
  if ((query.getNotifyMask() & (kMaskRevokedLive | kMaskRevoked)) != 0) {
    reportRevoked(query, token, std::move(record), requesterAcl.get(), publicAcl.get(), *lookup,
                  L"handleFailTestSpec: Access revoked. ");
  }
}

// ---- Standing queries ----

ZrLocalVolumeQueries::BucketQueries& ZrLocalVolumeQueries::bucketQueries(int32_t bucket) {
  // Makes the bucket's slot on first use. The reference outlives the mutex because the map holds
  // the structure by pointer: when the map grows, only the pointer may move. For the same reason a
  // slot must not be erased while this object lives.
  ZrMutexLock guard(m_queryLocksMutex);
  std::unique_ptr<BucketQueries>& slot = m_bucketQueryLocks[bucket];
  if (!slot) slot = std::make_unique<BucketQueries>();
  return *slot;
}

// Unlike bucketQueries, this makes no slot, so changes in buckets nobody watches leave the map as
// it is. Null means there is nothing to notify or remove.
ZrLocalVolumeQueries::BucketQueries* ZrLocalVolumeQueries::findBucketQueries(int32_t bucket) {
  ZrMutexLock guard(m_queryLocksMutex);
  const auto found = m_bucketQueryLocks.find(bucket);
  return found == m_bucketQueryLocks.end() ? nullptr : found->second.get();
}

void ZrLocalVolumeQueries::addOpenQuery(ZrQuery& query, const ZrDsId& path) {
  BucketQueries& bucket = bucketQueries(ZrDsId::findBucketId(path));
  size_t buckets = 0;
  {
    // Read in a scope of its own, so the map's mutex is free again before the bucket's lock is
    // taken.
    ZrMutexLock guard(m_queryLocksMutex);
    buckets = m_bucketQueryLocks.size();
  }
  auto entry = std::make_unique<OpenQueryEntry>();
  entry->query = &query;
  entry->path = path;
  // Names this registration, not the query object. A query closed and opened again gets a new
  // serial, so a thread in offerWhenOpened that waits for the old one finds it gone and stops.
  entry->serial = m_nextSerial.fetch_add(1);
  ZrWriterLock lock(bucket.lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"addOpenQuery: " << query.getName() << L" - query list size = " << buckets);
  // Raised before the entry is in the list and lowered after it has left, both under the bucket's
  // writer lock. notifyOpenQueries reads the counter without that lock to skip all work when
  // nothing is open.
  m_registered.fetch_add(1);
  bucket.entries.push_back(std::move(entry));
}

int32_t ZrLocalVolumeQueries::openQuery(const ZrAuthToken& token, ZrQuery& query) {
  const ZrDsId path = query.getPath();
  ZR_LOG(
      m_log, ZR_LOG_DEBUG1,
      L"openQuery name=" << query.getName() << L" path=" << path.getPath() << L" via auth token " << token.toString());
  validateQueryPath(path);
  countRequest(ZrMetricAggregator::kOpenQuery, token);
  // Set before the query is registered, because notifyOpenQuery reads the token from the query as
  // soon as changes can reach it.
  query.setAuthToken(token);
  // Registered before the first run. A change saved during the run then finds the entry and, while
  // the query is opening, waits for it; registering afterwards would lose changes saved between
  // the two steps.
  addOpenQuery(query, path);
  // Without this bit the database is not read: the query is complete at once and stays registered
  // for later changes.
  if ((query.getNotifyMask() & kMaskInitialResults) == 0) {
    query.updatesComplete();
    return OK;
  }
  int32_t status = ERROR;
  try {
    status = executeOnce(token, query);
  } catch (...) {
    // The entry holds a plain pointer to the query, so the registration has to go when an
    // exception ends the open as well.
    removeOpenQuery(query);
    throw;
  }
  // A failed open leaves nothing registered: the query ends closed and may
  // be destroyed by its owner without a close reaching the volume.
  if (status != OK) removeOpenQuery(query);
  return status;
}

int32_t ZrLocalVolumeQueries::closeQuery(const ZrAuthToken& token, ZrQuery& query) {
  const ZrDsId path = query.getPath();
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"UserId:" << token.getUserId() << L", " << L"closeQuery: " << path.getPath());
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"closeQuery path=" << path.getPath() << L" via auth token " << token.toString());
  countRequest(ZrMetricAggregator::kCloseQuery, token);
  // NOT_FOUND means the query was not registered, as after a failed open or a second close.
  return removeOpenQuery(query) ? OK : NOT_FOUND;
}

bool ZrLocalVolumeQueries::removeOpenQuery(ZrQuery& query) {
  // The bucket is worked out again from the query's path, so the path must not move to another
  // bucket while the query is registered, or its entry would not be found.
  const ZrDsId path = query.getPath();
  BucketQueries* bucket = findBucketQueries(ZrDsId::findBucketId(path));
  if (bucket == nullptr) return false;
  std::unique_ptr<OpenQueryEntry> removed;  // destroyed after the lock is released
  // Offers run under the reader lock, so the writer lock waits for those in progress. Once the
  // entry is gone no later offer can reach the query, and its owner may destroy it.
  ZrWriterLock lock(bucket->lock);
  for (auto it = bucket->entries.begin(); it != bucket->entries.end(); ++it) {
    if ((*it)->query != &query) continue;
    removed = std::move(*it);
    bucket->entries.erase(it);
    m_registered.fetch_sub(1);
    return true;
  }
  return false;
}

size_t ZrLocalVolumeQueries::openQueryCount() const {
  // The map's mutex is a leaf lock: the buckets are read after it is
  // released (they live as long as this object).
  std::vector<BucketQueries*> buckets;
  {
    ZrMutexLock guard(m_queryLocksMutex);
    for (const auto& [id, queries] : m_bucketQueryLocks) buckets.push_back(queries.get());
  }
  size_t count = 0;
  for (BucketQueries* queries : buckets) {
    // Buckets are counted one after another, so the sum need not match a single moment while
    // queries open and close.
    ZrReaderLock lock(queries->lock);
    count += queries->entries.size();
  }
  return count;
}

// ---- One object ----

int32_t ZrLocalVolumeQueries::getObjectWithTest(const ZrAuthToken& token, const ZrObjectType& type,
                                                std::unique_ptr<ZrTestOp> test, const ZrDsId& path,
                                                std::unique_ptr<ZrDatastoreObject>& out) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"getObjectWithTest path=" << path.getPath() << L" otype=" << type.getName() << L" via auth token "
                                    << token.toString());
  validatePath(path);
  ZrQuery query(nullptr);
  query.setPath(path);
  query.setName(L"getObjectWithTest");
  query.addTest(type, std::move(test), 1, 0);
  ZrSingleResultDbListener listener;
  if (m_database != nullptr) {
    try {
      // A failed query is a failure, not "nothing matched".
      const ZrDatabaseStatus status = m_database->executeQuery(&query, &listener);
      if (status != DBS_SUCCESS) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                   L"getObjectWithTest at " << path.getPath() << L" failed with DB status " << status);
        // Same mapping as in executeLocked: a request the database calls invalid is refused,
        // everything else is an ERROR.
        return status == DBS_INVALID_REQUEST ? QUERY_DISALLOWED : ERROR;
      }
    } catch (const ZrVolumeException&) {
      throw;
    } catch (const ZrException& e) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getObjectWithTest: executeQuery threw " << e.text());
      return ERROR;
    }
  }
  std::unique_ptr<ZrRecord> record = listener.takeRecord();
  if (!record) return NOT_FOUND;
  // Checked after the search, so a caller without the right to read gets ACCESS_DENIED for a match
  // and NOT_FOUND when there is none.
  if (!m_access->hasAccess(token, *record, ZrLocalVolumeAccess::kRead, *m_membershipCache)) return ACCESS_DENIED;
  try {
    out = ZrDatastoreObject::createFromRecord(std::move(record));
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"getObjectWithTest: record at " << path.getPath() << L" does not load: " << e.text());
    // Keeps the out pointer and the status in step: the object is set exactly when this last step
    // returns OK.
    out.reset();
  }
  return out ? OK : ERROR;
}

// ---- Live notifications ----

void ZrLocalVolumeQueries::notifyOpenQueries(const std::vector<std::unique_ptr<ZrQueryNotification>>& updates) {
  if (updates.empty() || m_registered.load() == 0) return;
  const ZrRecordChanges changes;  // no field list: handed with every live update
  for (const std::unique_ptr<ZrQueryNotification>& update : updates) {
    const ZrDsId path = pathOf(update->getRecord());
    // A record without a valid path counts as bucketless. One in bucket 7 is offered to the
    // queries of bucket 7 and then to the bucketless ones, such as a query on "/".
    const int32_t bucket = path.isValid() ? ZrDsId::findBucketId(path) : kBucketless;
    offerToBucket(bucket, *update, path, changes);
    // A bucketless record is offered to the bucketless queries once.
    if (bucket != kBucketless) offerToBucket(kBucketless, *update, path, changes);
  }
}

void ZrLocalVolumeQueries::offerToBucket(int32_t bucketId, const ZrQueryNotification& update, const ZrDsId& recordPath,
                                         const ZrRecordChanges& changes) {
  BucketQueries* bucket = findBucketQueries(bucketId);
  if (bucket == nullptr) return;
  // Serials are kept, not pointers to entries, because an entry may be destroyed once the bucket's
  // lock is released.
  std::vector<uint64_t> opening;
  {
    ZrReaderLock lock(bucket->lock);
    for (const std::unique_ptr<OpenQueryEntry>& entry : bucket->entries) {
      // The bucket is only a coarse choice; this narrows it to queries whose path lies above the
      // record. An empty path matches none.
      if (recordPath.isEmpty() || !recordPath.isDescendantOf(entry->path)) continue;
      if (offerToEntry(*entry, update, changes) == Offer::kOpening) opening.push_back(entry->serial);
    }
  }
  // Queries still opening are waited for with no lock held: the opening
  // thread may need the bucket's lock to finish.
  for (const uint64_t serial : opening) offerWhenOpened(*bucket, serial, update, changes);
}

ZrLocalVolumeQueries::Offer ZrLocalVolumeQueries::offerToEntry(OpenQueryEntry& entry, const ZrQueryNotification& update,
                                                               const ZrRecordChanges& changes) {
  // The bucket's reader lock lets several saves in at once. Without this mutex a second save would
  // find the query already notifying, fail the state change below and drop its update; with it,
  // the second waits its turn.
  ZrMutexLock guard(entry.mutex);
  ZrQuery& query = *entry.query;
  if (query.getState() == ZrQuery::kOpening) return Offer::kOpening;
  // Only an open query is notified; closing, executing or stopping ones are
  // skipped.
  if (!query.compareAndSetState(ZrQuery::kNotifying, ZrQuery::kOpen)) return Offer::kDone;
  try {
    notifyOpenQuery(query, update, changes);
  } catch (const ZrException& e) {
    // One query's failure (an ACL that cannot be read) neither keeps the
    // change from the others nor leaves this one notifying.
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"notifyOpenQueries: query " << query.getName() << L" not notified: " << e.text());
  }
  // The expected state is the second argument. The query returns to open only if it is still
  // notifying, so a state set by someone else in the meantime is kept.
  query.compareAndSetState(ZrQuery::kOpen, ZrQuery::kNotifying);
  return Offer::kDone;
}

void ZrLocalVolumeQueries::offerWhenOpened(BucketQueries& bucket, uint64_t serial, const ZrQueryNotification& update,
                                           const ZrRecordChanges& changes) {
  const ZrClock::TimePoint deadline = m_clock.now() + kOpeningWaitLimit;
  // These three are declared before the alarm whose callback uses them, so they are destroyed
  // after it.
  ZrMutex mutex;
  std::condition_variable woken;
  bool rang = false;
  // One alarm for the whole wait: a manual clock moved past the deadline
  // ends it at once.
  const ZrClock::Alarm alarm(m_clock, deadline, [&] {
    ZrMutexLock guard(mutex);
    rang = true;
    woken.notify_all();
  });
  std::wstring name;
  for (;;) {
    {
      // Taken anew in each round and released before the wait, so the opening thread can get the
      // bucket's lock and a close can remove the entry.
      ZrReaderLock lock(bucket.lock);
      const auto found = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                                      [serial](const auto& entry) { return entry->serial == serial; });
      if (found == bucket.entries.end()) return;  // closed meanwhile
      // Done also covers a query that left the opening state without becoming open; it is skipped,
      // not waited for further.
      if (offerToEntry(**found, update, changes) == Offer::kDone) return;
      // Copied under the lock, since the query may be gone by the time the warning below is
      // written.
      name = (*found)->query->getName();
    }
    const ZrClock::TimePoint now = m_clock.now();
    ZrMutexLock lock(mutex);
    // Tested only after an offer, so at least one attempt is made even when the deadline has
    // already passed.
    if (rang || now >= deadline) break;
    // Nothing signals that a query has finished opening, so its state is looked at again after
    // each interval; only the alarm cuts a wait short. The flag is set and tested under the same
    // mutex, so an alarm just before the wait is not missed.
    woken.wait_for(lock.unique(), kOpeningPollInterval, [&] { return rang; });
  }
  ZR_LOG_LOC(m_log, ZR_LOG_WARNING,
             L"notifyOpenQueries: query " << name << L" still opening after " << kOpeningWaitLimit.count()
                                          << L" seconds, change not offered");
}

void ZrLocalVolumeQueries::notifyOpenQuery(ZrQuery& query, const ZrQueryNotification& update,
                                           const ZrRecordChanges& changes) {
  const ZrQuery::NotifyMask mask = query.getNotifyMask();
  // The kind's value is itself a bit of the mask, so a query that did not ask for this kind of
  // change stops here.
  if ((static_cast<uint32_t>(update.getKind()) & mask) == 0) return;
  if ((mask & kMaskSkipLocal) != 0 && update.isLocalChange()) return;
  const ZrRecord& saved = update.getRecord();
  const ZrAuthToken token = query.getAuthToken();
  // This step does not end the notification: an ACL record that also matches the query's tests is
  // delivered below as well.
  if ((mask & kMaskAclUpdates) != 0 && saved.getObjectType().isA(kAclType)) {
    const ZrDsId path = pathOf(saved);
    const int32_t bucket = ZrDsId::findBucketId(path);
    if (bucket != kBucketless) {
      const int32_t userId = token.getUserId();
      // A user id of -1 stands for the anonymous principal. For user 42 and a record in bucket 5,
      // only the ACL of 42 and the public ACL of bucket 5 count; a change to another user's ACL
      // does not call handleAclUpdate.
      const ZrDsId requesterAcl = userId == -1 ? ZrAcl::getAclDsId(bucket, ZrAcl::kAnonPrincipal)
                                               : ZrAcl::getAclDsId(bucket, static_cast<uint32_t>(userId));
      if (path == requesterAcl || path == ZrAcl::getAclDsId(bucket, ZrAcl::kPublicPrincipal)) {
        query.handleAclUpdate();
      }
    }
  }
  // The minimum holds for live changes too, but only from here on: an ACL record below it has
  // already triggered handleAclUpdate.
  if (changeIdOf(saved) < query.getChidMin()) return;
  if (query.testRecord(saved, nullptr, /*live=*/true, m_recursiveTester)) {
    // The update is shared by all queries it is offered to, and the handlers take ownership of
    // what they get, so each receives its own copy.
    handleOpenQueryResult(query, token, std::make_unique<ZrRecord>(saved), &changes);
    return;
  }
  // Reached when the saved record does not match. If the test asks for red and the save turned red
  // into blue, the previous record matches and the query is told that the object dropped out. A
  // new object has no previous record, so nothing is sent.
  const ZrRecord* previous = update.getPreviousRecord();
  if ((mask & kMaskFailTest) != 0 && previous != nullptr &&
      query.testRecord(*previous, nullptr, /*live=*/true, m_recursiveTester)) {
    handleFailTestSpec(query, token, std::make_unique<ZrRecord>(saved), &changes);
  }
}
