#pragma once
// ZrDatabase: the one abstract store of datastore records. Records are kept
// packed under their path (in practice a DsId), read and written inside
// optional transactions (ZrTxn), and queries hand every matching record to a
// ZrDatabaseListener. The local volume, the cache and volume databases with
// their migrations and the sync engine's database work through this
// interface only; ZrMemDatabase is the reference for the behaviour every
// back end shares, and tests/db/zrdatabasecontract.h checks it per back end.
//
// A database is created closed. Its creator sets the options below (the
// database manager's setDefaultOptions, or the values of a configuration
// element) and the index list, then calls open. Operations report outcomes
// as ZrDatabaseStatus; errors a back end cannot put into a status are
// thrown, and callers that retry catch them.
//
// Thread safety: the interface itself has no lock; the caller serialises
// use (the local volume's lock guard) unless hasInternalLocking() says the
// back end locks for itself. Back ends may lock more (ZrMemDatabase holds a
// recursive mutex around every operation).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/zrdatabasestatus.h"

class ZrDatabaseFileCheck;
class ZrDatabaseListener;
class ZrDataBlock;
class ZrObjectType;
class ZrPath;
class ZrQuery;
class ZrRecord;
class ZrRecursiveMembershipQueryTester;
class ZrTxn;
class ZrValue;

class ZrDatabase {
 public:
  // The database mode, from the configuration key "mode".
  enum Mode : int32_t {
    MODE_DEFAULT = 0,  // "default"
    MODE_SERVER = 1,   // "server"
    MODE_CLIENT = 2,   // "client"
    MODE_MOBILE = 3,   // "mobile"
    MODE_TEST = 4,     // "test"
  };

  // Drops every entry of this database from the database registry.
  virtual ~ZrDatabase();
  ZrDatabase(const ZrDatabase&) = delete;
  ZrDatabase& operator=(const ZrDatabase&) = delete;

  // Sets isOpen and registers with the database registry (the database
  // manager, which checkpoints open databases). Back ends open their files
  // first and call this last.
  virtual void open();
  // Clears isOpen and unregisters from the database registry.
  virtual void close();
  // DBS_SUCCESS.
  virtual ZrDatabaseStatus sync();
  // Removes the store.
  virtual ZrDatabaseStatus drop() = 0;
  // Removes every record.
  virtual ZrDatabaseStatus truncate() = 0;
  // DBS_SUCCESS.
  virtual ZrDatabaseStatus checkpoint();
  // Hands back to the heap what its caches keep that no running operation
  // holds (the next use reads it from the store again); what it stores and
  // the caches' limits stay. The bytes freed; 0 here (nothing cached).
  virtual int64_t releaseMemory();
  // DBS_SUCCESS when a record is stored under the path, DBS_NOT_FOUND when
  // not; this default answers DBS_FAILURE (not supported).
  virtual ZrDatabaseStatus hasRecord(const ZrPath& path, ZrTxn* txn);
  // The packed bytes stored under the path, copied into block.
  virtual ZrDatabaseStatus getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) = 0;
  // The record stored under the path: the block form, then parsed and
  // validated whole. Bytes that are not a valid record answer DBS_DAMAGED
  // (logged and counted by ZrDamagedRecords) and leave record unchanged.
  virtual ZrDatabaseStatus getRecord(const ZrPath& path, ZrRecord& record, ZrTxn* txn);
  // Stores the packed bytes under the path, replacing what was there.
  virtual ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) = 0;
  // Packs a copy of the record and stores it through the block form.
  virtual ZrDatabaseStatus saveRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn);
  // Stores the record as the record form of saveRecord does, but only when
  // nothing is stored under the path: existed says whether something was
  // (then nothing is written and the answer is DBS_SUCCESS). This default
  // reads the path first and then saves; a back end that can refuse an
  // existing key in the write itself says so with insertsWithoutLookup.
  virtual ZrDatabaseStatus insertRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn, bool& existed);
  // Whether insertRecord costs no more than a saveRecord (no separate read
  // of the path); false here.
  virtual bool insertsWithoutLookup() const;
  // Stores record; previous (may be null) is the version it replaces, for
  // back ends that keep derived tables. This default ignores previous.
  virtual ZrDatabaseStatus updateRecord(const ZrPath& path, const ZrRecord* previous, const ZrRecord& record,
                                        ZrTxn* txn);
  // Rewrites the record stored under the path as record, a version of it
  // that differs from the stored one in the named fields only; leaves the
  // store as saveRecord of record would. DBS_NOT_FOUND, with nothing
  // written, when nothing is stored under the path. A back end that keeps
  // fields in columns of their own rewrites the bytes and only the columns
  // of those fields. This default reads the path, then saves the record.
  virtual ZrDatabaseStatus updateRecordFields(const ZrPath& path, const ZrRecord& record,
                                              const std::vector<std::string>& fields, ZrTxn* txn);
  // Removes the record under the path; DBS_NOT_FOUND when there is none.
  virtual ZrDatabaseStatus remove(const ZrPath& path, ZrTxn* txn) = 0;
  // Hands every record matching the query to the listener (record test and
  // paging of ZrQuery) and stops once the query's limit is reached. Stored
  // records that are damaged are left out (each logged and counted by
  // ZrDamagedRecords); the query then answers DBS_DAMAGED after delivering
  // the rest.
  virtual ZrDatabaseStatus executeQuery(ZrQuery* query, ZrDatabaseListener* listener) = 0;
  // Hands the listener every record of the type (or a subtype) whose field
  // equals value, as executeQuery does for a query over the whole database
  // ("/") with that one test, a ZrEqualOp on which a record without the
  // field fails; in no particular order. This default runs that query; a
  // back end that keeps the field in a column looks it up there (damaged
  // records are reported and left out as executeQuery does).
  static constexpr wchar_t kRecordsByFieldQueryName[] = L"recordsByField";
  static constexpr wchar_t kRecordsByFieldPath[] = L"/";
  virtual ZrDatabaseStatus getRecordsByField(const ZrObjectType& type, const std::string& field, const ZrValue& value,
                                             ZrDatabaseListener& listener);
  // Counts the query's results with every test's window lifted (max_res
  // still applies). count is written only on DBS_SUCCESS.
  virtual ZrDatabaseStatus getQueryResultCount(const ZrQuery& query, int32_t& count);
  // A copy of the query, bound to no session, whose tests deliver every
  // record they match (no test's window applies): the records a count of
  // the query counts.
  static std::unique_ptr<ZrQuery> copyWithoutTestWindows(const ZrQuery& query);
  // Databases do not keep bucket change ids: sets changeId to 0 and answers
  // DBS_FAILURE.
  virtual ZrDatabaseStatus getBucketChangeId(uint32_t bucketId, uint64_t& changeId);
  // A new transaction, owned by the caller.
  virtual std::unique_ptr<ZrTxn> createTxn() = 0;
  // True when the back end serialises its own use, so the local volume
  // takes no lock of its own around calls; false here.
  virtual bool hasInternalLocking();
  // The store in log lines about its records: the file's path for the back
  // ends on disk; "database" here.
  virtual std::wstring storeName() const;

  // ---- What the back end can do, for users that know it only through
  // this interface. ----
  // False for a database that keeps nothing past its close (memory); true
  // here.
  virtual bool persists() const;
  // The most records one transaction may write (the back end's lock table
  // bounds it); unbounded here.
  virtual size_t maxRecordsPerTransaction() const;
  // A tester of recursive collection membership for queries; turns on what
  // the back end needs for it, so call it before open. Null here: the back
  // end answers no such queries.
  virtual std::unique_ptr<ZrRecursiveMembershipQueryTester> makeRecursiveMembershipTester();
  // The check of the files the database will open, for a look while it is
  // closed; null here (no files).
  virtual std::unique_ptr<ZrDatabaseFileCheck> makeFileCheck() const;

  // Appends a secondary index to maintain and names its file (an id added
  // again takes the new name). Called before open.
  void addIndex(int32_t id, const std::wstring& fileName);

  // ---- Options: set by the creator before open, read by the back end when
  // it opens. The creator overwrites every constructor value. ----
  // Kept for the creators that set it; every record read is validated.
  bool validateRecords = false;
  bool isOpen = false;
  Mode mode = MODE_DEFAULT;
  bool verify = false;
  std::vector<int32_t> indexIds;
  std::map<int32_t, std::wstring> indexFileNames;
  bool log_autoremove = false;
  bool txn_write_no_sync = false;
  bool recover = false;
  // The environment is private to the process ("private").
  bool private_ = false;
  bool enable_locks = true;
  bool log_in_memory = false;
  uint64_t cachesize = 0;
  // Bytes; 0 leaves the back end's own choice.
  uint64_t pagesize = 0;
  int32_t logsize = 0;
  int32_t locks = 0;
  // Minutes since the last checkpoint before the next one is written.
  int32_t checkpoint_time_interval = 0;
  // Kilobytes of log since the last checkpoint before the next one.
  int32_t checkpoint_size_interval = 0;
  bool reportIndexProgress = false;

 protected:
  ZrDatabase() = default;
};
