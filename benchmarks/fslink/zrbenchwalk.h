#pragma once
// The bare walk the sync engine's benchmarks measure their scans against:
// each folder's entries read with getdents64, statx of each without
// following links, then the folders below in turn. Any thread.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace zrbench {

constexpr size_t kDirentBytes = 1 << 15;

// Lists the folder and everything below it; the number of entries.
inline int bareWalk(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> buffer(kDirentBytes);
  std::vector<std::string> folders;
  int entries = 0;
  while (true) {
    const long n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      struct statx sx {};
      if (::statx(fd, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                  &sx) != 0) {
        continue;
      }
      ++entries;
      if (S_ISDIR(sx.stx_mode)) folders.push_back(folder + "/" + entry->d_name);
    }
  }
  ::close(fd);
  for (const std::string& below : folders) entries += bareWalk(below);
  return entries;
}

}  // namespace zrbench
