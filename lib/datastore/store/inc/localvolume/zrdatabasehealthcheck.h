#pragma once
// ZrDatabaseHealthCheck: looks at a database's files before the database is
// opened and moves a damaged one aside, so that the volume never runs on it
// and a start-up never fails the same way again and again.
//
// What counts as damage is the back end's to say: the database hands out a
// check of its files (ZrDatabase::makeFileCheck; ZrSqliteFileCheck and
// ZrBdbFileCheck describe theirs). A missing main file is healthy: a new
// database will be created. A file that cannot be read for another reason
// (permissions, a lock held elsewhere) is not called damaged; the open that
// follows reports its own error. Files in use (a Berkeley DB environment
// open here or in another process) are neither judged nor moved.
//
// A damaged database moves aside in its own directory under a dated name:
// "default_db.sqlite" becomes "default_db.sqlite.damaged-20261214T230501Z"
// (UTC, from ZrClock); every file that belongs to the database moves with
// it under the same stamp, as the back end's check names them. A name that exists already is never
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
// Moving aside suits a replica, which fills itself again from its server. A
// server's database is the original: checkBeforeOpenKeeping looks at it the
// same way but never moves, renames or writes a file; damage is an error
// line and a finding the caller refuses to open the database on, so the
// files stay exactly as they were for the operator.
//
// Thread safety: one object is used by one thread; the caller makes sure the
// database is not open.

#include <memory>
#include <string>

#include "db/zrdatabasefilecheck.h"

class ZrDatabase;
class ZrLogger;
class ZrReplicaRebuildHook;

class ZrDatabaseHealthCheck {
 public:
  enum class Verdict {
    kHealthy,       // nothing found (or no file yet): open it
    kMovedAside,    // damaged and moved aside: open a new database
    kCouldNotMove,  // damaged and still in place: the caller must not open it
    kDamagedKept,   // damaged and left in place as asked: the caller must not open it
  };
  // What run does about damage.
  enum class OnDamage {
    kMoveAside,  // moves the files aside (a replica)
    kKeep,       // leaves them as they are (an original)
  };

  // Put between a file's name and the time stamp of its move.
  static constexpr auto& kDamagedInfix = ZrDatabaseFileCheck::kDamagedInfix;
  // The logger of the check's lines.
  static constexpr auto& kLoggerName = ZrDatabaseFileCheck::kLoggerName;
  // The fatal-event category of a damaged database.
  static constexpr wchar_t kEventCategory[] = L"database";
  // Dated names tried for one move ("", "-2" ... "-100") before giving up.
  static constexpr int kMaxNameAttempts = 100;

  // A check of the database whose files files looks at.
  explicit ZrDatabaseHealthCheck(std::unique_ptr<ZrDatabaseFileCheck> files);
  ~ZrDatabaseHealthCheck();
  ZrDatabaseHealthCheck(const ZrDatabaseHealthCheck&) = delete;
  ZrDatabaseHealthCheck& operator=(const ZrDatabaseHealthCheck&) = delete;

  // Told of every move; not owned, may be null (the default).
  void setRebuildHook(ZrReplicaRebuildHook* hook) { m_hook = hook; }

  // Runs the check once and acts on it as onDamage says.
  Verdict run(OnDamage onDamage = OnDamage::kMoveAside);
  // Moves the database aside as damaged without inspecting it (finding says
  // what its user found): kMovedAside, or kCouldNotMove when the main file
  // is missing, its Berkeley DB environment is in use or a move fails.
  Verdict moveAsideDamaged(const std::wstring& finding);

  // What was found, for the log line ("" when healthy).
  const std::wstring& finding() const { return m_finding; }
  // The main file's full path, and its dated name after a move.
  std::wstring databasePath() const { return m_files->databasePath(); }
  const std::wstring& movedAsidePath() const { return m_movedAsidePath; }

  // The check of a closed database's files as it will open them; a database
  // without files (memory) is healthy. What a volume calls right before
  // database->open().
  static Verdict checkBeforeOpen(ZrDatabase& database, ZrReplicaRebuildHook* hook);
  // The check before open that never moves a file (OnDamage::kKeep):
  // kHealthy, or kDamagedKept with the main file's path in path and what
  // was found in finding.
  static Verdict checkBeforeOpenKeeping(ZrDatabase& database, std::wstring& path, std::wstring& finding);
  // moveAsideDamaged for the closed database whose user found it damaged
  // after its open; kCouldNotMove for an open one and for one without files.
  static Verdict moveAsideAfterOpen(ZrDatabase& database, const std::wstring& finding, ZrReplicaRebuildHook* hook);
  static const wchar_t* verdictName(Verdict verdict);

 private:
  // Moves the files aside for m_finding, logs, tells the sink and the hook.
  Verdict moveAsideWithFinding();
  // Moves them; true when all moved. error: the failing system code.
  bool moveAside(const std::vector<std::wstring>& files, int& error);
  std::wstring stamp() const;
  void announce();

  ZrLogger* m_log;
  std::unique_ptr<ZrDatabaseFileCheck> m_files;
  ZrReplicaRebuildHook* m_hook = nullptr;
  std::wstring m_finding;
  std::wstring m_movedAsidePath;
};
