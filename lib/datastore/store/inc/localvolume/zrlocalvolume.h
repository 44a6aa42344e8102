#pragma once
// ZrLocalVolume: the volume that serves datastore records from a database
// on this machine. The client's replica of the user's datastore is one; in
// "server" mode the same class serves many users' buckets and enforces
// bucket write access and orphan bookkeeping.
//
// The volume manager creates it, gives it its database (setDatabase), its id
// and settings and its callbacks, then calls open. open opens the database,
// loads the volume info record (or creates it for a new volume, asking the
// bootstrap server for an id when none is configured), reserves the next
// block of change ids on disk and, for a new client volume, runs the client
// bootstrap; a client bootstrap that fails removes the new volume info
// again, so that the next open starts the volume over. A volume info record that is damaged or does not load is
// damage the check before the open could not see: the database is closed,
// moved aside as that check moves it (ZrDatabaseHealthCheck) and opened
// anew, and the volume starts over with a new volume info. That suits a
// replica only: a server volume's database (server mode, or a database in
// "server" mode) is the original, so damage found before or after its open
// fails the open with what was found, and its files are left exactly as
// they were for the operator. An incompatible
// database schema ends the process, and so does any failure to open in
// client mode (a damaged database that cannot be moved aside among them);
// in server mode the failure is thrown to the caller. close closes the database; a closed volume can be opened
// again.
//
// The volume owns its parts: the saves and removals (ZrLocalVolumeWrites),
// the queries (ZrLocalVolumeQueries) and the access rules
// (ZrLocalVolumeAccess); its ZrVolume operations forward to them.
//
// Locks, in the order every operation takes them:
//   1. the priority mutex, through ZrLocalVolumeLock (nothing when the
//      database locks itself);
//   2. the state lock: written by open, close, setDatabase and setVolumeId,
//      read for the whole of every operation;
//   3. a bucket's mutex (writes) or a bucket's query entry;
//   4. the change-id lock (atomicIncChid);
//   5. the database's own locks.
// The maps of bucket mutexes and query entries and the list of kept quota
// records (ZrLocalVolumeWrites) have leaf locks of their own.
// A write takes 1 to 3 through its ZrVolumeOperation.
// clang's -Wthread-safety checks the state lock, the change-id lock and the
// map of bucket mutexes (see the members). It cannot follow the priority
// mutex (its side is chosen at run time and nothing is taken when the
// database locks itself) nor a bucket's mutex (one per bucket, chosen at
// run time): those two are held by ZrLocalVolumeLock and ZrVolumeOperation.
//
// Operations report volume statuses (ZrVolume::OK ...) and let no exception
// reach their caller, except misuse: an invalid path and the failures of
// open and atomicIncChid throw ZrVolumeException.
//
// Thread safety: every operation may be called from any thread once the
// volume is open; configuration (setters, callback registration) happens
// before open, on one thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/zrrwprioritymutex.h"
#include "localvolume/zrserversavehooks.h"
#include "platform/zrmutex.h"
#include "record/zrobjecttype.h"
#include "volume/zrvolume.h"

class ZrRecursiveMembershipQueryTester;
class ZrBucketAccessCache;
class ZrClientBootstrap;
class ZrDatabase;
class ZrLocalVolumeAccess;
class ZrLocalVolumeInfo;
class ZrLocalVolumeQueries;
class ZrLocalVolumeWrites;
class ZrQueryNotification;
class ZrVolumeOperation;
class ZrLogger;
class ZrLoginManager;
class ZrMembershipCache;
class ZrGroupedSaves;
class ZrOrphanUpdateScheduler;
class ZrPostConflictResolutionCallback;
class ZrPreConflictResolutionCallback;
class ZrQueryResultCache;
class ZrVolumeMetricAggregator;
class ZrReplicaRebuildHook;
class ZrSavedLoginRecordMaker;
class ZrLocalVolumeSearch;
class ZrTaskGroup;
class ZrTaskManager;
class ZrThreadTaskManager;
class ZrTxn;
class ZrVolumeIdSource;

class ZrLocalVolume : public ZrVolume {
 public:
  // The schema of the volume database this program reads and writes.
  static constexpr uint32_t kSchemaVersion = 32;
  // Change ids are reserved on disk in blocks of this size.
  static constexpr int64_t kChangeIdBlock = 1000;
  // Attempts of an operation that fails with ERROR before it gives up.
  static constexpr int kMaxAttempts = 10;
  // Configuration defaults.
  static constexpr uint32_t kDefaultCacheSizeKb = 4096000;
  static constexpr uint32_t kDefaultMembershipsThreshold = 100;
  // Exit codes of the process when the volume cannot be used: a database
  // written with another schema, and a client volume that failed to open.
  static constexpr int kSchemaMismatchExitCode = 78;
  static constexpr int kOpenFailureExitCode = 70;
  // The operation names of the volume's volume operations.
  static constexpr wchar_t kIncrCounterScopeName[] = L"incrCounterImpl";

  using BootstrapChannelFactory = std::function<std::unique_ptr<ZrVolumeIdSource>()>;
  using OrphanManagerFactory = std::function<std::unique_ptr<ZrOrphanUpdateScheduler>(ZrLocalVolume&)>;
  // Stops the process; never returns.
  using ProcessStopper = std::function<void(int exitCode)>;

  ZrLocalVolume();
  // close, then every owned part; the database last.
  ~ZrLocalVolume() override;

  // ---- Configuration (before open) ----
  // Takes the database; the previous one is deleted.
  void setDatabase(std::unique_ptr<ZrDatabase> database);
  void setVolumeId(uint32_t volumeId);
  void setServer(bool server);
  bool isServer() const { return m_server; }
  void setShareBucketChid(bool share) { m_shareBucketChid = share; }
  void setCacheSizeKb(uint32_t kb) { m_cacheSizeKb = kb; }
  void setMembershipsThreshold(uint32_t threshold) { m_membershipsThreshold = threshold; }
  // Where a new client volume without a configured id gets one; without a
  // factory it gets none and fails to open.
  void setBootstrapChannelFactory(BootstrapChannelFactory factory);
  // Run from open on a newly created client volume; nothing without one.
  void setClientBootstrap(std::unique_ptr<ZrClientBootstrap> bootstrap);
  // Makes the orphan manager of a server volume at open; none without one.
  void setOrphanManagerFactory(OrphanManagerFactory factory);
  // The saved form of the login that a new client volume stores; a new
  // client volume fails to open without one.
  void setSavedLoginRecordMaker(std::unique_ptr<ZrSavedLoginRecordMaker> maker);
  // Told when open finds the database damaged and moves it aside, so the
  // replica can be filled again from the service (not owned; none by
  // default).
  void setReplicaRebuildHook(ZrReplicaRebuildHook* hook) { m_rebuildHook = hook; }
  // The login manager asked for the login (default: the process's).
  void setLoginManager(ZrLoginManager* manager);
  // The searches: their cluster transport, metrics and filter cache.
  ZrLocalVolumeSearch& getSearch() { return *m_search; }
  // The counts of the volume's query requests by operation and agent.
  ZrVolumeMetricAggregator& getMetricAggregator() { return *m_metricAggregator; }
  void setQueryResultCache(std::unique_ptr<ZrQueryResultCache> cache);
  ZrQueryResultCache* getQueryResultCache() const { return m_queryResultCache.get(); }
  // The pool of the server task group (default: the volume's own pool).
  void setServerTaskManager(ZrTaskManager* manager) { m_serverTaskManager = manager; }
  // How the process stops (default: at once, with the exit code).
  void setProcessStopper(ProcessStopper stopper);

  // ---- Opening and closing ----
  // See the file comment. Throws ZrVolumeException in server mode.
  void open();
  void close() override;

  // ---- ZrVolume ----
  bool isLocal() const override { return true; }
  bool isPersistent() const override;
  uint32_t getVolumeId() const override;
  [[nodiscard]] int32_t reserveDsId(const ZrAuthToken& token, const uint32_t& bucketId, ZrDsId& out) override;
  [[nodiscard]] int32_t getRecord(const ZrAuthToken& token, const ZrDsId& path,
                                  std::unique_ptr<ZrRecord>& out) override;
  void getRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener) override;
  [[nodiscard]] int32_t removeRecord(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                     uint32_t deletionFlags) override;
  void removeRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener, uint32_t flags,
                    uint32_t deletionFlags) override;
  [[nodiscard]] int32_t saveRecord(const ZrAuthToken& token, ZrRecord& record, uint32_t flags) override;
  void saveRecord(const ZrAuthToken& token, ZrRecord& record, ZrDatastoreResponseListener* listener,
                  uint32_t flags) override;
  // A server over a lasting store groups these saves (ZrGroupedSaves);
  // other volumes save at once.
  void saveRecordGrouped(const ZrAuthToken& token, ZrRecord& record, ZrDatastoreResponseListener* listener,
                         uint32_t flags) override;
  // Only grouped saves are answered later than their call returns: the
  // listener hears of none of them any more.
  void cancelRequest(ZrDatastoreResponseListener* listener) override;
  [[nodiscard]] int32_t incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                    int64_t increment, std::unique_ptr<ZrDatastoreCounter>& out) override;
  void incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
                   ZrDatastoreResponseListener* listener) override;
  [[nodiscard]] int32_t incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                           int64_t ifEqualValue, int64_t increment,
                                           std::unique_ptr<ZrDatastoreCounter>& out) override;
  void incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t ifEqualValue,
                          int64_t increment, ZrDatastoreResponseListener* listener) override;
  int64_t getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId) override;
  void getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId, ZrDatastoreResponseListener* listener) override;
  [[nodiscard]] int32_t getObjectWithTest(const ZrAuthToken& token, const ZrObjectType& type, ZrTestOp* test,
                                          const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out) override;
  [[nodiscard]] int32_t getQueryResultCount(const ZrAuthToken& token, ZrQuery* query, uint32_t* count) override;
  [[nodiscard]] int32_t executeQuery(const ZrAuthToken& token, ZrQuery* query) override;
  [[nodiscard]] int32_t executeQueryAsync(const ZrAuthToken& token, ZrQuery* query) override;
  [[nodiscard]] int32_t openQuery(const ZrAuthToken& token, ZrQuery* query) override;
  [[nodiscard]] int32_t closeQuery(const ZrAuthToken& token, ZrQuery* query) override;
  [[nodiscard]] int32_t stopQuery(const ZrAuthToken& token, ZrQuery* query) override;
  // The standing queries registered under every bucket.
  size_t openQueryCount();
  // Through the search cluster, filtered by access (ZrLocalVolumeSearch).
  [[nodiscard]] int32_t executeFileFolderSearch(ZrSearchQuery& request) override;
  [[nodiscard]] int32_t executeUserSearch(ZrSearchUserQuery& request) override;

  // ---- Writes (forwarded to ZrLocalVolumeWrites) ----
  // Flags of saves and removals: no notifications; stub answer (the path
  // alone); synchronised write; removals only: purge the record instead of
  // keeping a tombstone; saveRecords only: the run ends at the first record
  // refused (the one failure listed), the records after it left unsaved and
  // untouched, so that the caller can save them after it in their order.
  static constexpr uint32_t kSaveNoNotify = 0x2;
  static constexpr uint32_t kSaveStubAnswer = 0x8;
  static constexpr uint32_t kSaveSynchronised = 0x10;
  static constexpr uint32_t kRemovePurge = 0x40;
  static constexpr uint32_t kSaveStopAtRefusal = 0x80;
  using ServerSaveHooks = ZrServerSaveHooks;
  void setServerSaveHooks(ServerSaveHooks hooks);
  // One removal inside the open removal batch (moreToCome; the first opens
  // it), or the commit of the batch. A batch covers one bucket.
  [[nodiscard]] int32_t batchRemoveRecord(const ZrAuthToken& token, const ZrDsId& path, bool moreToCome, uint32_t flags,
                                          uint32_t deletionFlags) override;
  [[nodiscard]] int32_t batchSaveRecord(const ZrAuthToken& token, ZrRecord& record, bool moreToCome,
                                        uint32_t flags) override;
  // Client volumes only; see ZrVolume. A record of another bucket fails the
  // batch before anything is saved.
  [[nodiscard]] int32_t saveRecords(const ZrAuthToken& token, uint32_t bucketId, std::vector<ZrRecord*> records,
                                    uint32_t startIndex, uint32_t maxCount, uint32_t flags, SaveFailures* failures,
                                    std::wstring* errorText) override;
  // The saves, removals and quota accounting, for the volume's other parts.
  ZrLocalVolumeWrites& getWrites() { return *m_writes; }

  // ---- Reads ----
  // Server mode: larger records are not handed out by getRecord (NOT_FOUND).
  static constexpr uint32_t kDefaultMaxRecordSize = 256000;
  void setMaxRecordSize(uint32_t bytes) { m_maxRecordSize = bytes; }
  uint32_t getMaxRecordSize() const { return m_maxRecordSize; }

  // ---- Locks (for the volume operation, the lock guard and the operations) ----
  ZrRWPriorityMutex& getPriorityMutex() { return m_priorityMutex; }
  // False when the database serialises its own use.
  bool needsVolumeLock() const { return m_needsVolumeLock.load(std::memory_order_acquire); }
  ZrSharedMutex& getStateLock() ZR_RETURN_CAPABILITY(m_stateLock) { return m_stateLock; }
  // The bucket's mutex, created on first request; one per bucket until close.
  ZrMutex& getBucketMutex(int32_t bucket) ZR_EXCLUDES(m_bucketMutexesLock);

  // ---- Common operations (under the caller's locks) ----
  // Throws ZrVolumeException "invalid path" for a path without components
  // or one that is not valid.
  void validatePath(const ZrDsId& path) const;
  // Whether the id holds a character no stored id can hold, or the mark the
  // id layer put in place of one: such a request is refused with
  // QUERY_DISALLOWED (logged) before any retry, since it would alias another
  // record.
  bool refusesUnstorablePath(const ZrDsId& path) const;
  // Reads the record at the path: OK, NOT_FOUND, QUERY_DISALLOWED (the
  // database refused the request) or ERROR (a damaged record among them,
  // which the database has reported); never throws for a database failure.
  // out holds a new record: the stored one on OK, else an empty record
  // without a buffer (a miss allocates nothing). damage, when given,
  // receives a description of a damaged record and stays as it was
  // otherwise.
  [[nodiscard]] int32_t getFromDb(const ZrDsId& path, std::unique_ptr<ZrRecord>& out, ZrTxn* txn,
                                  std::wstring* damage = nullptr) ZR_REQUIRES_SHARED(m_stateLock);
  // getFromDb, then the record as its registered datastore object; ERROR
  // when the record's type makes none.
  [[nodiscard]] int32_t readObject(const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out, ZrTxn* txn)
      ZR_REQUIRES_SHARED(m_stateLock);
  // Begins a new transaction into the scope; false (logged) when none
  // could be created or started.
  bool beginTransaction(ZrVolumeOperation& scope) ZR_REQUIRES_SHARED(m_stateLock);
  // Registries of conflict-resolution callbacks, in registration order.
  void registerPostConflictResolutionCallback(const ZrObjectType& type,
                                              std::unique_ptr<ZrPostConflictResolutionCallback> callback);
  void registerFileFilterCallback(const ZrObjectType& type, std::unique_ptr<ZrPreConflictResolutionCallback> callback);
  // The file-filter callbacks registered for the record's type or a base
  // type, in registration order.
  std::vector<ZrPreConflictResolutionCallback*> getFileFilterCallbacks(const ZrObjectType& type) const;
  // The post-conflict-resolution callbacks registered for the type or a
  // base type, in calling order.
  std::vector<ZrPostConflictResolutionCallback*> getPostConflictResolutionCallbacks(const ZrObjectType& type) const;
  // Replicates the file group of a record into shared folders: the file
  // groups' function, run as a task (token, volume, record, text).
  using ReplicatedGroupSaver = void (*)(ZrAuthToken token, ZrLocalVolume* volume, ZrRecord record, std::wstring text);
  void setReplicatedGroupSaver(ReplicatedGroupSaver saver) { m_replicatedGroupSaver = saver; }
  // Adds a task to group that runs the saver with copies of token and
  // record; false (logged) when no saver is set or there is no group.
  bool postReplicationTask(ZrTaskGroup* group, const ZrAuthToken& token, const ZrRecord& record,
                           const std::wstring& text);
  // Calls every post-conflict-resolution callback registered for the
  // record's type or one of its base types, in order; true when any of them
  // changed the record.
  bool runPostConflictResolutionCallbacks(ZrRecord& record, const ZrAuthToken& token, bool isNew)
      ZR_REQUIRES_SHARED(m_stateLock);
  bool hasPostConflictResolutionCallbacks() const { return !m_postConflictCallbacks.empty(); }

  // ---- Change ids ----
  // The next change id of the volume, reserving the next block on disk (in
  // txn) when a block is used up. Throws ZrVolumeException.
  int64_t atomicIncChid(ZrTxn* txn) ZR_REQUIRES_SHARED(m_stateLock) ZR_EXCLUDES(m_chidLock);
  // The next change id, as atomicIncChid would give it, when taking it
  // reserves no new block; 0 (nothing taken) when it would, or before open.
  // For a caller that may hand it back (giveBackChid).
  int64_t takeChidWithinBlock() ZR_REQUIRES_SHARED(m_stateLock) ZR_EXCLUDES(m_chidLock);
  // Hands back id, taken by takeChidWithinBlock, when it is still the last
  // one given out: the next id given out is id again. False when another
  // was given out since; id then stays used.
  bool giveBackChid(int64_t id) ZR_REQUIRES_SHARED(m_stateLock) ZR_EXCLUDES(m_chidLock);
  // The last change id handed out and the reserved high-water mark.
  int64_t getCurrentChangeId() ZR_EXCLUDES(m_chidLock);
  int64_t getSavedChangeId() ZR_EXCLUDES(m_chidLock);

  // ---- Parts for the other operations ----
  // The database (owned); null before setDatabase. Use under the state lock.
  ZrDatabase* getDatabase() const ZR_REQUIRES_SHARED(m_stateLock) { return m_database.get(); }
  // Replaced by close: use under the state lock.
  ZrMembershipCache& getMembershipCache() ZR_REQUIRES_SHARED(m_stateLock) { return *m_membershipCache; }
  // Server mode, while open: which buckets take writes; else null.
  ZrBucketAccessCache* getBucketAccess() const ZR_REQUIRES_SHARED(m_stateLock) { return m_bucketAccess.get(); }
  ZrRecursiveMembershipQueryTester* getRecursiveMembershipTester() const ZR_REQUIRES_SHARED(m_stateLock) {
    return m_recursiveMembershipTester.get();
  }
  // Server mode, while open: the serial group for background work; else null.
  ZrTaskGroup* getServerTaskGroup() const ZR_REQUIRES_SHARED(m_stateLock) { return m_serverTaskGroup.get(); }
  bool getShareBucketChid() const { return m_shareBucketChid; }
  // The access rules, reading access lists through readObject.
  ZrLocalVolumeAccess& getAccess() { return *m_access; }
  // Server mode, while open: the orphan manager, when a factory made one;
  // else null.
  ZrOrphanUpdateScheduler* getOrphanManager() const ZR_REQUIRES_SHARED(m_stateLock) { return m_orphanManager.get(); }

  // ---- Orphan memberships (server mode; zrlocalvolumeorphans.cpp) ----
  // A membership is an orphan when the collection at its "vp" is missing or
  // deleted. When a collection is created (parentAlive) or removed, the
  // memberships that point to it and still carry the other flag are flipped,
  // at most kOrphanBatchSize children per pass.
  static constexpr int32_t kOrphanBatchSize = 25;
  static constexpr wchar_t kUpdateOrphansScopeName[] = L"UpdateOrphanMemberships";
  // One pass over the children of collection in scope's transaction. When
  // the pass fills a batch, more may remain: a ZrOrphanUpdateRecord is
  // stored in the transaction and handed to the orphan manager (when there
  // is one; else the next start finds it). OK, or ERROR (logged).
  [[nodiscard]] int32_t updateOrphanChildren(const ZrDsId& collection, bool parentAlive, ZrVolumeOperation& scope)
      ZR_REQUIRES_SHARED(m_stateLock);
  // A pass of its own ("UpdateOrphanMemberships", as the super-user agent
  // "local_volume") for a stored request: reads the collection and flips
  // its children to match its deleted mark, then commits. The collection's
  // read status when it cannot be read (NOT_FOUND when it is gone, which
  // ends the request), ERROR when the pass fails.
  [[nodiscard]] int32_t updateOrphanMemberships(const ZrDsId& collection);
  // The volume's id for code that holds the state lock (getVolumeId takes
  // it).
  uint32_t getVolumeIdUnderStateLock() const ZR_REQUIRES_SHARED(m_stateLock) { return m_volumeId; }
  // The user of the login this client holds (never asking for one), or
  // ZrLoginInfo::kNoUserId.
  int32_t loggedInUserId() const;
  // Offers the committed changes of an operation to the open queries of
  // their buckets; called after the commit, under the operation's locks.
  void notifyOpenQueries(std::vector<std::unique_ptr<ZrQueryNotification>> updates);

 private:
  struct PostCallbackEntry {
    ZrObjectType type;
    std::unique_ptr<ZrPostConflictResolutionCallback> callback;
  };
  struct PreCallbackEntry {
    ZrObjectType type;
    std::unique_ptr<ZrPreConflictResolutionCallback> callback;
  };

  // open's steps, under the write side of the state lock; true when the
  // volume was newly created.
  bool openLocked() ZR_REQUIRES(m_stateLock);
  // What loading the volume info found: an existing one, none (a new one
  // was made), or a damaged one (described in damage; nothing written).
  enum class InfoLoad { kLoaded, kCreated, kDamaged };
  InfoLoad loadVolumeInfo(std::wstring& damage) ZR_REQUIRES(m_stateLock);
  void initVolumeInfo() ZR_REQUIRES(m_stateLock);
  void checkVolumeInfo(std::unique_ptr<ZrDatastoreObject> object) ZR_REQUIRES(m_stateLock);
  void saveLoginInfo(ZrTxn* txn) ZR_REQUIRES(m_stateLock);
  void reserveChangeIdBlock(ZrTxn* txn) ZR_REQUIRES(m_stateLock);
  // The server's task group, orphan manager (not started yet) and bucket
  // access cache.
  void startServerParts() ZR_REQUIRES(m_stateLock);
  // After a failure anywhere in open: logs it, undoes what the open started
  // when the volume did not get open, and stops a client's process.
  void failOpen() ZR_REQUIRES(m_stateLock);
  // Undoes what a failed open started.
  void abandonOpen() ZR_REQUIRES(m_stateLock);
  // Runs the client bootstrap (without the state lock); when it fails, the
  // new volume info is removed again and the volume is no longer open, so
  // that the next open bootstraps anew. Rethrows the failure.
  void runClientBootstrap() ZR_EXCLUDES(m_stateLock);
  // Removes the volume info committed by this open (logged, not thrown).
  void forgetNewVolumeInfo() ZR_REQUIRES(m_stateLock);
  [[noreturn]] void stopProcess(int exitCode);

  // One attempt of getRecord, under the read locks.
  [[nodiscard]] int32_t getRecordOnce(const ZrAuthToken& token, const ZrDsId& path, std::unique_ptr<ZrRecord>& out);

  // Counters: the retry loop and one attempt.
  [[nodiscard]] int32_t incrCounterWithRetries(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                               bool conditional, int64_t expected, int64_t increment,
                                               std::unique_ptr<ZrDatastoreCounter>& out);
  [[nodiscard]] int32_t incrCounterImpl(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                        bool conditional, int64_t expected, int64_t increment,
                                        std::unique_ptr<ZrDatastoreCounter>& out);
  int64_t getBucketChangeIdOnce(const ZrAuthToken& token, uint32_t bucketId);

  ZrLogger* const m_log;

  // The state lock: written by open, close, setDatabase and setVolumeId,
  // held for reading for the whole of every operation (see the file
  // comment). Taken after the priority mutex, which the checker cannot see.
  mutable ZrSharedMutex m_stateLock;
  // Guards the change ids of m_volumeInfo; taken under the state lock.
  ZrSharedMutex m_chidLock ZR_ACQUIRED_AFTER(m_stateLock);
  // A leaf lock: guards the map, not the bucket mutexes in it.
  ZrSharedMutex m_bucketMutexesLock ZR_ACQUIRED_AFTER(m_stateLock);
  std::map<int32_t, std::unique_ptr<ZrMutex>> m_bucketMutexes ZR_GUARDED_BY(m_bucketMutexesLock);
  // Held by ZrLocalVolumeLock around every operation; see the file comment.
  ZrRWPriorityMutex m_priorityMutex;

  uint32_t m_volumeId ZR_GUARDED_BY(m_stateLock) = 0;
  // The same id for getVolumeId, which takes no lock: the volume manager
  // asks for it under its own lock, which a volume operation may wait for.
  std::atomic<uint32_t> m_publishedVolumeId{0};
  // Configuration, set before open on one thread.
  bool m_server = false;
  bool m_shareBucketChid = true;
  uint32_t m_cacheSizeKb = kDefaultCacheSizeKb;
  uint32_t m_membershipsThreshold = kDefaultMembershipsThreshold;
  std::atomic<bool> m_needsVolumeLock{true};

  std::unique_ptr<ZrDatabase> m_database ZR_GUARDED_BY(m_stateLock);
  std::unique_ptr<ZrMembershipCache> m_membershipCache ZR_GUARDED_BY(m_stateLock);
  std::unique_ptr<ZrLocalVolumeInfo> m_volumeInfo ZR_GUARDED_BY(m_chidLock);
  std::unique_ptr<ZrRecursiveMembershipQueryTester> m_recursiveMembershipTester ZR_GUARDED_BY(m_stateLock);
  std::unique_ptr<ZrBucketAccessCache> m_bucketAccess ZR_GUARDED_BY(m_stateLock);
  // Made once, with the volume; they keep no state of the volume's.
  std::unique_ptr<ZrLocalVolumeAccess> m_access;
  // The open queries and the query operations.
  std::unique_ptr<ZrLocalVolumeQueries> m_queries;

  // Seams to the parts built elsewhere.
  BootstrapChannelFactory m_bootstrapChannelFactory;
  std::unique_ptr<ZrVolumeIdSource> m_bootstrapChannel ZR_GUARDED_BY(m_stateLock);
  std::unique_ptr<ZrClientBootstrap> m_clientBootstrap;
  OrphanManagerFactory m_orphanManagerFactory;
  std::unique_ptr<ZrOrphanUpdateScheduler> m_orphanManager ZR_GUARDED_BY(m_stateLock);
  // A server's grouped saves, from its opening to its closing (none when
  // its store keeps nothing).
  std::unique_ptr<ZrGroupedSaves> m_groupedSaves ZR_GUARDED_BY(m_stateLock);
  std::unique_ptr<ZrSavedLoginRecordMaker> m_savedLoginRecordMaker;
  ZrLoginManager* m_loginManager;
  // Made with the volume; its metrics are published by open.
  const std::unique_ptr<ZrLocalVolumeSearch> m_search;
  // Set at construction.
  const std::unique_ptr<ZrVolumeMetricAggregator> m_metricAggregator;
  std::unique_ptr<ZrQueryResultCache> m_queryResultCache;
  ProcessStopper m_processStopper;
  ZrReplicaRebuildHook* m_rebuildHook = nullptr;
  ReplicatedGroupSaver m_replicatedGroupSaver = nullptr;

  std::unique_ptr<ZrThreadTaskManager> m_taskManager;
  ZrTaskManager* m_serverTaskManager = nullptr;
  std::shared_ptr<ZrTaskGroup> m_serverTaskGroup ZR_GUARDED_BY(m_stateLock);

  // Registered before open, on one thread; read-only afterwards.
  std::vector<PostCallbackEntry> m_postConflictCallbacks;
  std::vector<PreCallbackEntry> m_fileFilterCallbacks;

  uint32_t m_maxRecordSize = kDefaultMaxRecordSize;

  // The saves and removals; their open batches hold locks on the members
  // above, so they go first.
  std::unique_ptr<ZrLocalVolumeWrites> m_writes;
};
