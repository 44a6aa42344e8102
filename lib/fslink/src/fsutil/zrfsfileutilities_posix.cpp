/*
 * Reads and writes an item's status, attribute bits and modification time through Linux calls, and
 * tests whether an item opens. The attributes are kept in two places: setting read-only clears the
 * owner's write bit, while hidden and system go as decimal text into an extended attribute.
 * Reading runs the other way, with statx filling the status first and the stored bits then added
 * to it. Links are looked at themselves and not followed. A failing call hands its errno through
 * one mapping, so that callers see only codes of the shared result space.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fs/zrfilestat.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "text/zrunicode.h"
#include "util/zrpathutil.h"
#include "zrfsnativefile.h"

namespace {

ZrLogger* nativeAttributesLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.fileutilities");
  return s_log;
}

// The bits kept in the extended attribute: system, and hidden where the
// name does not say it.
constexpr uint32_t kXattrBits = ZrFsFileUtilities::kAttributeHidden | ZrFsFileUtilities::kAttributeSystem;
// Room for the decimal text of the bits.
constexpr size_t kXattrValueSize = 16;

int nativeCode(int err) { return zr::systemErrorFromErrno(err); }

// Cuts trailing slashes before the name is taken, so "/a/b//" is first reduced to "/a/b". The loop
// stops at one character, which keeps a lone "/" from becoming empty.
std::wstring trimmedName(const std::wstring& path) {
  std::wstring trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == L'/') trimmed.pop_back();
  return zr::getFileNamePart(trimmed);
}

bool isDotName(const std::wstring& name) { return !name.empty() && name[0] == L'.'; }

// The bits of the extended attribute; 0 when there is none or the file
// system keeps no user attributes.
uint32_t readXattrBits(const std::string& path) {
  char value[kXattrValueSize] = {};
  // One byte is held back for the terminator, so at most 15 characters fit. A longer value makes
  // the call fail with ERANGE and then reads as no bits at all.
  const ssize_t length = ::lgetxattr(path.c_str(), ZrFsFileUtilities::kAttributesXattr, value, sizeof value - 1);
  if (length <= 0) return 0;
  value[length] = '\0';
  // Text that does not start with a number gives 0, and the mask drops bits that this attribute
  // does not carry.
  return static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) & kXattrBits;
}

// Brings the extended attribute to the bits; a file system without user
// attributes keeps none (the next stat tells the truth).
int writeXattrBits(const std::string& path, uint32_t bits) {
  // An equal value is not written again. A write would move the item's change time, which
  // isItemAsSeen compares.
  if (readXattrBits(path) == bits) return 0;
  if (bits == 0) {
    // ENODATA means that the attribute was already absent, which is the state wanted.
    if (::lremovexattr(path.c_str(), ZrFsFileUtilities::kAttributesXattr) == 0 || errno == ENODATA) return 0;
  } else {
    const std::string value = std::to_string(bits);
    if (::lsetxattr(path.c_str(), ZrFsFileUtilities::kAttributesXattr, value.data(), value.size(), 0) == 0) {
      return 0;
    }
  }
  // Kept at once, because the conversions and logging below may overwrite errno.
  const int err = errno;
  if (err == ENOTSUP) {
    ZR_LOG(nativeAttributesLog(), ZR_LOG_DEBUG2,
           L"no user extended attributes on the file system of \"" << zr::fromSystemPath(path) << L"\"");
    return 0;
  }
  return nativeCode(err);
}

// Expects a status that is already filled, since it works from the type and attributes found
// there. A link gets the reparse point and no lookup of the extended attribute; items that are
// neither link, file nor folder, such as sockets, keep the attributes they came with.
void completeNativeAttributes(const std::string& narrow, ZrFileStat& stat) {
  uint32_t attributes = stat.getAttributes();
  if (stat.isSymbolicLink()) {
    attributes |= ZrFsFileUtilities::kAttributeReparsePoint;
  } else if (stat.isRegularFile() || stat.isDirectory()) {
    attributes |= readXattrBits(narrow);
    // "Normal" is used only when no other bit is set, so it does not appear beside hidden or
    // read-only here.
    if (attributes == 0) attributes = ZrFsFileUtilities::kAttributeNormal;
  }
  stat.setAttributes(attributes);
}

// Whether the status is that of the item seen, untouched since.
bool isItemAsSeen(const struct statx& sx, const ZrFileStat& seen) {
  ZrFileStat now;
  // Goes through the same fill as other statuses, so both sides are compared in one form. The name
  // stays empty because it takes no part in the comparison. The change time also shows a write
  // whose modification time was put back afterwards.
  now.fill(ZrFileStat::kFromDirectoryEntry, sx, std::wstring());
  return now.getDevice() == seen.getDevice() && now.getFileIndex() == seen.getFileIndex() &&
         now.getFileSize() == seen.getFileSize() && now.getModificationTimeNanos() == seen.getModificationTimeNanos() &&
         now.getChangeTimeNanos() == seen.getChangeTimeNanos();
}

struct timespec* modificationTimes(int64_t seconds, struct timespec (&times)[2]) {
  times[0].tv_sec = 0;
  // Leaves the access time as it is; only the second slot, the modification time, is changed, to a
  // whole second.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  return times;
}

}  // namespace

namespace zrfsnative {

int statItem(const std::wstring& path, ZrFileStat& stat) {
  const std::string narrow = zr::toSystemPath(path);
  struct statx sx {};
  // The birth time is asked for on top of the basic fields. A file system without one leaves it
  // out of the returned mask and does not fail the call.
  if (::statx(AT_FDCWD, narrow.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &sx) != 0) {
    return nativeCode(errno);
  }
  stat.fill(ZrFileStat::kFromDirectoryEntry, sx, trimmedName(path));
  completeNativeAttributes(narrow, stat);
  return 0;
}

void completeAttributes(const std::wstring& path, ZrFileStat& stat) {
  completeNativeAttributes(zr::toSystemPath(path), stat);
}

int setItemAttributes(const std::wstring& path, uint32_t attributes) {
  const std::string narrow = zr::toSystemPath(path);
  struct stat st {};
  if (::lstat(narrow.c_str(), &st) != 0) return nativeCode(errno);
  // Refused before chmod, which would follow the link and change its target.
  if (S_ISLNK(st.st_mode)) return zr::kErrorAccessDenied;
  if (S_ISREG(st.st_mode)) {
    // A folder keeps its write bit whatever Windows says: without it the
    // folder's own files could not be made.
    const bool readOnly = (attributes & ZrFsFileUtilities::kAttributeReadOnly) != 0;
    // Only the owner's write bit moves: 0664 becomes 0464 when read-only is set, and 0464 becomes
    // 0664 when it is cleared.
    const mode_t mode = readOnly ? (st.st_mode & ~S_IWUSR) : (st.st_mode | S_IWUSR);
    // The mask takes off the file type bits. An unchanged mode is not written, so it does not move
    // the change time.
    if ((mode & 07777) != (st.st_mode & 07777) && ::chmod(narrow.c_str(), mode & 07777) != 0) {
      return nativeCode(errno);
    }
  }
  uint32_t bits = attributes & kXattrBits;
  // A leading dot already says hidden, so the bit is not stored for such a name.
  if (isDotName(trimmedName(path))) bits &= ~ZrFsFileUtilities::kAttributeHidden;
  return writeXattrBits(narrow, bits);
}

int setItemModificationTime(const std::wstring& path, int64_t seconds) {
  const std::string narrow = zr::toSystemPath(path);
  struct timespec times[2] = {};
  if (::utimensat(AT_FDCWD, narrow.c_str(), modificationTimes(seconds, times), AT_SYMLINK_NOFOLLOW) != 0) {
    return nativeCode(errno);
  }
  return 0;
}

int setItemModificationTimeIfUnchanged(const std::wstring& path, int64_t seconds, const ZrFileStat& seen,
                                       bool& changed) {
  changed = false;
  const std::string narrow = zr::toSystemPath(path);
  struct statx sx {};
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer, and O_NOFOLLOW makes a link
  // fail with ELOOP.
  const int fd = ::open(narrow.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    // An unreadable file or a link can still have its time set by path, because that needs
    // ownership and not read permission. Other errors, such as a missing item, end here.
    if (err != EACCES && err != ELOOP) return nativeCode(err);
    if (::statx(AT_FDCWD, narrow.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) != 0) {
      return nativeCode(errno);
    }
    if (!isItemAsSeen(sx, seen)) {
      changed = true;
      return 0;
    }
    return setItemModificationTime(path, seconds);
  }
  int code = 0;
  struct timespec times[2] = {};
  // The empty path with AT_EMPTY_PATH looks at the open descriptor itself, the same item that
  // futimens changes below.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) != 0) {
    code = nativeCode(errno);
  } else if (!isItemAsSeen(sx, seen)) {
    changed = true;
  } else if (::futimens(fd, modificationTimes(seconds, times)) != 0) {
    code = nativeCode(errno);
  }
  ::close(fd);
  // The three outcomes of the chain above meet here, after the descriptor has been closed.
  return code;
}

int openItemForReading(const std::wstring& path, int& closeError) {
  closeError = 0;
  const int fd = ::open(zr::toSystemPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A link is an item the engine does not open (ELOOP from O_NOFOLLOW).
    return errno == ELOOP ? zr::kErrorAccessDenied : nativeCode(errno);
  }
  // A failed close is reported apart from the result: the item did open, so the return value stays
  // 0.
  if (::close(fd) != 0) closeError = nativeCode(errno);
  return 0;
}

}  // namespace zrfsnative
