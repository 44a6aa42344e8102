#pragma once
// Trees of folders and empty files on disk for the benchmarks of the sync
// engine's library that watch, scan or create them: numbered folders
// ("<prefix><n>") and empty files ("file-<n>.txt"), made with the plain
// system calls so that making them costs as little as it can. Any thread.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zrbench {

constexpr mode_t kBenchFolderMode = 0755;
constexpr mode_t kBenchFileMode = 0644;

// Makes count folders <prefix>0 ... in folder; their paths.
inline std::vector<std::string> createFolders(const std::string& folder, const std::string& prefix, int count) {
  std::vector<std::string> made;
  made.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    made.push_back(folder + "/" + prefix + std::to_string(i));
    ::mkdir(made.back().c_str(), kBenchFolderMode);
  }
  return made;
}

// Creates count empty files file-0.txt ... in folder.
inline void createEmptyFiles(const std::string& folder, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string path = folder + "/file-" + std::to_string(i) + ".txt";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, kBenchFileMode);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace zrbench
