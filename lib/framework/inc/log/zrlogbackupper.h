#pragma once
// ZrLogBackupper: keeps compressed, dated backups of a rotating log file.
//
// The file appender calls notifyRotation() right after it renamed the log to
// its ".1" name. The backupper then moves the ".1" file aside under a
// time-stamped name and queues its compression (ZrFileBackupper) on its
// backup thread, so backups run one after the other in rotation order and
// never touch the live log. At construction a clean-up thread deletes the
// time-stamped leftovers of an earlier run ("<log>.1.<anything>").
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
  // Deletes the stamped leftovers of rotatedFileName found at start-up.
  class OldTmpFileCleanUpTask {
   public:
    OldTmpFileCleanUpTask(std::wstring directory, std::wstring fileName, ZrWorkerThreadBase* thread)
        : m_directory(std::move(directory)), m_fileName(std::move(fileName)), m_thread(thread) {}
    void run();

   private:
    std::wstring m_directory;
    std::wstring m_fileName;
    ZrWorkerThreadBase* m_thread;  // the runner, ended after this task
  };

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
  std::wstring m_rotatedFileName;
  int m_numBackups;
  ZrWorkerThread<OldTmpFileCleanUpTask> m_cleanUpThread;
  ZrWorkerThread<BackupExecutorTask> m_backupThread;
};
