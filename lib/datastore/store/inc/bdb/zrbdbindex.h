#pragma once
// ZrBdbIndex: the base of the secondary indexes of a Berkeley DB database.
// An index is a B-tree of its own (file and database named after the index,
// 1 KiB pages, sorted duplicates) associated with the primary database, so
// that Berkeley DB computes its keys from every stored record through the
// index's key extractor and keeps it current on every write and delete. Its
// data are primary keys. The database asks each index in turn whether it
// can serve a query (createIterator); an index that accepts hands back the
// iterators that read its key ranges.
//
// Beside the index file lies an empty marker, the file name plus ".assoc",
// which records that the index was fully built from the primary database.
// Without it the index is filled again at open (when it is empty), and a
// marker left over from an index file that is gone is removed before the
// new file is filled.
//
// Thread safety: opened and closed by the database under its exclusive
// lock; Berkeley DB calls the key extractor on the writing thread (inside
// the database's exclusive lock) and during openIndex; createIterator runs
// under the database's shared lock and only reads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bdb/zrbdbcursor.h"

class Db;
class Dbt;
class ZrBdbEnv;
class ZrLogger;
class ZrQuery;
class ZrPath;
class ZrRecord;
class ZrRecordIterator;

class ZrBdbIndex {
 public:
  // What Berkeley DB calls for every primary record: secondary handle,
  // primary key, stored value, index key out; 0 or DB_DONOTINDEX.
  using KeyExtractor = int (*)(Db*, const Dbt*, const Dbt*, Dbt*);
  // Asked before every associate; a non-zero answer is taken as its result.
  using AssociateFault = std::function<int()>;

  static constexpr uint32_t kPageSize = 1024;
  static constexpr char kMarkerSuffix[] = ".assoc";
  static constexpr int kFileMode = 0664;
  // The states of the progress events posted while an index is filled.
  static constexpr int kProgressStarting = 0;
  static constexpr int kProgressRunning = 1;
  static constexpr int kProgressDone = 2;

  // name is the file name of the index and the database name inside it.
  explicit ZrBdbIndex(std::string name);
  // Deletes the handle object (closeImpl closes it first).
  virtual ~ZrBdbIndex();
  ZrBdbIndex(const ZrBdbIndex&) = delete;
  ZrBdbIndex& operator=(const ZrBdbIndex&) = delete;

  // The function handed to Berkeley DB; by default it calls extractKey.
  virtual KeyExtractor keyExtractor();
  // True, with the iterator in out, when this index can serve the query;
  // false (out untouched) when not.
  virtual bool createIterator(const ZrQuery& query, std::unique_ptr<ZrRecordIterator>& out) = 0;
  // The record field whose ascending order this index's iterators hand out
  // records in; empty when they follow no field's order.
  virtual std::string orderField() const { return std::string(); }

  // Opens (creating when needed) the index file in the environment and
  // associates it with the primary. Throws ZrBdbException,
  // ZrBdbOutOfLocksException (ENOMEM while associating) or ZrFileException
  // (a stale marker that cannot be removed).
  void openIndex(ZrBdbEnv& env, Db& primary, bool reportProgress);
  // Closes the handle; failures are logged. Never throws.
  void closeImpl();

  const std::string& name() const { return m_name; }
  bool isOpen() const { return m_db != nullptr && m_open; }
  // "*ZrBdbIndex (this=..., name=...)".
  std::wstring self() const;

  // The marker of an index named name in the environment directory envPath.
  static std::string markerPath(const std::string& envPath, const std::string& name);

  // Tests: makes associate fail (ENOMEM brings about the lock-table retry).
  static void setAssociateFaultForTesting(AssociateFault fault);

 protected:
  // The index key or keys of a stored value, into result (memory the
  // caller's Berkeley DB frees: DB_DBT_APPMALLOC); 0 or DB_DONOTINDEX.
  virtual int extractKey(const Dbt& primaryKey, const Dbt& data, Dbt& result) = 0;
  // A new cursor on the index, reading the last committed state.
  ZrBdbCursor newCursor();
  // The stored value as a plain record: an encoded value is unwrapped.
  // Throws for bytes that are not a record.
  static std::unique_ptr<ZrRecord> plainRecord(const Dbt& data);
  static ZrLogger* logger();

 private:
  static int extractorTrampoline(Db* secondary, const Dbt* key, const Dbt* data, Dbt* result);

  std::string m_name;
  Db* m_db = nullptr;
  bool m_open = false;
};
