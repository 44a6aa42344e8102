#include "platform/zrerrors.h"

#include <cerrno>
#include <cstring>

#include "text/zrunicode.h"

namespace zr {

int systemErrorFromErrno(int err, bool missingIsPath) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return missingIsPath ? kErrorPathNotFound : kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EROFS:
      return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case ENODEV:
    case ENXIO:
      return kErrorDevNotExist;
    case EEXIST:
      return kErrorAlreadyExists;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    default:
      return err;
  }
}

int lastSystemError() { return errno; }

std::wstring errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fromNarrow(text ? text : "");
}

}  // namespace zr
