#include "sqlite/zrsqlitelogcheckpointer.h"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "log/zrlog.h"
#include "sqlite/zrsqliteconnection.h"
#include "sqlite/zrsqliteprocess.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* const s_log = zrGetLogger(L"datastore.sqlite.checkpoint");

constexpr char kJournalModeSql[] = "PRAGMA journal_mode;";
constexpr char kWalMode[] = "wal";

// The process's checkpoint thread: made on first use and kept for the
// process's life, since databases may close at any point of its end.
ZrTaskManager* checkpointThread() {
  static ZrThreadTaskManager* const manager = [] {
    auto* made = new ZrThreadTaskManager(L"ZrSqliteCheckpoint");
    made->setNumThreads(1);
    made->start();
    return made;
  }();
  return manager;
}

}  // namespace

ZrSqliteLogCheckpointer::ZrSqliteLogCheckpointer(std::wstring directory, std::wstring fileName, int32_t openFlags,
                                                 ZrTaskManager* manager)
    : m_directory(std::move(directory)),
      m_fileName(std::move(fileName)),
      m_openFlags(openFlags),
      m_group(std::make_unique<ZrTaskGroup>(manager != nullptr ? manager : checkpointThread(), true)) {
  m_group->start();
}

ZrSqliteLogCheckpointer::~ZrSqliteLogCheckpointer() {
  shutdown();
  m_group->stop();
}

bool ZrSqliteLogCheckpointer::onCommit(int frames) {
  if (m_stopped.load()) return frames >= kBackgroundFrames;
  if (frames >= kInlineFrames) return true;
  // A log shorter than the last checkpoint saw has started over.
  if (frames < m_lastLogFrames.load()) m_dueFrames.store(kBackgroundFrames);
  if (frames < m_dueFrames.load() || m_posted.exchange(true)) return false;
  ZrClosureTask::post(m_group.get(), [this, handle = m_anchor.handle()] {
    ZrWeakHandle::Scope scope(handle);
    if (!scope) return;
    run();
  });
  return false;
}

void ZrSqliteLogCheckpointer::shutdown() {
  if (m_stopped.exchange(true)) return;
  m_anchor.invalidate();
  m_group->cancelAll(false);
  if (m_db != nullptr) {
    sqlite3_close(m_db);
    m_db = nullptr;
  }
}

bool ZrSqliteLogCheckpointer::openConnection() {
  const std::string file = zr::toSystemPath(m_directory + L"/" + m_fileName);
  ZrSqliteProcess::configure();
  sqlite3* db = nullptr;
  // Only an existing file: the database made it when it opened.
  const int flags = (m_openFlags & ~SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR,
               L"cannot open " << zr::fromNarrow(file) << L" to checkpoint: " << zr::fromNarrow(sqlite3_errmsg(db)));
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_handler(db, &ZrSqliteConnection::busyCallback, nullptr);
  // Reading the mode also opens the log, which a checkpoint needs.
  std::string mode;
  if (sqlite3_exec(db, kJournalModeSql, &ZrSqliteConnection::firstColumnRow, &mode, nullptr) != SQLITE_OK ||
      sqlite3_stricmp(mode.c_str(), kWalMode) != 0) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR,
               zr::fromNarrow(file) << L" is not in write-ahead log mode (" << zr::fromNarrow(mode) << L")");
    sqlite3_close(db);
    return false;
  }
  m_db = db;
  return true;
}

void ZrSqliteLogCheckpointer::run() {
  // A commit from now on may post the next one.
  m_posted.store(false);
  if (m_db == nullptr && !openConnection()) return;
  int logFrames = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
  m_runs.fetch_add(1);
  m_lastLogFrames.store(logFrames);
  m_lastCopiedFrames.store(copied);
  // Until the log starts over, the next checkpoint waits for as many new
  // frames as the first did.
  if (logFrames > 0) m_dueFrames.store(logFrames + kBackgroundFrames);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    ZR_LOG_LOC(s_log, ZR_LOG_ERROR,
               m_fileName << L" checkpoint ... rc = " << rc << L" " << zr::fromNarrow(sqlite3_errmsg(m_db)));
    return;
  }
  ZR_LOG(s_log, ZR_LOG_DEBUG1,
         m_fileName << L" checkpoint ... rc = " << rc << L" pnLog = " << logFrames << L" pnCkpt = " << copied);
}
