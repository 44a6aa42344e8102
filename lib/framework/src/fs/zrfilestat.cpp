/*
 * Reads a path's metadata with one statx call and turns it into the flags, times and ids of a
 * ZrFileStat. stat() returns 0 or a system error code, and hands the raw record to fill() only on
 * success, so a failed call leaves out as it was. fill() also takes the bare name, because the
 * hidden flag depends on the name alone.
 */
#include "fs/zrfilestat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <ostream>

#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "text/zrunicode.h"
#include "util/zrpathutil.h"
#include "util/zrsystemtext.h"

namespace {

ZrLogger* const s_statLog = zrGetLogger(L"framework.stat");

// The one place where file-system time stamps become the system's times:
// whole seconds since 1970 UTC, the fraction dropped (the modification and
// birth times are also kept to the nanosecond).
int64_t toSeconds(const struct statx_timestamp& ts) { return static_cast<int64_t>(ts.tv_sec); }

constexpr int64_t kStatNanosPerSecond = 1000000000;

// Before 1970 the seconds are negative while the fraction still counts forward: -1 s and 500000000
// ns give -500000000.
int64_t toNanos(const struct statx_timestamp& ts) {
  return static_cast<int64_t>(ts.tv_sec) * kStatNanosPerSecond + static_cast<int64_t>(ts.tv_nsec);
}

bool isHiddenName(const std::wstring& name) {
  return !name.empty() && name[0] == L'.' && name != L"." && name != L"..";
}

}  // namespace

void ZrFileStat::fill(int kind, const struct statx& sx, const std::wstring& name) {
  m_kind = kind;
  m_attributes = 0;
  if (S_ISDIR(sx.stx_mode)) m_attributes |= kAttributeDirectory;
  // Looks at the owner's write bit alone, whoever is asking: mode 0444 is read-only, 0644 is not.
  if ((sx.stx_mode & S_IWUSR) == 0 && !S_ISLNK(sx.stx_mode)) m_attributes |= kAttributeReadOnly;
  if (isHiddenName(name)) m_attributes |= kAttributeHidden;
  m_symlink = S_ISLNK(sx.stx_mode);
  m_regular = S_ISREG(sx.stx_mode);
  m_links = sx.stx_nlink;
  // A file system without birth times leaves this bit out of the returned mask; both creation
  // fields are then 0.
  const bool born = (sx.stx_mask & STATX_BTIME) != 0;
  m_creationTime = born ? toSeconds(sx.stx_btime) : 0;
  m_creationNanos = born ? toNanos(sx.stx_btime) : 0;
  m_modificationTime = toSeconds(sx.stx_mtime);
  m_modificationNanos = toNanos(sx.stx_mtime);
  m_changeNanos = toNanos(sx.stx_ctime);
  m_accessTime = toSeconds(sx.stx_atime);
  m_size = static_cast<int64_t>(sx.stx_size);
  m_index = static_cast<int64_t>(sx.stx_ino);
  m_device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
}

int ZrFileStat::stat(ZrFileStat& out, const std::wstring& path) {
  errno = 0;
  const std::wstring p = zr::longPathForm(path);
  struct statx sx {};
  const std::string narrow = zr::toSystemPath(p);
  // Without AT_SYMLINK_NOFOLLOW a final link is followed, so the record describes its target and a
  // dangling link fails here.
  if (::statx(AT_FDCWD, narrow.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    int result = zr::systemErrorFromErrno(errno);
    ZR_LOG(s_statLog, ZR_LOG_DEBUG2,
           L"failed CreateFile \"" << p << L"\" with error " << result << L": " << zr::systemErrorText(result));
    if (result == zr::kErrorDevNotExist) {
      result = zr::kEnxio;
      ZR_LOG(s_statLog, ZR_LOG_DEBUG2, L"Error code changed from ERROR_DEV_NOT_EXIST to ENXIO.");
    }
    return result;
  }
  // Trailing slashes would hide the last component: "/a/.b/" is cut to "/a/.b", while a lone "/"
  // stays.
  std::wstring trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == L'/') trimmed.pop_back();
  out.fill(kFromHandle, sx, zr::getFileNamePart(trimmed));
  return 0;
}

std::wostream& operator<<(std::wostream& os, const ZrFileStat& st) {
  return os << L"size: " << st.getFileSize() << L"; attr: " << zr::fileAttributeNames(st.getAttributes());
}
