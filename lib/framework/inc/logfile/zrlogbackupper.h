#pragma once
// ZrLogBackupper: keeps compressed, dated backups of a rotating log file.
//
// The file appender calls notifyRotation() right after it renamed the log to
// its ".1" name. The backupper then moves the ".1" file aside under a
// time-stamped name ("<log>.1.<yymmddHHMMSS>[<counter>]") and queues its
// compression (ZrFileBackupper) on its backup thread, so backups run one
// after the other in rotation order and never touch the live log.
//
// An earlier run may have ended before its backups did. At construction a
// ".1" file (a rotation whose notice never came) is moved aside as above, and
// a clean-up thread queues a backup of every time-stamped rotated file still
// there, oldest first and ahead of any new rotation; a rotated file is
// deleted only by its finished backup. The clean-up deletes the other
// leftovers of the ".1" name: half-written compressions (the temporary files
// of backups, or anything starting like a gzip stream) and empty files
// (stamped names reserved by a rotation that stopped before its move).
//
// Destroying the backupper finishes every queued backup first.
//
// Thread-safety: notifyRotation is called by one thread at a time (the
// appender's, under its logger's lock); the work runs on the two worker
// threads.

#include <string>

#include "util/zrworkerthread.h"

class ZrLogBackupper {
 public:
  // Backs up one moved-aside rotated file.
  class BackupExecutorTask {
   public:
    BackupExecutorTask(std::wstring sourceFile, std::wstring logFile, int numBackups)
        : m_sourceFile(std::move(sourceFile)), m_logFile(std::move(logFile)), m_numBackups(numBackups) {}
    void run();

   private:
    std::wstring m_sourceFile;
    std::wstring m_logFile;
    int m_numBackups;
  };

  // Queues the backups of the rotated files an earlier run left and deletes
  // its other leftovers of the ".1" name (see above).
  class OldTmpFileCleanUpTask {
   public:
    OldTmpFileCleanUpTask(std::wstring directory, std::wstring fileName, std::wstring logFile, int numBackups,
                          ZrWorkerThread<BackupExecutorTask>* backupThread, ZrWorkerThreadBase* thread)
        : m_directory(std::move(directory)),
          m_fileName(std::move(fileName)),
          m_logFile(std::move(logFile)),
          m_numBackups(numBackups),
          m_backupThread(backupThread),
          m_thread(thread) {}
    void run();

   private:
    std::wstring m_directory;
    std::wstring m_fileName;  // the ".1" name
    std::wstring m_logFile;
    int m_numBackups;
    ZrWorkerThread<BackupExecutorTask>* m_backupThread;  // where the backups go
    ZrWorkerThreadBase* m_thread;                        // the runner, ended after this task
  };

  // rotatedFileName: the log's path followed by ".1". numBackups: how many
  // compressed backups to keep; 0 makes the backupper do nothing.
  ZrLogBackupper(std::wstring rotatedFileName, int numBackups);
  ~ZrLogBackupper();
  ZrLogBackupper(const ZrLogBackupper&) = delete;
  ZrLogBackupper& operator=(const ZrLogBackupper&) = delete;

  // A rotation just produced the ".1" file: move it aside and queue its backup.
  void notifyRotation();

  // Backups queued or running (for waiting in tests and at shutdown).
  size_t pendingBackups() const { return m_backupThread.pendingCount(); }

 private:
  // Moves the ".1" file to a new stamped name; the name the file has now
  // (the ".1" name when the move failed).
  std::wstring moveRotatedFileAside();

  std::wstring m_rotatedFileName;
  int m_numBackups;
  ZrWorkerThread<OldTmpFileCleanUpTask> m_cleanUpThread;
  ZrWorkerThread<BackupExecutorTask> m_backupThread;
};
