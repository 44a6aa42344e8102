/*
 * Hands each rotated log file to a background thread for backup, after one start-up pass on
 * another thread has deleted leftover stamped files. notifyRotation() waits for that pass, renames
 * the rotated file to a unique stamped name and posts a task that runs a ZrFileBackupper on it.
 * With m_numBackups at 0 neither thread is started and notifyRotation() does nothing.
 */
#include "log/zrlogbackupper.h"

#include <memory>
#include <vector>

#include "fs/zrfileop.h"
#include "fs/zrpathfunctions.h"
#include "log/zrfilebackupper.h"
#include "util/zrpathutil.h"

namespace {

// The path without the last extension of its name part ("a/b.log.1" gives "a/b.log").
std::wstring withoutLastExtension(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  const size_t dot = path.rfind(L'.');
  // A dot in a directory name does not count: "a.b/log" comes back unchanged.
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

}  // namespace

void ZrLogBackupper::OldTmpFileCleanUpTask::run() {
  // The closing dot matters: for "b.log.1" it matches "b.log.1.x" but neither "b.log.1" itself nor
  // "b.log.10".
  const std::wstring pattern = m_fileName + L".";
  std::vector<std::wstring> names;
  ZrFileOp::listDirectoryNames(m_directory, names);
  for (const std::wstring& name : names) {
    if (name.starts_with(pattern)) ZrFileBackupper::deleteFile(m_directory, name);
  }
  // One-shot: the runner ends after this task.
  m_thread->requestAbort();
}

void ZrLogBackupper::BackupExecutorTask::run() {
  ZrFileBackupper backupper(m_sourceFile, m_logFile, m_numBackups);
  backupper.run();
}

ZrLogBackupper::ZrLogBackupper(std::wstring rotatedFileName, int numBackups)
    : m_rotatedFileName(std::move(rotatedFileName)),
      m_numBackups(numBackups),
      m_cleanUpThread(L"LogCleanUp"),
      m_backupThread(L"LogBackup") {
  if (m_numBackups == 0) return;
  std::wstring directory;
  std::wstring fileName;
  zr::splitPath(m_rotatedFileName, directory, fileName);
  m_cleanUpThread.post(std::make_unique<OldTmpFileCleanUpTask>(directory, fileName, &m_cleanUpThread));
  m_cleanUpThread.start();
  m_backupThread.start();
}

ZrLogBackupper::~ZrLogBackupper() {
  // Every queued backup is finished first.
  m_backupThread.stop();
  m_cleanUpThread.stop();
}

void ZrLogBackupper::notifyRotation() {
  if (m_numBackups == 0 || !zr::pathExists(m_rotatedFileName)) return;
  // The start-up clean-up must not see the stamped name made below.
  m_cleanUpThread.join();

  std::wstring source = m_rotatedFileName;
  const std::wstring stamped = ZrFileBackupper::makeUniqueStampedName(m_rotatedFileName);
  // The rename frees the rotated name for the next rotation while this backup waits in the queue.
  // If it fails, the task works on the rotated name itself.
  if (zr::pathExists(m_rotatedFileName) && ZrFileOp::move(m_rotatedFileName, stamped, true, true) == 0) {
    source = stamped;
  }
  m_backupThread.post(std::make_unique<BackupExecutorTask>(source, withoutLastExtension(m_rotatedFileName), m_numBackups));
}
