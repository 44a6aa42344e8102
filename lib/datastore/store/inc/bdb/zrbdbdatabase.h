#pragma once
// ZrBdbDatabase: the Berkeley DB back end of ZrDatabase. Every record lives
// as one key/value pair of a B-tree, the primary database: the key is the
// record's path (ZrBdbKeyCodec), the value its packed bytes. The B-tree is
// the file named after the database inside an environment directory handed
// out by ZrBdbEnvManager, which it shares with any other database of that
// directory in this process. Writes without a transaction commit on their
// own (DB_AUTO_COMMIT); ZrBdbTxn gives Berkeley DB transactions. In one
// that keeps each write whole (ZrTxn::keepEachWriteWhole) every put and
// delete runs in a child transaction, so that a write Berkeley DB refuses
// after it has put some of its index keys leaves none of them. Reads and
// queries outside a transaction see the last committed state (snapshot
// isolation), so they never wait for an open transaction. A query is
// answered by the first secondary index that accepts it (ZrBdbIndex), else
// by a scan of the primary database from the query's root path onward; the
// metrics "/bdb/index/hits" and "/bdb/index/misses" count the two. A query
// ordered by record key (ZrQuery::TestSpec::kKeyOrder) is answered by the
// scan, whose keys run in UTF-16 order (ZrBdbKeyCodec). An ordered query
// that its index or the scan does not yield in its order (an integer field,
// or descending) has its matches collected and sorted, as the in-memory
// database does, before max_res and paging count them.
//
// Secondary indexes come from the declared index kinds (addIndex with a
// kind and a file name) and from index objects handed over with addIndex;
// Berkeley DB keeps them current on every write. When Berkeley DB runs out
// of locks while an index is filled at open, the lock table is doubled and
// the open runs again (up to ZrBdbEnv::kMaxLockCount).
//
// With compress set, records saved through the record form are stored
// zlib-compressed (ZrZlibEncodedRecord) and come back plain from the record
// form and from queries; the block form reads the stored bytes as they are.
//
// With recursive membership queries enabled (before open), a query whose
// test asks for members of a collection at any depth is answered through a
// cache of each record's parent collections, kept current on saves of
// collections and on removes; walks stop at kMaxMembershipDepth.
//
// Open verifies the file first when verify is set, and opens the
// environment again with fatal recovery when the file fails the check.
//
// A new primary file checksums its pages (DB_CHKSUM); one made without
// checksums keeps working without. Every record read is validated whole
// before it is handed out. A damaged value, or a page that fails its
// checksum (Berkeley DB then answers DB_RUNRECOVERY to everything that
// uses the environment, until it is opened again with recovery), reads as
// DBS_DAMAGED, reported through ZrDamagedRecords; a query delivers the
// whole records and then answers DBS_DAMAGED.
//
// Thread safety: any thread may call. One readers-writer lock: reads and
// queries (with their listener callbacks) shared, everything else
// exclusive. The lock is not re-entrant: a query listener must not write to
// the same database. The parent cache has a mutex of its own, never held
// while the database is read.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bdb/zrbdbenv.h"
#include "db/zrdatabase.h"
#include "platform/zrmutex.h"
#include "util/zrpath.h"

class Db;
class Dbt;
class DbEnv;
class DbTxn;
class ZrBdbIndex;
class ZrBdbMetrics;
class ZrBdbTxn;
class ZrLogger;
class ZrRecord;
class ZrRecordIterator;

class ZrBdbDatabase : public ZrDatabase {
 public:
  // The name every opener gives its database.
  static constexpr wchar_t kDefaultName[] = L"default_db.bdb";
  // Page size used when none is set.
  static constexpr uint64_t kDefaultPageSize = 1024;
  // Mode of the database file (octal 0664).
  static constexpr int kFileMode = 0664;

  static constexpr wchar_t kMustBeOpen[] = L"Database must be open for this operation";
  static constexpr wchar_t kMustBeClosed[] = L"Database must be closed for this operation";
  static constexpr wchar_t kTxnAlreadyStarted[] = L"Txn is already started";
  static constexpr wchar_t kTxnMustBeStarted[] = L"Txn must be started for this operation";
  static constexpr wchar_t kEnableBeforeOpen[] =
      L"recursive membership queries must be enabled *before* opening database";
  // Membership walks end at this depth (cycles, very deep chains).
  static constexpr int kMaxMembershipDepth = 100;

  // A closed database in the directory envPath (a relative path is taken
  // from the current directory) with the file and database name name.
  // compress is kept for the record codec; the openers pass false.
  ZrBdbDatabase(const ZrPath& envPath, const std::wstring& name, bool compress);
  ~ZrBdbDatabase() override;

  void open() override;
  void close() override;
  ZrDatabaseStatus sync() override;
  ZrDatabaseStatus drop() override;
  ZrDatabaseStatus truncate() override;
  ZrDatabaseStatus checkpoint() override;
  ZrDatabaseStatus hasRecord(const ZrPath& path, ZrTxn* txn) override;
  ZrDatabaseStatus getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) override;
  // The record form unwraps a compressed value.
  ZrDatabaseStatus getRecord(const ZrPath& path, ZrRecord& record, ZrTxn* txn) override;
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) override;
  // The record form compresses when compress is set, and keeps the parent
  // cache current for collections.
  ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn) override;
  // One put that Berkeley DB refuses for a key it holds (DB_NOOVERWRITE),
  // without a read of its own; the stored form as the record form of
  // saveRecord writes it.
  ZrDatabaseStatus insertRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn, bool& existed) override;
  bool insertsWithoutLookup() const override;
  ZrDatabaseStatus remove(const ZrPath& path, ZrTxn* txn) override;
  ZrDatabaseStatus executeQuery(ZrQuery* query, ZrDatabaseListener* listener) override;
  std::unique_ptr<ZrTxn> createTxn() override;
  // The primary file's path.
  std::wstring storeName() const override;
  // The lock table ("locks") bounds a transaction's records.
  size_t maxRecordsPerTransaction() const override;
  // Turns on the recursive membership queries (enableRecursiveMembershipQueries).
  std::unique_ptr<ZrRecursiveMembershipQueryTester> makeRecursiveMembershipTester() override;
  // A ZrBdbFileCheck of the environment directory, the file and its index files.
  std::unique_ptr<ZrDatabaseFileCheck> makeFileCheck() const override;

  // Declares an index kind with its file name (before open).
  using ZrDatabase::addIndex;
  // Takes an index built by the caller; it is opened before the declared
  // kinds at every open and kept across close. Called before open.
  void addIndex(std::unique_ptr<ZrBdbIndex> index);

  // Throws ZrBdbException (kEnableBeforeOpen) when open.
  void enableRecursiveMembershipQueries();
  bool isRecursiveMembershipEnabled() const { return m_recursiveMembership; }

  // ---- The parent cache of recursive membership queries ----
  // Replaces the record's cached parents by its live memberships (or marks
  // it removed when it is deleted).
  void addToParentMap(const ZrRecord& record);
  // The path has no parents any more (removed or deleted).
  void markRemoved(const ZrPath& path);
  // The path's cached parents, read from the database on a miss (the caller
  // holds the database lock). A single empty path: no live parent, or no
  // such record. Empty when the read failed.
  std::vector<ZrPath> getParentMemberships(const ZrPath& path);
  // Whether a parent in parents, or one of their ancestors, is ancestor.
  bool isDescendentOf(const ZrPath& ancestor, const std::vector<ZrPath>& parents, int depth);

  const std::string& envPath() const { return m_envPath; }
  const std::string& name() const { return m_name; }
  const ZrBdbMetrics& metrics() const { return *m_metrics; }
  // The open indexes in the order queries ask them.
  size_t indexCount() const { return m_indexes.size(); }

 private:
  friend class ZrBdbTxn;

  // started: the database was closed and the open began.
  void openOnce(bool& started);
  void openIndexes();
  void closeImpl();
  ZrDatabaseStatus checkpointImpl();
  void requireOpen() const;
  void requireClosed() const;
  // Db::get in the transaction, else from a snapshot; Berkeley DB's code.
  int readPrimary(DbTxn* dbTxn, Dbt* key, Dbt* data);
  ZrDatabaseStatus getRecordNoMutex(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn);
  ZrDatabaseStatus getRecordNoMutex(const ZrPath& path, ZrRecord& record, ZrTxn* txn);
  // Which puts may replace what is stored under their key.
  enum class PutMode { kReplace, kNewOnly };
  // The record form of a save: the stored form (packed, or compressed with
  // compress set) put under the path, and the parent cache kept current.
  // existed: kNewOnly found a record under the path and wrote nothing.
  ZrDatabaseStatus storeRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn, PutMode mode, bool& existed);
  // The block form of a save, under the write lock held by the caller.
  ZrDatabaseStatus putBlock(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn, PutMode mode, bool& existed);
  // Whether Berkeley DB's code says a page could not be read (a failed
  // checksum leaves the environment answering DB_RUNRECOVERY).
  static bool isUnreadablePage(int rc);
  // Reports the read at path that failed with rc; DBS_DAMAGED.
  ZrDatabaseStatus reportUnreadable(const ZrPath& path, int rc);
  // The iterator of the first index that serves the query, else the scan;
  // order receives the field whose ascending order it follows (the scan:
  // ZrQuery::TestSpec::kKeyOrder), or empty.
  std::unique_ptr<ZrRecordIterator> chooseIterator(ZrQuery& query, bool& indexed, std::string& order);
  // A scan of the primary database from the query's root path onward.
  std::unique_ptr<ZrRecordIterator> primaryScan(const ZrQuery& query);
  // Hands every record stored in the bucket to visit (a query's parent
  // specifications ask), under the shared lock held by the caller.
  void scanBucket(int32_t bucketId, const std::function<void(const ZrRecord&)>& visit);
  // Hands the query's matches to the listener. An ordered query whose
  // records the iterator does not yield in its order (iterated) has its
  // matches sorted first, so that max_res keeps the first ones in order.
  void runQuery(ZrQuery& query, ZrRecordIterator& iterator, bool indexed, const std::string& iterated,
                ZrDatabaseListener& listener, int64_t& read, int64_t& matched);
  // Removes the index files and markers of the declared and added indexes.
  void dropIndexes(DbEnv& env);
  static DbTxn* dbTxnOf(ZrTxn* txn);
  // isDescendentOf with the depth at which the walk from each parent found
  // nothing, shallowest first: such a parent is not walked again from there
  // or deeper.
  bool isDescendentOf(const ZrPath& ancestor, const std::vector<ZrPath>& parents, int depth,
                      std::map<std::wstring, int>& failedAt);

  // A write at path in a started transaction: the path's cached parents are
  // forgotten now and again when the transaction ends. False without one.
  bool forgetParentsInTxn(const ZrPath& path, ZrTxn* txn);
  void forgetTxnParents(ZrBdbTxn& txn);

  // Called by ZrBdbTxn with the write lock held.
  void startTxn(ZrBdbTxn& txn);
  void commitTxn(ZrBdbTxn& txn);
  void abortTxn(ZrBdbTxn& txn, bool throwing);
  void notifyAfterTxnCreated(ZrBdbTxn* txn);
  void notifyBeforeTxnDestroyed(ZrBdbTxn* txn);

  std::wstring self() const;

  ZrLogger* m_log;
  ZrLogger* m_perfLog;
  ZrSharedMutex m_lock;
  std::string m_envPath;
  std::string m_name;
  ZrBdbEnv* m_env = nullptr;
  ZrBdbEnvHolder m_envHolder;
  Db* m_db = nullptr;
  // The caller's indexes first (m_addedIndexCount of them), then the
  // declared kinds, which exist only while open.
  std::vector<std::unique_ptr<ZrBdbIndex>> m_indexes;
  size_t m_addedIndexCount = 0;
  std::set<ZrBdbTxn*> m_txns;
  bool m_compress;
  ZrMutex m_parentMapLock;
  std::multimap<std::wstring, ZrPath> m_parentMap;
  bool m_recursiveMembership = false;
  std::unique_ptr<ZrBdbMetrics> m_metrics;
};
