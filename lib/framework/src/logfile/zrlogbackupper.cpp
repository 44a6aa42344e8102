#include "logfile/zrlogbackupper.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "fs/zrfileop.h"
#include "fs/zrpathfunctions.h"
#include "logfile/zrfilebackupper.h"
#include "text/zrunicode.h"
#include "util/zrpathutil.h"

namespace {

// A stamp is the local time as "yymmddHHMMSS", followed by a counter when
// the name was taken already.
constexpr size_t kStampDigits = 12;
// The first bytes of every gzip stream.
constexpr unsigned char kGzipMagic[] = {0x1f, 0x8b};

// The path without the last extension of its name part ("a/b.log.1" gives "a/b.log").
std::wstring withoutLastExtension(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  const size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

bool isStampWithCounter(std::wstring_view text) {
  return text.size() >= kStampDigits &&
         std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// Orders stamps with counters by time, then by counter (no counter first).
bool stampedEarlier(std::wstring_view a, std::wstring_view b) {
  const std::wstring_view timeA = a.substr(0, kStampDigits);
  const std::wstring_view timeB = b.substr(0, kStampDigits);
  if (timeA != timeB) return timeA < timeB;
  const std::wstring_view counterA = a.substr(kStampDigits);
  const std::wstring_view counterB = b.substr(kStampDigits);
  if (counterA.size() != counterB.size()) return counterA.size() < counterB.size();
  return counterA < counterB;
}

// Whether the file at path (never through a link) holds text: not empty and
// not the start of a gzip stream.
bool holdsLogText(const std::wstring& path) {
  const int fd = ::open(zr::toSystemPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  unsigned char head[sizeof kGzipMagic] = {};
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  return static_cast<size_t>(n) < sizeof head || std::memcmp(head, kGzipMagic, sizeof head) != 0;
}

}  // namespace

void ZrLogBackupper::OldTmpFileCleanUpTask::run() {
  const std::wstring prefix = m_fileName + L".";
  std::vector<std::wstring> names;
  ZrFileOp::listDirectoryNames(m_directory, names);
  std::vector<std::wstring> stamps;  // of the rotated files to back up
  for (const std::wstring& name : names) {
    if (!name.starts_with(prefix)) continue;
    const std::wstring stamp = name.substr(prefix.size());
    std::wstring path;
    zr::joinPath(path, m_directory, name);
    if (isStampWithCounter(stamp) && holdsLogText(path)) {
      stamps.push_back(stamp);
    } else {
      ZrFileBackupper::deleteFile(m_directory, name);
    }
  }
  // Oldest first, as their rotations came: the newest backup of a day gets
  // the plain name.
  std::sort(stamps.begin(), stamps.end(),
            [](const std::wstring& a, const std::wstring& b) { return stampedEarlier(a, b); });
  for (const std::wstring& stamp : stamps) {
    std::wstring path;
    zr::joinPath(path, m_directory, prefix + stamp);
    m_backupThread->post(std::make_unique<BackupExecutorTask>(path, m_logFile, m_numBackups));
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
  // Before the log is opened, so no rotation of this run can have made it.
  if (zr::pathExists(m_rotatedFileName)) moveRotatedFileAside();
  std::wstring directory;
  std::wstring fileName;
  zr::splitPath(m_rotatedFileName, directory, fileName);
  m_cleanUpThread.post(std::make_unique<OldTmpFileCleanUpTask>(
      directory, fileName, withoutLastExtension(m_rotatedFileName), m_numBackups, &m_backupThread, &m_cleanUpThread));
  m_cleanUpThread.start();
  m_backupThread.start();
}

ZrLogBackupper::~ZrLogBackupper() {
  // The clean-up first, so that the backups it queues are finished too.
  m_cleanUpThread.stop();
  m_backupThread.stop();
}

void ZrLogBackupper::notifyRotation() {
  if (m_numBackups == 0 || !zr::pathExists(m_rotatedFileName)) return;
  // The start-up clean-up must not see the stamped name made below, and its
  // backups, of older rotations, come first.
  m_cleanUpThread.join();
  const std::wstring source = moveRotatedFileAside();
  m_backupThread.post(
      std::make_unique<BackupExecutorTask>(source, withoutLastExtension(m_rotatedFileName), m_numBackups));
}

std::wstring ZrLogBackupper::moveRotatedFileAside() {
  const std::wstring stamped = ZrFileBackupper::makeUniqueStampedName(m_rotatedFileName);
  if (zr::pathExists(m_rotatedFileName) && ZrFileOp::move(m_rotatedFileName, stamped, true, true) == 0) return stamped;
  return m_rotatedFileName;
}
