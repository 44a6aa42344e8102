#pragma once
// ZrClientDbSchema: brings a client database directory (the file cache's
// "filecache.db" or the local volume's "lvol.db") to the application's
// schema at start-up. The database keeps its schema revision in a record
// (ZrClientSchemaInfo); initDb opens the database in the store it is in
// (Berkeley DB for old installations, SQLite otherwise), and while the
// stored revision is behind the application's, migrates it one revision at
// a time into a new SQLite copy beside it (dbPath + "_rev_" + revision),
// writes the schema record into the copy and swaps the copy in through
// dbPath + "_swap". A database newer than the application is refused.
//
// The swap survives a crash at any point: each rename is synced with its
// folder before the next, and the copy's tree is synced before it moves in.
// On disk there is always one whole store: dbPath alone; dbPath with a copy
// being built (discarded and rebuilt at the next start); dbPath_swap with
// the copy (dbPath_swap is moved back at the next start, which then
// migrates again); or dbPath (the new store) with a leftover dbPath_swap,
// removed at the next start. A new database is built the same way, beside
// dbPath, and moved in once it holds its schema record, so dbPath never
// names a store without one.
//
// Before a migration the free space on the disk must be at least
// kRoomFactor times the database's size; too little room, or a measurement
// that fails, ends the process with kStopExitCode after an error line (the
// user frees space and starts again). Ending the process goes through the
// endProcess option, so tests can watch it.
//
// This class holds the algorithm; ZrClientCacheDbSchema and
// ZrClientVolumeDbSchema supply their stores, texts and events.
//
// Thread safety: one thread at a time (start-up).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ZrClientSchemaInfo;
class ZrDatabase;
class ZrLogger;
class ZrPath;

class ZrClientDbSchema {
 public:
  static constexpr wchar_t kRevisionSuffix[] = L"_rev_";
  static constexpr wchar_t kSwapSuffix[] = L"_swap";
  // Exit code of a process stopped for lack of room or a failed disk
  // measurement.
  static constexpr int kStopExitCode = 1;
  // Free space needed for a migration, in multiples of the database's size.
  static constexpr int64_t kRoomFactor = 3;
  // Settings of both stores of both databases.
  static constexpr uint64_t kCacheBytes = 16'000'000;
  static constexpr uint64_t kPageBytes = 65'536;
  static constexpr int32_t kLockCount = 20'000;

  // The points of initDb after which the disk holds a state of its own.
  enum class Point {
    kNewStoreBuilt,  // a new store with its schema record, beside dbPath
    kCopied,         // the migration copied every record into the copy
    kSchemaSaved,    // the copy holds its schema record
    kMovedAside,     // dbPath is at dbPath_swap
    kMovedIn,        // the copy is at dbPath
    kSwapped,        // dbPath_swap is gone
  };

  struct Options {
    // Ends the process with the exit code; null: at once. When a hook
    // returns, initDb throws ZrDbMigrationException instead.
    std::function<void(int exitCode)> endProcess;
    // The free bytes on the disk of a path, and the bytes of the files below
    // a directory (0 or a negative code on failure); null: ZrMigrationSpace.
    std::function<int64_t(const std::wstring& path)> freeSpace;
    std::function<int64_t(const std::wstring& path)> directorySize;
    // Told at each point; null: nothing.
    std::function<void(Point)> atPoint;
  };

  // What tells the two databases apart in log lines and exceptions.
  struct Texts {
    const wchar_t* infoNotFound;    // + revision
    const wchar_t* infoFound;       // + revision
    const wchar_t* readFailed;      // exception
    const wchar_t* saveFailedLog;   // + status
    const wchar_t* saveFailed;      // exception
    const wchar_t* aheadLogStart;   // + stored
    const wchar_t* aheadLogMiddle;  // + current
    const wchar_t* ahead;           // exception
    const wchar_t* roomLogEnd;      // follows the bytes needed
    const wchar_t* sizeLabel;       // between the free space and the size
    // Disk errors by code: 0, -1, -2, -3, -4; another code v is logged as
    // "Error " + v + otherDiskErrorEnd.
    const wchar_t* diskErrors[5];
    const wchar_t* otherDiskErrorEnd;
  };

  virtual ~ZrClientDbSchema();
  ZrClientDbSchema(const ZrClientDbSchema&) = delete;
  ZrClientDbSchema& operator=(const ZrClientDbSchema&) = delete;

  // initDb for the client's start-up: a database that cannot be brought to
  // the application's schema (one newer than the application, a failed
  // read, save, migration or swap) logs one clear error line and ends the
  // process with kStopExitCode, as too little room does, so the client
  // never runs without its database and never exits 0 for it. Returns null
  // only when the endProcess hook returns.
  std::unique_ptr<ZrDatabase> initDbOrStop(const ZrPath& dbPath, ZrClientSchemaInfo& current);

  // Reads the schema record (a default of revision 0 with the schema-info
  // DsId when there is none); throws ZrDbMigrationException when the read
  // fails.
  std::unique_ptr<ZrClientSchemaInfo> readSchemaInfo(ZrDatabase& database);
  // Writes info at the schema-info DsId in one transaction; throws
  // ZrDbMigrationException when that fails.
  void saveSchemaInfo(ZrClientSchemaInfo& info, ZrDatabase& database);
  // dbPath + "_rev_" + revision, emptied (a leftover is removed).
  std::wstring initMigrationDstPath(const ZrPath& dbPath, int32_t revision);
  // Whether dbPath holds a Berkeley DB store ("default_db.bdb").
  bool bdbExists(const ZrPath& dbPath);
  // Closes both databases and puts the directory migratedPath in place of
  // dbPath; the databases are deleted at the end.
  void swapDb(const ZrPath& dbPath, const std::wstring& migratedPath, std::unique_ptr<ZrDatabase> source,
              std::unique_ptr<ZrDatabase> migrated);
  // Finishes a swap cut short: moves dbPath_swap back when dbPath is
  // missing, removes it when dbPath is there.
  void restore(const ZrPath& dbPath);

 protected:
  enum class Store { kSqlite, kBdb };
  // Why a SQLite store is opened.
  enum class Purpose { kNew, kExisting, kMigrationTarget };

  // keepBdbAtCurrentRevision: a Berkeley DB store whose record already has
  // the current revision is used as it is (else it is migrated again).
  ZrClientDbSchema(ZrLogger* log, const Texts& texts, bool keepBdbAtCurrentRevision, Options options);

  // The algorithm of initDb (see the class comment).
  std::unique_ptr<ZrDatabase> initDbWith(const ZrPath& dbPath, ZrClientSchemaInfo& current);

  // An open SQLite store at path.
  virtual std::unique_ptr<ZrDatabase> openSqliteStore(const ZrPath& path, Purpose purpose) = 0;
  // An open Berkeley DB store at path.
  virtual std::unique_ptr<ZrDatabase> openBdbStore(const ZrPath& path) = 0;
  // A schema info of revision 0 of the database's kind.
  virtual std::unique_ptr<ZrClientSchemaInfo> newInfo() const = 0;
  // The line of a database at the current revision.
  virtual void logUpToDate(int32_t revision, Store store) = 0;
  // Posts the failure progress event of the database's kind.
  virtual void postFailure() = 0;

  ZrLogger* log() const { return m_log; }

 private:
  std::unique_ptr<ZrDatabase> createNew(const ZrPath& dbPath, ZrClientSchemaInfo& current);
  // Logs the disk error of the code.
  void reportDiskError(int64_t code);
  // Closes and deletes what initDb holds, then ends the process; throws
  // ZrDbMigrationException(reason) when the endProcess hook returns.
  [[noreturn]] void stopProcess(std::unique_ptr<ZrDatabase> database, std::unique_ptr<ZrClientSchemaInfo> stored,
                                const std::wstring& reason);
  void reach(Point point);

  ZrLogger* const m_log;
  const Texts m_texts;
  const bool m_keepBdbAtCurrentRevision;
  const Options m_options;
};
