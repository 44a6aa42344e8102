#include "util/zrpathutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <locale.h>
#include <wctype.h>
#include <cerrno>
#include <clocale>
#include <cwctype>

#include <vector>

#include "text/zrunicode.h"

namespace zr {

std::wstring getCurrentDirectory() {
  // No fixed limit: grow the buffer until the directory fits.
  std::vector<char> buf(512);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return fromSystemPath(buf.data());
    if (errno != ERANGE) return std::wstring();
    buf.resize(buf.size() * 2);
  }
}

namespace {

constexpr wchar_t kSeparator = L'/';

// Simple per-character case folding with the Unicode tables of the C.UTF-8
// locale (the process locale may be plain "C", which folds ASCII only).
wchar_t foldCase(wchar_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  const auto wc = static_cast<wint_t>(c);
  return static_cast<wchar_t>(utf8 != static_cast<locale_t>(nullptr) ? towlower_l(wc, utf8) : std::towlower(wc));
}

}  // namespace

bool getParentDirectory(const std::wstring& path, std::wstring& out) {
  const size_t pos = path.rfind(kSeparator);
  if (pos == std::wstring::npos || pos + 1 == path.size()) {
    out.clear();
    return false;
  }
  out.assign(path, 0, pos);
  return true;
}

std::wstring getFileNamePart(const std::wstring& path) {
  const size_t pos = path.rfind(kSeparator);
  return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

bool getFileExtension(const std::wstring& path, std::wstring& out) {
  const std::wstring name = getFileNamePart(path);
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos) {
    out.clear();
    return false;
  }
  out = name.substr(dot);
  return true;
}

void splitPath(const std::wstring& path, std::wstring& dir, std::wstring& name) {
  const size_t pos = path.rfind(kSeparator);
  if (pos == std::wstring::npos) {
    dir = L".";
    name = path;
    return;
  }
  // Copy through temporaries: path may alias dir or name.
  std::wstring d = path.substr(0, pos);
  std::wstring n = path.substr(pos + 1);
  dir = std::move(d);
  name = std::move(n);
}

std::wstring appendPathComponent(const std::wstring& dir, const std::wstring& name) {
  std::wstring out = dir;
  if (!dir.empty() && dir.back() != kSeparator && !name.empty()) out += kSeparator;
  out += name;
  return out;
}

bool isBareDrive(const std::wstring&) { return false; }

void toLongPath(std::wstring&) {}

std::wstring longPathForm(const std::wstring& path) { return path; }

std::wstring fileUrlToPath(const std::wstring& address) {
  static const std::wstring kScheme = L"file://";
  // "file:///x/y": the third slash begins the absolute path.
  if (address.size() >= kScheme.size() + 1 && address.compare(0, kScheme.size(), kScheme) == 0 &&
      address[kScheme.size()] == L'/') {
    return address.substr(kScheme.size());
  }
  return address;
}

void replaceChar(std::wstring& text, wchar_t from, wchar_t to) {
  for (wchar_t& c : text) {
    if (c == from) c = to;
  }
}

bool startsWith(const std::wstring& text, const std::wstring& prefix, bool caseSensitive) {
  if (prefix.size() > text.size()) return false;
  if (caseSensitive) return text.compare(0, prefix.size(), prefix) == 0;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (foldCase(text[i]) != foldCase(prefix[i])) return false;
  }
  return true;
}

bool isPathPrefixOf(const std::wstring& path, const std::wstring& prefix, wchar_t separator, bool caseSensitive) {
  if (!startsWith(path, prefix, caseSensitive)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == separator || prefix.empty() ||
         prefix.back() == separator;
}

int pathRelation(const std::wstring& a, const std::wstring& b) {
  if (isPathPrefixOf(a, b, kSeparator, false)) return a.size() == b.size() ? 0 : 1;
  if (isPathPrefixOf(b, a, kSeparator, false)) return 2;
  return 3;
}

bool parentDirectoryExists(const std::wstring& path) {
  std::wstring parent;
  if (!getParentDirectory(path, parent)) return false;
  // The parent of "/a" is the root.
  if (parent.empty() && !path.empty() && path[0] == kSeparator) parent = L"/";
  const int fd = ::open(toSystemPath(parent).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace zr
