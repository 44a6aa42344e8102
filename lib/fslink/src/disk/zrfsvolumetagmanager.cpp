/*
 * Stores a volume's id in a tag file on the volume and reads it back. writeTag fills a partial
 * file beside the tag, flushes it, renames it over the tag and flushes the folder, so a stop
 * midway does not leave a half-written tag under the real name. It then calls readTag, which sets
 * the rules for a usable tag: not empty, below the read limit and not a symbolic link. Both return
 * false on failure and log the reason.
 */
#include "disk/zrfsvolumetagmanager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "text/zrunicode.h"

namespace {

// The temporary file a new tag is written to before it replaces the tag.
constexpr wchar_t kPartialSuffix[] = L".partial";
// The tag is the client's own data.
constexpr mode_t kTagMode = 0600;

ZrLogger* tagLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.volume_tag_manager");
  return s_log;
}

// Closes its descriptor when it goes.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : m_fd(fd) {}
  ~ScopedFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor a second time.
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return m_fd; }
  // Closes now; 0 or the errno value.
  int close() {
    const int fd = m_fd;
    // Cleared before the close, so the destructor does not close the number again, even after a
    // failure; by then it may belong to another file.
    m_fd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int m_fd;
};

// Writes all of data; 0 or the errno value (EIO for a write that stops short).
int writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part: after 4 of 10 bytes, the next one starts at 4 with 6 left.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this a write that takes nothing would repeat for ever.
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Flushes a folder's entries; 0 or the errno value.
int syncFolder(const std::string& folder) {
  ScopedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  // The error is read before the destructor closes the descriptor and could change it.
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

std::wstring folderOf(const std::wstring& drivePath) {
  // "/mnt/usb/" becomes "/mnt/usb", while "/" alone stays the root.
  if (drivePath.size() > 1 && drivePath.back() == L'/') return drivePath.substr(0, drivePath.size() - 1);
  return drivePath;
}

}  // namespace

ZrFsVolumeTagManager* ZrFsVolumeTagManager::instance() {
  // Not deleted, so it can still be used while other statics are destroyed at exit.
  static ZrFsVolumeTagManager* const s_manager = new ZrFsVolumeTagManager();
  return s_manager;
}

std::wstring ZrFsVolumeTagManager::tagPath(const std::wstring& drivePath) {
  std::wstring path = drivePath;
  // "/mnt/usb" and "/mnt/usb/" lead to the same tag.
  if (path.empty() || path.back() != L'/') path += L'/';
  return path + kTagFileName;
}

bool ZrFsVolumeTagManager::readTag(const std::wstring& drivePath, std::wstring& volumeId) const {
  const std::wstring path = tagPath(drivePath);
  ScopedFd fd(::open(zr::toSystemPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    const int err = errno;
    ZR_LOG(tagLog(), ZR_LOG_INFO, L"attempt to open tag file " << path << L" for reading returned error code " << err);
    return false;
  }
  char buffer[kReadLimitBytes];
  size_t got = 0;
  // A read may return less than asked for, so it goes on until the file ends or the buffer is
  // full.
  while (got < kReadLimitBytes) {
    const ssize_t n = ::read(fd.get(), buffer + got, kReadLimitBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ZR_LOG_LOC(tagLog(), ZR_LOG_ERROR,
                 L"attempt to read data from file " << path << L" resulted in error with code " << -1);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) {
    ZR_LOG_LOC(tagLog(), ZR_LOG_ERROR,
               L"attempt to read data from file " << path << L" resulted in error with code " << 0);
    return false;
  }
  // A full buffer cannot be told from the start of a longer file, so the longest tag that can be
  // read is one byte below the limit.
  if (got == kReadLimitBytes) {
    ZR_LOG_LOC(tagLog(), ZR_LOG_ERROR,
               L"attempt to read data from tag file " << path << L" resulted in buffer overflow.");
    return false;
  }
  // Used as it stands: no trimming, no change of case.
  volumeId = zr::fromStandardUtf8(std::string_view(buffer, got));
  return true;
}

bool ZrFsVolumeTagManager::writeTag(const std::wstring& drivePath, const std::wstring& volumeId) const {
  const std::wstring path = tagPath(drivePath);
  const std::string bytes = zr::toStandardUtf8(volumeId);
  // Refused before the disk is touched, so a tag already there stays.
  if (bytes.empty() || bytes.size() > kMaxTagBytes) {
    ZR_LOG_LOC(tagLog(), ZR_LOG_ERROR, L"refusing to write a volume tag of " << bytes.size() << L" bytes to " << path);
    return false;
  }
  const std::wstring partial = path + kPartialSuffix;
  const std::string partialPath = zr::toSystemPath(partial);
  int err = 0;
  {
    // O_TRUNC empties a partial file left by a write that was stopped. The mode counts only when
    // the file is created.
    ScopedFd fd(::open(partialPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kTagMode));
    if (fd.get() < 0) {
      err = errno;
      ZR_LOG_LOC(tagLog(), ZR_LOG_ERROR,
                 L"attempt to open tag file " << partial << L" for writing returned error code " << err);
      return false;
    }
    err = writeAll(fd.get(), bytes);
    // Flushed before the rename: otherwise a crash could leave the tag's name on a file whose
    // bytes never reached the disk.
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    // Closed by hand, because close may be the first to report a failed write and the destructor
    // drops that result. After an earlier error the destructor closes it.
    if (err == 0) err = fd.close();
  }
  // This and the folder's flush run only while err is 0, so the error logged is the first one.
  // Both names are in one folder, so the rename replaces the old tag in one step.
  if (err == 0 && ::rename(partialPath.c_str(), zr::toSystemPath(path).c_str()) != 0) err = errno;
  if (err == 0) err = syncFolder(zr::toSystemPath(folderOf(drivePath)));
  if (err != 0) {
    ::unlink(partialPath.c_str());
    ZR_LOG_LOC(tagLog(), ZR_LOG_ERROR,
               L"attempt to write tag file " << path << L" failed with error " << err << L": " << zr::errnoText(err));
    return false;
  }
  std::wstring readBack;
  // Also catches an id that its conversion to UTF-8 and back has changed.
  if (!readTag(drivePath, readBack) || readBack != volumeId) {
    ZR_LOG_LOC(tagLog(), ZR_LOG_ERROR, L"tag file " << path << L" does not read back as the id written");
    return false;
  }
  ZR_LOG(tagLog(), ZR_LOG_INFO, L"Wrote volume tag " << volumeId << L" to " << path);
  return true;
}
