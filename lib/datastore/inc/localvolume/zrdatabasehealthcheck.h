#pragma once
// ZrDatabaseHealthCheck: looks at a database's files before the database is
// opened and moves a damaged one aside, so that the volume never runs on it
// and a start-up never fails the same way again and again.
//
// Damage is: a zero-byte main file; a main file too short for its header or
// meta page, shorter than its header says, or not a whole number of pages;
// a wrong header magic or page size; for SQLite a failed "PRAGMA
// quick_check" on a read-only connection of the check's own (a "-wal" beside
// the file is read, never checkpointed or removed); for Berkeley DB a failed
// Db::verify of the primary file and of each index file, read without an
// environment so a healthy environment is left exactly as it was. When a
// Berkeley DB file fails and transaction logs lie beside it, the
// environment is first recovered as its open would do (DB_RECOVER, private
// regions) and the files are judged again: after a crash the files lag
// behind the log, and that is no damage. A missing main file is healthy: a
// new database will be created. A file that cannot be read for another
// reason (permissions, a lock held elsewhere) is not called damaged; the
// open that follows reports its own error.
//
// A damaged database moves aside in its own directory under a dated name:
// "default_db.sqlite" becomes "default_db.sqlite.damaged-20261214T230501Z"
// (UTC, from ZrClock), its "-wal", "-shm" and "-journal" companions follow
// as that name plus the suffix. For Berkeley DB the primary file, the index
// files (those named and every one with a marker) with their markers, the
// transaction logs and the region files each get the same dated suffix, so
// the environment opens fresh. A name that exists already is never
// overwritten: "-2", "-3" ... is added to the stamp. The main file moves
// last, so a move cut short leaves it in place to be found again at the
// next start. One error line names the file and what was found; the
// fatal-event sink (the platform monitor agent) hears of it in category
// "database"; the rebuild hook, when set, is told the new name.
//
// Damage the check cannot see from outside (a record the volume needs at
// open that does not load) is found by the volume after the open: it closes
// the database and calls moveAsideAfterOpen, which moves it aside in the
// same way, with what was found in the error line.
//
// Thread safety: one object is used by one thread; the caller makes sure the
// database is not open (a Berkeley DB environment in use elsewhere is
// detected through its process lock and left alone).

#include <memory>
#include <string>
#include <vector>

class ZrBdbProcessLock;
class ZrDatabase;
class ZrLogger;
class ZrReplicaRebuildHook;

class ZrDatabaseHealthCheck {
 public:
  enum class Kind { kSqlite, kBdb };
  enum class Verdict {
    kHealthy,       // nothing found (or no file yet): open it
    kMovedAside,    // damaged and moved aside: open a new database
    kCouldNotMove,  // damaged and still in place: the caller must not open it
  };

  // Put between a file's name and the time stamp of its move.
  static constexpr wchar_t kDamagedInfix[] = L".damaged-";
  // The logger of the check's lines.
  static constexpr wchar_t kLoggerName[] = L"datastore.local_volume.health";
  // The fatal-event category of a damaged database.
  static constexpr wchar_t kEventCategory[] = L"database";
  // Dated names tried for one move ("", "-2" ... "-100") before giving up.
  static constexpr int kMaxNameAttempts = 100;

  // A check of the database whose main file is fileName in directory. For
  // Berkeley DB the directory is the environment directory.
  ZrDatabaseHealthCheck(Kind kind, std::wstring directory, std::wstring fileName);
  ~ZrDatabaseHealthCheck();
  ZrDatabaseHealthCheck(const ZrDatabaseHealthCheck&) = delete;
  ZrDatabaseHealthCheck& operator=(const ZrDatabaseHealthCheck&) = delete;

  // Berkeley DB: the index files (names in the directory) that belong to the
  // database; they are verified and move with it.
  void setIndexFileNames(std::vector<std::wstring> names) { m_indexFileNames = std::move(names); }
  // Told of every move; not owned, may be null (the default).
  void setRebuildHook(ZrReplicaRebuildHook* hook) { m_hook = hook; }

  // Runs the check once and acts on it.
  Verdict run();
  // Moves the database aside as damaged without inspecting it (finding says
  // what its user found): kMovedAside, or kCouldNotMove when the main file
  // is missing, its Berkeley DB environment is in use or a move fails.
  Verdict moveAsideDamaged(const std::wstring& finding);

  // What was found, for the log line ("" when healthy).
  const std::wstring& finding() const { return m_finding; }
  // The main file's full path, and its dated name after a move.
  std::wstring databasePath() const;
  const std::wstring& movedAsidePath() const { return m_movedAsidePath; }

  // The check for a closed ZrSqliteDatabase or ZrBdbDatabase with the files,
  // directory and index files it will open; any other database (memory) is
  // healthy. What a volume calls right before database->open().
  static Verdict checkBeforeOpen(ZrDatabase& database, ZrReplicaRebuildHook* hook);
  // moveAsideDamaged for the closed ZrSqliteDatabase or ZrBdbDatabase whose
  // user found it damaged after its open; kCouldNotMove for an open one and
  // for any other database (nothing on disk).
  static Verdict moveAsideAfterOpen(ZrDatabase& database, const std::wstring& finding, ZrReplicaRebuildHook* hook);
  static const wchar_t* verdictName(Verdict verdict);

 private:
  // The check of the database's files; null for a database without any.
  static std::unique_ptr<ZrDatabaseHealthCheck> forDatabase(const ZrDatabase& database, ZrReplicaRebuildHook* hook);
  // For Berkeley DB: takes the environment's process lock into lock, false
  // when it is held (elsewhere or by an open environment here). True for
  // SQLite.
  bool lockEnvironment(std::unique_ptr<ZrBdbProcessLock>& lock) const;
  // Moves the files aside for m_finding, logs, tells the sink and the hook.
  Verdict moveAsideWithFinding();
  // Each returns the finding, "" when nothing is wrong.
  std::wstring inspectSqlite();
  std::wstring inspectBdb();
  // The primary file, then the index files.
  std::wstring inspectBdbFiles(bool& recoverable);
  // The checks of one Berkeley DB file. recoverable: the finding is one that
  // replaying the transaction log might cure.
  std::wstring inspectBdbFile(const std::wstring& path, bool& recoverable);
  bool hasBdbLogs() const;
  // Normal recovery of the environment, as its open runs it: 0 or Berkeley
  // DB's code, with the code and first message in error.
  int recoverBdbEnvironment(std::wstring& error);
  // Every file that moves with the database, main file last.
  std::vector<std::wstring> filesToMove() const;
  // Moves them; true when all moved. error: the failing system code.
  bool moveAside(const std::vector<std::wstring>& files, int& error);
  // Logs that the file cannot be read (no finding: it may be whole).
  std::wstring unreadable(const std::wstring& path);
  std::wstring stamp() const;
  void announce();

  ZrLogger* m_log;
  Kind m_kind;
  std::wstring m_directory;
  std::wstring m_fileName;
  std::vector<std::wstring> m_indexFileNames;
  ZrReplicaRebuildHook* m_hook = nullptr;
  std::wstring m_finding;
  std::wstring m_movedAsidePath;
};
