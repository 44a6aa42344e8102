#pragma once
// A temporary folder for one test, removed with everything in it at the end
// (permissions are restored first so read-only entries go too), and small
// helpers to read and write whole files.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "text/zrunicode.h"

namespace zrtest {

class TempDir {
 public:
  explicit TempDir(const char* base = nullptr) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : (tmp ? tmp : "/tmp")) + "/zrtest-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Narrow and wide paths of an entry below the folder (the folder itself for "").
  std::string path(const std::string& rel = "") const { return rel.empty() ? m_path : m_path + "/" + rel; }
  std::wstring wpath(const std::string& rel = "") const { return zr::fromNarrow(path(rel)); }
  std::string file(const std::string& name) const { return path(name); }
  std::wstring wfile(const std::string& name) const { return wpath(name); }

  // Sorted names of the folder's entries.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(m_path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string m_path;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zrtest
