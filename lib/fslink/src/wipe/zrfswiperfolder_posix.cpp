/*
 * One lstat answers both questions, so the type and the device describe the same item.
 */
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/zrerrors.h"
#include "text/zrunicode.h"
#include "zrfswiperfolder.h"

namespace zrfswiperfolder {

int realFolderDevice(const std::wstring& path, uint64_t& device) {
  struct stat st {};
  if (::lstat(zr::toSystemPath(path).c_str(), &st) != 0) return zr::systemErrorFromErrno(errno);
  // A link to a folder fails here, since lstat does not follow it.
  if (!S_ISDIR(st.st_mode)) return zr::kErrorAccessDenied;
  device = static_cast<uint64_t>(st.st_dev);
  return 0;
}

}  // namespace zrfswiperfolder
