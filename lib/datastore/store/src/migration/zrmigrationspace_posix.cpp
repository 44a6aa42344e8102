/*
 * Multiplies the blocks open to unprivileged processes (f_bavail) by the fragment size; an empty
 * path or a failed statvfs gives kFreeSpaceUnknown.
 */
#include <sys/statvfs.h>

#include "migration/zrmigrationspace.h"
#include "text/zrunicode.h"

int64_t ZrMigrationSpace::getDiskFreeSpace(const std::wstring& directory) {
  struct statvfs fs {};
  if (directory.empty() || ::statvfs(zr::toSystemPath(directory).c_str(), &fs) != 0) return kFreeSpaceUnknown;
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}
