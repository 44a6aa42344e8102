#pragma once
// ZrDbSchemaDriver: brings a database directory to the application's schema
// at start-up. The database keeps its schema revision in a record of its
// own; initDbWith opens the database in the store it is in (Berkeley DB for
// old installations, SQLite otherwise), and while the stored revision is
// behind the application's, migrates it one revision at a time into a new
// SQLite copy beside it (dbPath + "_rev_" + revision), writes the schema
// record into the copy and swaps the copy in through dbPath + "_swap". A
// database newer than the application is refused.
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
// endProcess option; when that hook returns, initDbWith throws instead.
//
// This class holds the algorithm; a subclass reads and writes its schema
// record, names the application's revision and migrations, and supplies its
// stores, texts and events (ZrClientDbSchema for the client databases).
//
// Thread safety: one thread at a time (start-up).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ZrDatabase;
class ZrDbMigration;
class ZrLogger;
class ZrPath;

class ZrDbSchemaDriver {
 public:
  static constexpr wchar_t kRevisionSuffix[] = L"_rev_";
  static constexpr wchar_t kSwapSuffix[] = L"_swap";
  // Exit code of a process stopped for lack of room or a failed disk
  // measurement.
  static constexpr int kStopExitCode = 1;
  // Free space needed for a migration, in multiples of the database's size.
  static constexpr int64_t kRoomFactor = 3;

  // The points of initDbWith after which the disk holds a state of its own.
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
    // returns, initDbWith throws instead.
    std::function<void(int exitCode)> endProcess;
    // The free bytes on the disk of a path, and the bytes of the files below
    // a directory (0 or a negative code on failure); null: ZrMigrationSpace.
    std::function<int64_t(const std::wstring& path)> freeSpace;
    std::function<int64_t(const std::wstring& path)> directorySize;
    // Told at each point; null: nothing.
    std::function<void(Point)> atPoint;
  };

  // What tells the databases apart in log lines and exceptions.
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
    const wchar_t* creatingNew;  // the line of a new database
    const wchar_t* migrating;    // + revision + " with migrator " + name
    bool openingAtInfo;          // "opening existing DB" at info, else debug2
  };

  virtual ~ZrDbSchemaDriver();
  ZrDbSchemaDriver(const ZrDbSchemaDriver&) = delete;
  ZrDbSchemaDriver& operator=(const ZrDbSchemaDriver&) = delete;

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

  // What a database's schema record says.
  struct StoredSchema {
    int32_t revision = 0;
    // The record as log lines print it.
    std::wstring text;
  };

  // keepBdbAtCurrentRevision: a Berkeley DB store whose record already has
  // the current revision is used as it is (else it is migrated again).
  ZrDbSchemaDriver(ZrLogger* log, const Texts& texts, bool keepBdbAtCurrentRevision, Options options);

  // The algorithm (see the class comment): the open database at dbPath, at
  // the application's revision. Posts the failure event and throws on
  // failure.
  std::unique_ptr<ZrDatabase> initDbWith(const ZrPath& dbPath);

  // An open SQLite store at path.
  virtual std::unique_ptr<ZrDatabase> openSqliteStore(const ZrPath& path, Purpose purpose) = 0;
  // An open Berkeley DB store at path.
  virtual std::unique_ptr<ZrDatabase> openBdbStore(const ZrPath& path) = 0;
  // The schema record of database (revision 0 when there is none); throws
  // when the read fails.
  virtual StoredSchema readStored(ZrDatabase& database) = 0;
  // Refuses (throws) a stored schema the application cannot use, before
  // its revision is compared; the default takes every one.
  virtual void checkStored(const StoredSchema& stored);
  // Writes the application's schema record into a new database.
  virtual void saveCurrent(ZrDatabase& database) = 0;
  // Writes the schema record of revision into a migrated copy; the record
  // last read by readStored is the one the copy came from.
  virtual void saveMigrated(ZrDatabase& database, int32_t revision) = 0;
  // The application's revision, its text for log lines, and its
  // migrations: migrationTo(r) turns revision r - 1 into r, for r from 1 to
  // migrationCount().
  virtual int32_t currentRevision() const = 0;
  virtual std::wstring currentText() const = 0;
  virtual size_t migrationCount() const = 0;
  virtual ZrDbMigration& migrationTo(int32_t revision) = 0;
  // The line of a database at the current revision.
  virtual void logSchemaUpToDate(const StoredSchema& stored, Store store) = 0;
  // Posts the failure progress event of the database's kind.
  virtual void postFailure() = 0;
  // Throws the exception of the database's kind; the default throws
  // ZrDbMigrationException(message).
  virtual void fail(const std::wstring& message);

  ZrLogger* log() const { return m_log; }
  const Texts& texts() const { return m_texts; }
  const Options& options() const { return m_options; }

 private:
  std::unique_ptr<ZrDatabase> createNew(const ZrPath& dbPath);
  // Logs the disk error of the code.
  void reportDiskError(int64_t code);
  // Closes and deletes the database, then ends the process; throws
  // (fail(reason)) when the endProcess hook returns.
  [[noreturn]] void stopProcess(std::unique_ptr<ZrDatabase> database, const std::wstring& reason);
  void reach(Point point);
  // fail(message), and ZrDbMigrationException should it return.
  [[noreturn]] void raise(const std::wstring& message);

  ZrLogger* const m_log;
  const Texts m_texts;
  const bool m_keepBdbAtCurrentRevision;
  const Options m_options;
};
