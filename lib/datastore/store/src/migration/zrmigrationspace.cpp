/*
 * Decides whether a database migration has room by comparing the summed file sizes of the
 * directory tree, times kRoomFactor, with the free space on its disk. If either figure cannot be
 * had, check warns and answers kUnknown rather than kTooLittle. Ending the process is a separate
 * call, exitForLackOfSpace, which check does not make itself.
 */
#include "migration/zrmigrationspace.h"

#include <vector>

#include "fs/zrdirectoryreader.h"
#include "log/zrlog.h"
#include "util/zrtimeutil.h"

// Walks the tree with a list of folders still to read instead of recursion. One unreadable folder
// voids the whole total, since a partial sum would ask for too little room.
int64_t ZrMigrationSpace::getDirectorySize(const std::wstring& directory) {
  if (directory.empty()) return kEmptyPath;
  int64_t total = 0;
  std::vector<std::wstring> pending{directory};
  while (!pending.empty()) {
    ZrDirectoryReader reader(std::move(pending.back()));
    pending.pop_back();
    if (reader.open() != 0) return kUnreadableDirectory;
    int error = 0;
    while (reader.next(error)) {
      const ZrFileStat& status = reader.getStatus();
      if (status.isDirectory()) {
        pending.push_back(reader.getFullPath());
      } else if (status.getKind() != ZrFileStat::kEmpty) {
        total += status.getFileSize();
      }
    }
    if (error != 0) return kUnreadableDirectory;
  }
  return total;
}

ZrMigrationSpace::Check ZrMigrationSpace::check(const std::wstring& directory, ZrLogger* log) {
  const int64_t available = getDiskFreeSpace(directory);
  const int64_t size = getDirectorySize(directory);
  if (size < 0) {
    ZR_LOG_LOC(log, ZR_LOG_WARNING,
               L"cannot measure the database directory " << directory << L" (" << size
                                                         << L"); migrating without a free space check");
    return {Room::kUnknown, 0, available};
  }
  const int64_t needed = size * kRoomFactor;
  if (available == kFreeSpaceUnknown) {
    ZR_LOG_LOC(log, ZR_LOG_WARNING,
               L"free disk space unknown for " << directory << L"; migrating without a free space check (need "
                                               << needed << L" bytes)");
    return {Room::kUnknown, needed, available};
  }
  // With a factor of 2, 300 bytes of files would need 600, and exactly 600 free is enough.
  return {available >= needed ? Room::kEnough : Room::kTooLittle, needed, available};
}

void ZrMigrationSpace::exitForLackOfSpace(int64_t needed, ZrLogger* log) {
  ZR_LOG_LOC(log, ZR_LOG_CRITICAL, L"Not enough free disk space left on the drive. Need at least " << needed);
  zr::terminateProcess(kNoRoomExitCode);
}
