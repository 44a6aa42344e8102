#pragma once
// ZrLocalVolumeQueries: the query side of a local volume. It counts and
// executes queries against the volume's database, opens and closes standing
// queries, fetches the one object that passes a test, and hands every
// committed change to the open queries whose path covers the changed record.
// Every result, executed or live, passes the volume's access rules
// (ZrLocalVolumeAccess) before the query's listener hears of it.
//
// The open-query registry keeps one entry per bucket id, made on first use:
// a reader/writer lock and the open queries registered under that bucket.
// Queries on a path outside the datastore root, or on bucket 0, are kept
// under kBucketless. A change is offered to the queries of its record's
// bucket and to the bucketless ones, each query at most once.
//
// The volume owns one instance and takes its own locks around the calls:
// ZrLocalVolumeLock (read, priority 0) and the state lock (read) around each
// attempt of a count or an execution and around the whole of openQuery; the
// state lock around closeQuery and getObjectWithTest. The count and the
// execution are single attempts; runWithRetries repeats an attempt that
// failed with ERROR, at most kMaxAttempts times.
//
// Thread safety: every operation may be called from any thread under the
// volume's locks. Registration and removal take a bucket's lock for
// writing, notification for reading, then the entry's own mutex. The
// notifier never waits while it holds one of those: a query still opening is
// revisited after the locks are released, and given up after
// kOpeningWaitLimit with a warning. Listener callbacks run as tasks on the
// listeners' own groups, never under these locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "query/zrquery.h"

class ZrAcl;
class ZrAuthToken;
class ZrClock;
class ZrDatabase;
class ZrDatastoreObject;
class ZrLocalVolumeAccess;
class ZrQueryNotification;
class ZrLogger;
class ZrMembershipCache;
class ZrMembershipLookup;
class ZrObjectType;
class ZrRecord;
class ZrRecordChanges;
class ZrRecursiveMembershipQueryTester;
class ZrDueTaskTimer;
class ZrTaskManager;
class ZrTestOp;

class ZrLocalVolumeQueries {
 public:
  // Whether the id holds a character no stored id can hold, or the mark the
  // id layer put in place of one. Such a request would alias another record:
  // it is logged on log as what + " " + the visible id + the reason, and the
  // caller answers QUERY_DISALLOWED before any retry. Any thread.
  static bool refusesUnstorablePath(ZrLogger* log, const wchar_t* what, const ZrDsId& path);

  // The registry key of queries whose path names no bucket.
  static constexpr int32_t kBucketless = -1;
  // Attempts of a count or an execution that fails with ERROR.
  static constexpr int kMaxAttempts = 10;
  // How long a change waits for a query that is still opening.
  static constexpr std::chrono::seconds kOpeningWaitLimit{5};
  // How often, in real time, the state of an opening query is looked at.
  static constexpr std::chrono::milliseconds kOpeningPollInterval{2};

  // Notify-mask bits as the volume reads them.
  static constexpr ZrQuery::NotifyMask kMaskInitialResults = 0x1;  // openQuery delivers existing results; saves
  static constexpr ZrQuery::NotifyMask kMaskRemovals = 0x2;        // removed records are offered
  static constexpr ZrQuery::NotifyMask kMaskRevokedLive = 0x8;     // access revoked, live changes only
  static constexpr ZrQuery::NotifyMask kMaskRevoked = 0x10;        // access revoked, executions and live
  static constexpr ZrQuery::NotifyMask kMaskSkipLocal = 0x20;      // changes made on this volume are not offered
  static constexpr ZrQuery::NotifyMask kMaskAclUpdates = 0x40;     // the caller's or the public ACL was saved
  static constexpr ZrQuery::NotifyMask kMaskFailTest = 0x100;      // a record that stopped matching is reported
  // At least one of these bits lets updates and removals through.
  static constexpr ZrQuery::NotifyMask kMaskDeliver = 0x87;

  // Change kinds of a notification.
  static constexpr int32_t kKindSaved = 0x81;
  static constexpr int32_t kKindRemoved = 0x2;

  // Reads the record at a path: a volume status as the volume's getFromDb
  // gives it (OK with the record, NOT_FOUND, QUERY_DISALLOWED, ERROR).
  using RecordReader = std::function<int32_t(const ZrDsId& path, std::unique_ptr<ZrRecord>& out)>;
  // Counts one request in the volume's metrics (ZrMetricAggregator's
  // request types) for the token's agent.
  using RequestCounter = std::function<void(int32_t requestType, const std::wstring& agentName)>;
  // One attempt of an operation; returns a volume status.
  using Attempt = std::function<int32_t()>;

  struct Dependencies {
    ZrDatabase* database = nullptr;  // not owned; may change (setDatabase)
    ZrLocalVolumeAccess* access = nullptr;
    ZrMembershipCache* membershipCache = nullptr;
    // The pool of the slow-query reporters.
    ZrTaskManager* taskManager = nullptr;
    // Needed by queries with recursive membership tests; may be null.
    ZrRecursiveMembershipQueryTester* recursiveTester = nullptr;
    RecordReader recordReader;
    bool server = false;
  };

  explicit ZrLocalVolumeQueries(Dependencies dependencies);
  ZrLocalVolumeQueries(const ZrLocalVolumeQueries&) = delete;
  ZrLocalVolumeQueries& operator=(const ZrLocalVolumeQueries&) = delete;
  // Forgets the registry (the queries are not touched).
  ~ZrLocalVolumeQueries();

  void setDatabase(ZrDatabase* database) { m_database = database; }
  void setServer(bool server) { m_server = server; }
  void setMembershipCache(ZrMembershipCache* cache) { m_membershipCache = cache; }
  void setRecursiveTester(ZrRecursiveMembershipQueryTester* tester) { m_recursiveTester = tester; }
  void setRequestCounter(RequestCounter counter) { m_requestCounter = std::move(counter); }

  // Runs attempt until it returns anything but ERROR, at most kMaxAttempts
  // times. Before each repetition retryLine is logged at info; after the last
  // failure the error line "<operation>: aborting after <n> failed attempts".
  [[nodiscard]] static int32_t runWithRetries(ZrLogger* log, const std::wstring& retryLine,
                                              const std::wstring& operation, const Attempt& attempt);
  // The texts of the two retry loops.
  static constexpr const wchar_t* kCountRetryLine = L"re-executing query result count due to system error";
  static constexpr const wchar_t* kCountOperation = L"getQueryResultCount";
  static constexpr const wchar_t* kExecuteRetryLine = L"re-executing query due to system error";
  static constexpr const wchar_t* kExecuteOperation = L"executeQuery";

  // ---- Counting ----
  // What precedes the attempts: validates the path (throws ZrVolumeException
  // "invalid path") and refuses a bucketless path to all but super users
  // (ACCESS_DENIED); OK otherwise.
  [[nodiscard]] int32_t checkResultCount(const ZrAuthToken& token, ZrQuery& query);
  // One attempt: the number of results the token may read. For a super
  // user or the bucket's owner that is the database's count; anyone else
  // gets the records the query would hand them counted one by one under
  // the bucket's access lists, so a count never tells of records the
  // requester cannot read. Returns the database status as it is (a refused
  // request thus counts as ERROR and is retried).
  [[nodiscard]] int32_t countResults(const ZrAuthToken& token, ZrQuery& query, uint32_t& count);

  // ---- Execution ----
  // One attempt: runs the query and hands each readable result, then
  // updatesComplete or notifyError, to the query. OK, ACCESS_DENIED
  // (bucketless path), QUERY_DISALLOWED (refused by the database, or a
  // lowest change id on a client volume) or ERROR.
  [[nodiscard]] int32_t executeOnce(const ZrAuthToken& token, ZrQuery& query);

  // ---- Standing queries ----
  // Stores the token in the query, registers it and, when its mask asks for
  // it, delivers the existing results (the execution's status); otherwise
  // tells the query updatesComplete and returns OK.
  [[nodiscard]] int32_t openQuery(const ZrAuthToken& token, ZrQuery& query);
  // Unregisters the query: OK, or NOT_FOUND when it was not registered.
  [[nodiscard]] int32_t closeQuery(const ZrAuthToken& token, ZrQuery& query);
  // The number of queries registered under every bucket.
  size_t openQueryCount() const;

  // The object of the type at or under path that passes test: OK with the
  // object, NOT_FOUND, ACCESS_DENIED, or ERROR when the record makes no
  // object.
  [[nodiscard]] int32_t getObjectWithTest(const ZrAuthToken& token, const ZrObjectType& type,
                                          std::unique_ptr<ZrTestOp> test, const ZrDsId& path,
                                          std::unique_ptr<ZrDatastoreObject>& out);

  // After a commit: offers each change, in order, to the open queries that
  // cover its record. Nothing to do while no query is registered: a query
  // registered after the commit reads the committed state when it opens.
  void notifyOpenQueries(const std::vector<std::unique_ptr<ZrQueryNotification>>& updates);

  // ---- Per-record steps ----
  // One result of an execution, with the ACLs the execution loaded; path:
  // the record's own path, when the database has read it already.
  void handleDBQueryResult(ZrQuery& query, const ZrAuthToken& token, std::unique_ptr<ZrRecord> record,
                           const ZrAcl* requesterAcl, const ZrAcl* publicAcl, ZrMembershipLookup& lookup,
                           const ZrDsId* path = nullptr);
  // A live change that passes the query's test.
  void handleOpenQueryResult(ZrQuery& query, const ZrAuthToken& token, std::unique_ptr<ZrRecord> record,
                             const ZrRecordChanges* changes);
  // A live change whose previous version passed the test and which no longer
  // does.
  void handleFailTestSpec(ZrQuery& query, const ZrAuthToken& token, std::unique_ptr<ZrRecord> record,
                          const ZrRecordChanges* changes);
  // Whether a readable record is new enough for a query with lowest change
  // id chidMin: its own change id, or the change id from which the token's
  // access to it began.
  bool passesChidMin(const ZrRecord& record, const ZrAuthToken& token, ZrChangeId chidMin, const ZrAcl* requesterAcl,
                     const ZrAcl* publicAcl, ZrMembershipLookup& lookup);
  // Hands the record to the query as an update or a removal when the mask
  // lets it through; the query takes the record.
  static void deliverQueryResult(ZrQuery& query, std::unique_ptr<ZrRecord> record, const ZrRecordChanges* changes);

 private:
  struct OpenQueryEntry {
    ZrQuery* query;
    ZrDsId path;
    // Tells an entry apart from a later one at the same address.
    uint64_t serial;
    // Serialises the notifications of this query; taken under the
    // bucket's lock.
    ZrMutex mutex;
  };
  struct BucketQueries {
    ZrSharedMutex lock;
    std::list<std::unique_ptr<OpenQueryEntry>> entries ZR_GUARDED_BY(lock);
  };
  enum class Offer { kDone, kOpening };

  void validatePath(const ZrDsId& path) const;
  // validatePath for a query's path, which may also be "/": the whole
  // datastore, the path through which a session routes a query over every
  // bucket (queries there are the superuser's, as every bucketless one).
  void validateQueryPath(const ZrDsId& path) const;

  void countRequest(int32_t requestType, const ZrAuthToken& token);
  BucketQueries& bucketQueries(int32_t bucket);
  BucketQueries* findBucketQueries(int32_t bucket);
  void addOpenQuery(ZrQuery& query, const ZrDsId& path);
  // Removes the first entry of the query; false when there was none.
  bool removeOpenQuery(ZrQuery& query);
  // The execution with the reporter already running.
  [[nodiscard]] int32_t executeLocked(const ZrAuthToken& token, ZrQuery& query);
  // Offers one change to the queries registered under bucket.
  void offerToBucket(int32_t bucket, const ZrQueryNotification& update, const ZrDsId& recordPath,
                     const ZrRecordChanges& changes);
  // Under the entry's mutex: moves an open query to notifying, notifies it
  // and moves it back; kOpening when the query is still opening.
  Offer offerToEntry(OpenQueryEntry& entry, const ZrQueryNotification& update, const ZrRecordChanges& changes);
  // Offers the change to the entry once its query has left the opening
  // state, looking at it every kOpeningPollInterval and holding no lock in
  // between; gives up (warning) after kOpeningWaitLimit or when the entry
  // is gone.
  void offerWhenOpened(BucketQueries& bucket, uint64_t serial, const ZrQueryNotification& update,
                       const ZrRecordChanges& changes);
  void notifyOpenQuery(ZrQuery& query, const ZrQueryNotification& update, const ZrRecordChanges& changes);
  void reportRevoked(ZrQuery& query, const ZrAuthToken& token, std::unique_ptr<ZrRecord> record,
                     const ZrAcl* requesterAcl, const ZrAcl* publicAcl, ZrMembershipLookup& lookup,
                     const wchar_t* prefix);

  ZrLogger* const m_log;
  ZrLogger* const m_perfLog;
  // The clock current at construction, for the wait on opening queries.
  ZrClock& m_clock;
  ZrDatabase* m_database;
  ZrLocalVolumeAccess* const m_access;
  ZrMembershipCache* m_membershipCache;
  ZrTaskManager* const m_taskManager;
  ZrRecursiveMembershipQueryTester* m_recursiveTester;
  const RecordReader m_recordReader;
  bool m_server;
  RequestCounter m_requestCounter;
  std::unique_ptr<ZrDueTaskTimer> m_slowQueryTimer;

  // Guards the map, a leaf lock; the entries are never removed before
  // destruction, so a bucket found under it is used after it is released.
  mutable ZrMutex m_queryLocksMutex;
  std::map<int32_t, std::unique_ptr<BucketQueries>> m_bucketQueryLocks ZR_GUARDED_BY(m_queryLocksMutex);
  std::atomic<uint64_t> m_nextSerial{1};
  // The entries of every bucket: counted up before an entry is added and
  // down after one is removed.
  std::atomic<size_t> m_registered{0};
};
