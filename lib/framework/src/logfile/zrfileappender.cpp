#include "logfile/zrfileappender.h"

#include <ace/FILE_IO.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/zrfileop.h"
#include "fs/zrpathfunctions.h"
#include "logfile/zrlogbackupper.h"
#include "text/zrunicode.h"

namespace {

const std::wstring kRotatedSuffix = L".1";

// A log is its user's alone, whatever the umask.
constexpr mode_t kNewFileMode = 0600;

// Opens path for appending, created when missing (owner read and write
// only); with FinalLink::Refuse, not when its last component is a symbolic
// link (dangling or not). Returns 0 or the errno value.
int openForAppend(const std::wstring& path, ACE_FILE_IO& file, ZrFileAppender::FinalLink finalLink) {
  const int noFollow = finalLink == ZrFileAppender::FinalLink::Refuse ? O_NOFOLLOW : 0;
  const int fd =
      ::open(zr::toSystemPath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | noFollow, kNewFileMode);
  if (fd < 0) return errno;
  file.set_handle(fd);
  return 0;
}

// Whether file is open on the file the log's path names now.
bool isOpenOnPath(const ACE_FILE_IO& file, const std::wstring& path) {
  const ACE_HANDLE handle = file.get_handle();
  if (handle == ACE_INVALID_HANDLE) return false;
  struct stat open {};
  struct stat named {};
  if (::fstat(handle, &open) != 0 || ::stat(zr::toSystemPath(path).c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

ZrFileAppender::ZrFileAppender(std::wstring fileName, int64_t maxSize, int numBackups, FinalLink finalLink)
    : ZrStreamAppender(m_fileStream),
      m_file(std::make_unique<ACE_FILE_IO>()),
      m_fileStream(m_file.get()),
      m_fileName(std::move(fileName)),
      m_rotationThreshold(maxSize),
      m_maxSize(maxSize),
      m_numBackups(numBackups),
      m_finalLink(finalLink) {
  if (numBackups != 0) m_backupper = std::make_unique<ZrLogBackupper>(m_fileName + kRotatedSuffix, numBackups);
  openFile();
}

ZrFileAppender::~ZrFileAppender() {
  m_fileStream.flush();
  m_file->close();
  // Finishes the backups queued so far.
  m_backupper.reset();
}

void ZrFileAppender::openFile() {
  m_sizeCount = 0;
  const int rc = openForAppend(m_fileName, *m_file, m_finalLink);
  if (rc != 0) return;  // lines are lost until the next rotation's turn opens the path again
  // Append mode writes at the end, but the position after opening is 0 here:
  // ask for the end explicitly.
  const off_t end = ::lseek(m_file->get_handle(), 0, SEEK_END);
  if (end > 0) m_sizeCount = end;
}

void ZrFileAppender::write(std::wstring_view line) {
  // A line that arrives while this appender rotates (a failed delete or
  // rename logs an error, which climbs back here through the logger's
  // recursive lock) goes into the file as it stands: rotating again from
  // inside the rotation would recurse until the stack runs out.
  if (!m_rotating && m_rotationThreshold > 0 && m_sizeCount >= m_rotationThreshold) rotate();
  writeText(line);
}

void ZrFileAppender::writeText(std::wstring_view text) {
  m_sizeCount += static_cast<int64_t>(text.size());
  m_fileStream.clear();
  m_fileStream.write(text.data(), static_cast<std::streamsize>(text.size()));
  m_fileStream.flush();
}

void ZrFileAppender::flush() {
  const ACE_HANDLE handle = m_file->get_handle();
  if (handle != ACE_INVALID_HANDLE) ::fdatasync(handle);
}

void ZrFileAppender::rotate() {
  m_rotating = true;
  struct RotationEnd {
    bool& flag;
    ~RotationEnd() { flag = false; }
  } rotationEnd{m_rotating};
  if (!isOpenOnPath(*m_file, m_fileName)) {
    // The path is not the file written: it could not be opened, or it was
    // deleted or moved away (another appender or process rotated it).
    // Renaming whatever the path names now would delete the previous ".1"
    // and move someone else's file; the path is opened afresh instead.
    m_rotationThreshold = m_maxSize;
    m_file->close();
    openFile();
    return;
  }
  writeText(L"[Rotating log]");
  const std::wstring rotated = m_fileName + kRotatedSuffix;
  if (zr::pathExists(rotated)) ZrFileOp::unlink(rotated);
  const int rc = ZrFileOp::move(m_fileName, rotated, true, false);
  if (rc == 0) {
    m_rotationThreshold = m_maxSize;
    m_file->close();
    openFile();
    writeText(L"[Log rotated]");
    if (m_backupper) m_backupper->notifyRotation();
  } else {
    errno = rc;
    m_rotationThreshold += m_maxSize;
    writeText(L"[Log rotate failed]");
  }
}
