/*
 * Supports log output with a per-thread indent level, source path shortening and narrow-text
 * output to wide streams.
 */
#include "log/zrlog.h"

#include <ostream>

#include "text/zrunicode.h"

int& zrIndentLevel() {
  thread_local int level = 0;
  return level;
}

std::wostream& zrIndent(std::wostream& os) {
  for (int i = zrIndentLevel(); i > 0; --i) os.put(L'\t');
  return os;
}

std::string stripSourcePath(std::string_view path) {
  // "src/log/a.cpp" gives "a.cpp"; a path ending in a slash gives an empty string.
  size_t pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// The explicit string_view picks the overload below, not this one again.
std::wostream& operator<<(std::wostream& os, const std::string& text) { return os << std::string_view(text); }

std::wostream& operator<<(std::wostream& os, std::string_view text) {
  std::wstring wide = zr::fromNarrow(text);
  os.write(wide.data(), static_cast<std::streamsize>(wide.size()));
  return os;
}
