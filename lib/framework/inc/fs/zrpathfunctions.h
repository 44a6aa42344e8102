#pragma once
// Path functions on local paths: absolute paths, joining, existence and
// directory tests. Local paths are native ('/' separators, absolute when they
// start with '/').
//
// Functions without state, safe on any thread (the current directory is
// process-wide and may change between calls).

#include <cstdint>
#include <string>

#include "util/zrpathutil.h"  // getCurrentDirectory

namespace zr {

// True when the path starts with '/'.
bool isAbsolutePath(const std::wstring& path);
// Drops one final '/'; the root "/" stays as it is.
void removeTrailingSeparator(std::wstring& path);
// dir + name when dir ends with '/', else dir + '/' + name.
void joinPath(std::wstring& out, const std::wstring& dir, const std::wstring& name);
// The path when absolute, else joined to the current directory.
std::wstring makeAbsolutePath(const std::wstring& path);
// False for an empty path; true for "." and ".." without asking; else whether
// the path (symbolic links followed) exists.
bool pathExists(const std::wstring& path);
// Whether the path is a folder (symbolic links followed).
bool isDirectoryPath(const std::wstring& path);
// Last modification time in whole seconds since 1970, 0 when the path cannot
// be queried.
int64_t getPathModificationTime(const std::wstring& path);

}  // namespace zr

using zr::getPathModificationTime;
using zr::isAbsolutePath;
using zr::isDirectoryPath;
using zr::joinPath;
using zr::makeAbsolutePath;
using zr::pathExists;
using zr::removeTrailingSeparator;
