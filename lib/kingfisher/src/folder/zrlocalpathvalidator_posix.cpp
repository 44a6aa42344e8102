// Symbolic links of a path on Linux: realpath(3) of the deepest part of the
// path that exists, with the rest of the path appended as it is.

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "folder/zrlocalpathvalidator.h"
#include "text/zrunicode.h"

std::wstring ZrLocalPathValidator::realPath(const std::wstring& path) {
  std::string head = zr::toSystemPath(path);
  std::string tail;
  while (!head.empty()) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(head.c_str(), nullptr), &std::free);
    if (resolved) {
      std::string real = resolved.get();
      if (!tail.empty()) real += (real == "/" ? "" : "/") + tail;
      return zr::fromSystemPath(real);
    }
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos) break;
    tail = tail.empty() ? head.substr(slash + 1) : head.substr(slash + 1) + "/" + tail;
    head = slash == 0 ? (head.size() > 1 ? std::string("/") : std::string()) : head.substr(0, slash);
  }
  return path;
}
