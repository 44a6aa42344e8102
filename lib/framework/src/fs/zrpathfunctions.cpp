/*
 * Joins paths and answers simple questions about them; the queries resolve relative paths against
 * the current directory, follow links through ::stat and report a failure as false or 0.
 */
#include "fs/zrpathfunctions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "text/zrunicode.h"

namespace zr {

bool isAbsolutePath(const std::wstring& path) { return !path.empty() && path[0] == L'/'; }

// Drops one slash at most, so "/a//" becomes "/a/", and keeps the root "/".
void removeTrailingSeparator(std::wstring& path) {
  if (path.size() > 1 && path.back() == L'/') path.pop_back();
}

void joinPath(std::wstring& out, const std::wstring& dir, const std::wstring& name) {
  // Building in a local string lets out be the same object as dir or name.
  std::wstring joined = dir;
  if (joined.empty() || joined.back() != L'/') joined += L'/';
  joined += name;
  out = std::move(joined);
}

std::wstring makeAbsolutePath(const std::wstring& path) {
  if (isAbsolutePath(path)) return path;
  std::wstring out;
  joinPath(out, getCurrentDirectory(), path);
  return out;
}

bool pathExists(const std::wstring& path) {
  if (path.empty() || path[0] == 0) return false;
  if (path == L"." || path == L"..") return true;
  struct stat st {};
  return ::stat(toSystemPath(makeAbsolutePath(path)).c_str(), &st) == 0;
}

bool isDirectoryPath(const std::wstring& path) {
  struct stat st {};
  return ::stat(toSystemPath(makeAbsolutePath(path)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A result of 0 can mean a failed lookup or a file stamped at the epoch.
int64_t getPathModificationTime(const std::wstring& path) {
  struct stat st {};
  if (::stat(toSystemPath(makeAbsolutePath(path)).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace zr
