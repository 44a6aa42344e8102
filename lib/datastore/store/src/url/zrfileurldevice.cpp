#include "url/zrfileurldevice.h"

#include <ace/FILE_IO.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "buf/zrbuf.h"
#include "fs/zrdurablefolders.h"
#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "storage/zrstorageexception.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* fileLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.url.device.file");
  return logger;
}

ZrLogger* fileDeviceLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.url.handle");
  return logger;
}

std::wstring quotedPath(const std::wstring& path) { return L"\"" + path + L"\""; }

// Whether the name itself is a symbolic link (its target is not looked at).
bool isSymbolicLink(const std::wstring& path) {
  struct stat st {};
  return ::lstat(zr::toSystemPath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The folder of an absolute path as temporaryNameFor takes it ("" for "/").
std::wstring parentOf(const std::wstring& path) {
  const size_t separator = path.rfind(L'/');
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

// A fresh name beside the target for the file that will replace it.
std::wstring temporaryNameFor(const std::wstring& folder) {
  static std::atomic<uint64_t> counter{0};
  wchar_t name[64];
  std::swprintf(name, sizeof name / sizeof name[0], L"/.zrtmp-%d-%llu", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1, std::memory_order_relaxed)));
  return folder + name;
}

// Flushes a folder's entries to disk; 0 or the error number.
int syncFolder(const std::wstring& folder) {
  return ZrDurableFolders::sync(zr::toSystemPath(folder.empty() ? std::wstring(L"/") : folder));
}

// How a copy moves the bytes; each way falls back to the next.
enum class CopyWay { kCopyRange, kSendfile, kBuffer };

// Whether a kernel copy refused the pair of files (rather than failed), so
// the next way may take over where it stopped.
bool refusedByKernel(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF;
}

// Reads up to n bytes and writes all of them: the count, 0 at the end, -1
// with errno on failure.
ssize_t copyThroughBuffer(int in, int out, size_t n, char* buffer) {
  ssize_t got;
  do {
    got = ::read(in, buffer, n);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return got;
  size_t done = 0;
  while (done < static_cast<size_t>(got)) {
    const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(got) - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return got;
}

// Whether every file device of the process keeps the bulk of large files
// out of the page cache (ZrFileURLDevice::setKeepsBulkOutOfCache).
std::atomic<bool>& fileDeviceKeepsBulkOutOfCache() {
  static std::atomic<bool> s_keeps{false};
  return s_keeps;
}

}  // namespace

#define ZR_FILE_RAISE(status, message) raise((status), (message), ZR_SOURCE_FILE, __LINE__)

ZrFileURLDevice::ZrFileURLDevice(const ZrURL& url, int64_t offset)
    : ZrURLDevice(url), m_path(url.getPath()), m_offset(offset), m_file(std::make_unique<ACE_FILE_IO>()) {}

ZrFileURLDevice::~ZrFileURLDevice() {
  try {
    close(true);
  } catch (...) {
    // close with abort only gives up; nothing is left to report.
  }
}

void ZrFileURLDevice::raise(int32_t status, const std::wstring& message, const char* file, int line) {
  ZrStorageException e(status, message);
  ZrException::logThrow(e, file, line, fileDeviceLog());
  throw e;
}

void ZrFileURLDevice::setKeepsBulkOutOfCache(bool keeps) {
  fileDeviceKeepsBulkOutOfCache().store(keeps, std::memory_order_relaxed);
}

bool ZrFileURLDevice::open(ZrURLMode mode) {
  if (m_isOpen) close(true);
  if (fileDeviceKeepsBulkOutOfCache().load(std::memory_order_relaxed)) m_dropBehind = true;
  int flags = ZrFileOp::kOpenReadOnly;
  m_appending = false;
  if (mode == ZrURLMode::kWrite) {
    openForWriting(flags);
  } else {
    // Local paths are native: a relative one would be read from wherever
    // the process happens to run.
    if (m_path.empty() || m_path.front() != L'/') {
      ZR_FILE_RAISE(ZrStorageException::kIoError, L"path " + quotedPath(m_path) + L" not absolute");
    }
    ZrFileStat st;
    const int err = ZrFileStat::stat(st, m_path);
    if (err != 0) {
      ZR_FILE_RAISE(ZrStorageException::kNotFound,
                    ZR_MSG(L"failed stat " << quotedPath(m_path) << L" with error " << err));
    }
  }

  const std::wstring& target = m_tempPath.empty() ? m_path : m_tempPath;
  int err = ZrFileOp::open(target, *m_file, flags);
  // The temporary file is created exclusively; a write takes a new temporary
  // name if another writer got there first.
  for (int attempt = 0; err == zr::kEexist && !m_tempPath.empty() && attempt < 10; ++attempt) {
    m_tempPath = temporaryNameFor(parentOf(m_path));
    err = ZrFileOp::open(m_tempPath, *m_file, flags);
  }
  if (err != 0) {
    m_tempPath.clear();
    if (err == ENOENT) {
      ZR_FILE_RAISE(ZrStorageException::kNotFound,
                    ZR_MSG(L"failed stat " << quotedPath(m_path) << L" with error " << zr::kEnoent));
    }
    ZR_FILE_RAISE(ZrStorageException::kIoError,
                  ZR_MSG(L"Could not open file " << m_path << L": error " << err << L":  " << zr::errnoText(err)));
  }
  m_isOpen = true;
  m_writebackFrom = 0;
  m_writebackPending = 0;
  m_lastWindowFrom = 0;
  m_writebackError = 0;
  m_readAt = m_offset;
  m_readKeptFrom = m_offset;

  // Stored files are read front to back: a wider read-ahead.
  if (mode == ZrURLMode::kRead) ::posix_fadvise(m_file->get_handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (mode == ZrURLMode::kRead && m_offset > 0) {
    // One 64-bit seek; reading from anywhere else would hand out the wrong bytes.
    if (::lseek(m_file->get_handle(), static_cast<off_t>(m_offset), SEEK_SET) < 0) {
      const int seekErr = errno;
      close(true);
      ZR_FILE_RAISE(ZrStorageException::kIoError,
                    ZR_MSG(L"Couldn't seek to offset " << m_offset << L" in " << quotedPath(m_path) << L" with error "
                                                       << seekErr));
    }
  }
  return true;
}

void ZrFileURLDevice::openForWriting(int& flags) {
  // Local paths are native: only an absolute path names a file to write.
  const size_t separator = m_path.rfind(L'/');
  if (m_path.empty() || m_path.front() != L'/' || separator == std::wstring::npos || separator + 1 == m_path.size()) {
    ZR_FILE_RAISE(ZrStorageException::kIoError, L"path " + quotedPath(m_path) + L" not absolute");
  }
  const std::wstring parent = separator == 0 ? std::wstring(L"/") : m_path.substr(0, separator);

  // A symbolic link is replaced like a file and never followed: writing
  // through it would create or change a file elsewhere.
  const bool link = isSymbolicLink(m_path);
  ZrFileStat st;
  const bool exists = !link && ZrFileStat::stat(st, m_path) == 0;
  if (!exists && !link) {
    // The new folders' entries are synced as they are made: the file
    // renamed into them later is durable only if they are.
    const int err = ZrDurableFolders::create(zr::toSystemPath(parent));
    if (err != 0) {
      ZR_FILE_RAISE(ZrStorageException::kIoError,
                    ZR_MSG(L"failed mkdir parent of " << quotedPath(m_path) << L" with error " << err));
    }
  } else if (st.isDirectory()) {
    ZR_FILE_RAISE(ZrStorageException::kIoError,
                  ZR_MSG(L"failed unlink " << quotedPath(m_path) << L" with error " << EISDIR));
  }

  flags = ZrFileOp::kOpenReadWrite | ZrFileOp::kOpenCreate;
  if (m_offset != 0) {
    if (link) {
      ZR_FILE_RAISE(ZrStorageException::kIoError,
                    ZR_MSG(L"Can't append to file at offset " << m_offset << L" through the symbolic link "
                                                              << quotedPath(m_path)));
    }
    const int64_t size = exists ? st.getFileSize() : -1;
    if (exists && size != m_offset) {
      ZR_FILE_RAISE(ZrStorageException::kIoError,
                    ZR_MSG(L"trying to write to offset " << m_offset << L" but file size is " << size));
    }
    // Bytes meant for the offset must never land at the start of a new file.
    if (size != m_offset) {
      ZR_FILE_RAISE(ZrStorageException::kIoError,
                    ZR_MSG(L"Can't append to file at offset " << m_offset << L" when file is of size " << size));
    }
    ZR_LOG(fileLog(), ZR_LOG_INFO, L"Appending to file " << m_path << L" at offset " << m_offset);
    flags |= ZrFileOp::kOpenAppend;
    m_appending = true;
  } else {
    // A new file is written under a temporary name and renamed into place
    // when complete, so the name never shows a torn file and an old file
    // stays whole until its replacement is complete.
    m_tempPath = temporaryNameFor(parentOf(m_path));
    flags |= ZrFileOp::kOpenExclusive;
  }
}

void ZrFileURLDevice::close(bool abort) {
  if (!m_isOpen) return;
  m_isOpen = false;
  const std::wstring temp = std::move(m_tempPath);
  m_tempPath.clear();
  if (temp.empty()) {
    // The appended bytes complete a stored file whose size others take as
    // its length: they are on the disk before the append is reported done.
    const bool appended = std::exchange(m_appending, false) && !abort;
    int err = 0;
    if (appended && ::fdatasync(m_file->get_handle()) != 0) err = errno;
    if (err != 0) {
      m_file->close();
      ZR_FILE_RAISE(ZrStorageException::kIoError,
                    ZR_MSG(L"failed sync " << quotedPath(m_path) << L" with error " << err));
    }
    if (m_file->close() != 0 && !abort) {
      err = errno;
      ZR_FILE_RAISE(ZrStorageException::kIoError,
                    ZR_MSG(L"failed close " << quotedPath(m_path) << L" with error " << err));
    }
    return;
  }
  if (abort) {
    m_file->close();
    ZrFileOp::unlink(temp);
    return;
  }
  // A wait for written bytes that failed may have taken the error the sync
  // would report.
  int err = m_writebackError;
  if (::fdatasync(m_file->get_handle()) != 0 && err == 0) err = errno;
  if (m_file->close() != 0 && err == 0) err = errno;
  if (err != 0) {
    ZrFileOp::unlink(temp);
    ZR_FILE_RAISE(ZrStorageException::kIoError, ZR_MSG(L"failed sync " << quotedPath(temp) << L" with error " << err));
  }
  err = ZrFileOp::move(temp, m_path, true, false);
  if (err != 0) {
    ZrFileOp::unlink(temp);
    ZR_FILE_RAISE(
        ZrStorageException::kIoError,
        ZR_MSG(L"failed rename " << quotedPath(temp) << L" to " << quotedPath(m_path) << L" with error " << err));
  }
  // The rename itself is durable only once the folder is synced.
  err = syncFolder(parentOf(m_path));
  if (err != 0) {
    ZR_FILE_RAISE(ZrStorageException::kIoError,
                  ZR_MSG(L"failed sync folder of " << quotedPath(m_path) << L" with error " << err));
  }
}

int64_t ZrFileURLDevice::read(ZrBufPosition& to, int64_t maxBytes) {
  if (!m_isOpen) return -1;
  if (maxBytes <= 0) return 0;
  const size_t span = to.writableSpan(static_cast<size_t>(maxBytes));
  ssize_t n;
  do {
    n = ::read(m_file->get_handle(), to.cursor(), span);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ZR_LOG(fileLog(), ZR_LOG_DEBUG2, L"read of " << m_path << L" failed with error " << errno);
    return -1;
  }
  to.commitWrite(static_cast<size_t>(n));
  if (m_dropBehind) dropRead(n);
  return n;
}

void ZrFileURLDevice::dropRead(int64_t read) {
  m_readAt += read;
  if (m_readAt <= kDropBehindFrom || m_readAt - m_readKeptFrom < 2 * kWritebackWindow) return;
  const int64_t keepFrom = m_readAt - kWritebackWindow;
  (void)::posix_fadvise(m_file->get_handle(), static_cast<off_t>(m_readKeptFrom),
                        static_cast<off_t>(keepFrom - m_readKeptFrom), POSIX_FADV_DONTNEED);
  m_readKeptFrom = keepFrom;
}

int64_t ZrFileURLDevice::write(ZrBufPosition& from, int64_t count) {
  if (!m_isOpen) return -1;
  if (count <= 0) return 0;
  const size_t span = from.readableSpan(static_cast<size_t>(count));
  if (span == 0) return 0;
  ssize_t n;
  do {
    n = ::write(m_file->get_handle(), from.cursor(), span);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ZR_LOG(fileLog(), ZR_LOG_DEBUG2, L"write of " << m_path << L" failed with error " << errno);
    return -1;
  }
  from.consume(static_cast<size_t>(n));
  if (!m_tempPath.empty()) startWriteback(n);
  return n;
}

void ZrFileURLDevice::startWriteback(int64_t written) {
  m_writebackPending += written;
  if (m_writebackPending < kWritebackWindow) return;
  // Only a hint: a failed write-out shows at the sync when the file closes.
  (void)::sync_file_range(m_file->get_handle(), static_cast<off_t>(m_writebackFrom),
                          static_cast<off_t>(m_writebackPending), SYNC_FILE_RANGE_WRITE);
  const int64_t started = m_writebackFrom;
  m_writebackFrom += std::exchange(m_writebackPending, 0);
  dropBehind(started);
}

void ZrFileURLDevice::dropBehind(int64_t startedFrom) {
  const int64_t previous = std::exchange(m_lastWindowFrom, startedFrom);
  if (!m_dropBehind || previous < kDropBehindFrom || startedFrom <= previous) return;
  const int fd = m_file->get_handle();
  const off_t from = static_cast<off_t>(previous);
  const off_t length = static_cast<off_t>(startedFrom - previous);
  if (::sync_file_range(fd, from, length,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    // A file system that cannot wait for a range keeps its pages; the sync
    // at close still decides.
    const int err = errno;
    if (err == EINVAL || err == ESPIPE || err == ENOSYS || err == EOPNOTSUPP) {
      m_dropBehind = false;
    } else if (m_writebackError == 0) {
      m_writebackError = err;
    }
    return;
  }
  (void)::posix_fadvise(fd, from, length, POSIX_FADV_DONTNEED);
}

int64_t ZrFileURLDevice::copyFrom(ZrFileURLDevice& source, int64_t step,
                                  const std::function<void(int64_t copied)>& progress) {
  if (!m_isOpen || !source.m_isOpen || step <= 0) return -1;
  const int in = source.m_file->get_handle();
  const int out = m_file->get_handle();
  std::unique_ptr<char[]> buffer;
  CopyWay way = CopyWay::kCopyRange;
  int64_t total = 0;
  for (;;) {
    const size_t want = static_cast<size_t>(step);
    ssize_t n = -1;
    switch (way) {
      case CopyWay::kCopyRange:
        n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
        break;
      case CopyWay::kSendfile:
        n = ::sendfile(out, in, nullptr, want);
        break;
      case CopyWay::kBuffer:
        if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferBytes);
        n = copyThroughBuffer(in, out, std::min(want, kCopyBufferBytes), buffer.get());
        break;
    }
    if (n > 0) {
      total += n;
      if (progress) progress(total);
      continue;
    }
    if (n == 0) {
      // A kernel copy also stops at 0 for files it cannot size; a read
      // finds the real end.
      if (way == CopyWay::kBuffer) return total;
      way = CopyWay::kBuffer;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (way != CopyWay::kBuffer && refusedByKernel(err)) {
      way = way == CopyWay::kCopyRange ? CopyWay::kSendfile : CopyWay::kBuffer;
      continue;
    }
    ZR_LOG(fileLog(), ZR_LOG_DEBUG2,
           L"copy from " << source.m_path << L" to " << m_path << L" failed with error " << err);
    return -1;
  }
}

bool ZrFileURLDevice::stat(int64_t& size, int64_t& modificationTime) {
  ZrFileStat st;
  if (ZrFileStat::stat(st, m_path) != 0) {
    size = -1;
    modificationTime = 0;
    return false;
  }
  size = st.getFileSize();
  modificationTime = st.getModificationTime();
  return true;
}

int64_t ZrFileURLDevice::getSize() {
  int64_t size = -1;
  int64_t modified = 0;
  stat(size, modified);
  return size;
}

void ZrFileURLDevice::getSizeInfo(ZrURLStat& info) {
  int64_t modified = 0;
  const bool found = stat(info.size, modified);
  info.exists = found;
  info.confirmed = found;
}

int64_t ZrFileURLDevice::getModificationTime() {
  int64_t size = -1;
  int64_t modified = 0;
  stat(size, modified);
  return modified;
}

#undef ZR_FILE_RAISE
