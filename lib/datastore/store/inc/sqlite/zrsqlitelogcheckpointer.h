#pragma once
// ZrSqliteLogCheckpointer: runs the automatic checkpoints of one database
// file's write-ahead log on a thread of their own instead of in the commit
// that fills the log. SQLite checkpoints from the committing call once the
// log holds 1,000 frames: that commit then copies the log into the file and
// syncs both, and every writer queued behind it (and behind the locks its
// caller holds) waits as long. Here the write connection's log hook tells
// the checkpointer the log's size after each commit; from kBackgroundFrames
// on, one passive checkpoint is posted to the checkpoint thread, which runs
// it on a connection of its own. A passive checkpoint never waits for
// readers or writers and never blocks them; the log starts over from its
// beginning at the first commit after a checkpoint has copied all of it.
// Under a steady stream of commits one lands during nearly every
// checkpoint, so the log seldom starts over; the next checkpoint is then
// due only once kBackgroundFrames more have been written since the last
// one looked (each checkpoint syncs the log and the file, and one per
// commit would keep the disk busy syncing a few pages at a time).
// Should the log still reach kInlineFrames (the thread cannot keep up, or
// a long reader holds old frames), the commit checkpoints itself as SQLite
// would, so the log stays bounded. Nothing of what is durable changes: a
// checkpoint only copies committed frames, whichever thread runs it.
//
// Thread safety: onCommit may be called from any thread (the write
// connection's holder, inside its commit). shutdown belongs to the
// database's close and waits for a checkpoint under way; after it, onCommit
// asks the committing connection to checkpoint as SQLite's default would.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "task/zrweakhandle.h"

struct sqlite3;
class ZrTaskGroup;
class ZrTaskManager;

class ZrSqliteLogCheckpointer {
 public:
  // SQLite's own automatic checkpoint size.
  static constexpr int kBackgroundFrames = 1000;
  // 8,000 frames of 4 KiB pages: a log of about 32 MiB.
  static constexpr int kInlineFrames = 8000;

  // The file is directory/fileName, opened with openFlags (never created
  // here). Checkpoints run on manager, or on the process's checkpoint
  // thread ("ZrSqliteCheckpoint") when null.
  ZrSqliteLogCheckpointer(std::wstring directory, std::wstring fileName, int32_t openFlags,
                          ZrTaskManager* manager = nullptr);
  ~ZrSqliteLogCheckpointer();
  ZrSqliteLogCheckpointer(const ZrSqliteLogCheckpointer&) = delete;
  ZrSqliteLogCheckpointer& operator=(const ZrSqliteLogCheckpointer&) = delete;

  // A commit left the log with frames frames. Posts a checkpoint when due
  // and none is waiting; answers whether the committing connection must
  // checkpoint now itself.
  bool onCommit(int frames);

  // Stops: no checkpoint is posted or run afterwards; waits for one under
  // way, then closes the checkpoint connection. Later calls do nothing.
  void shutdown();

  // What the thread did, for tests and logs: checkpoints run, and the log
  // frames and frames copied the last one reported.
  int64_t checkpointsRun() const { return m_runs.load(); }
  int lastLogFrames() const { return m_lastLogFrames.load(); }
  int lastCopiedFrames() const { return m_lastCopiedFrames.load(); }

 private:
  // On the checkpoint thread.
  void run();
  // Opens the checkpoint connection; false (logged) when the file cannot be
  // opened or is not in write-ahead log mode.
  bool openConnection();

  std::wstring m_directory;
  std::wstring m_fileName;
  int32_t m_openFlags;
  std::unique_ptr<ZrTaskGroup> m_group;
  ZrWeakAnchor m_anchor;
  // Set while a checkpoint is posted and has not started.
  std::atomic<bool> m_posted{false};
  std::atomic<bool> m_stopped{false};
  std::atomic<int64_t> m_runs{0};
  std::atomic<int> m_lastLogFrames{0};
  std::atomic<int> m_lastCopiedFrames{0};
  // The log's size from which the next checkpoint is posted.
  std::atomic<int> m_dueFrames{kBackgroundFrames};
  // Used only by the checkpoint thread, and by shutdown once the anchor
  // is dead (no checkpoint can run any more).
  sqlite3* m_db = nullptr;
};
