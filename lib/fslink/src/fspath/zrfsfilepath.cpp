#include "fspath/zrfsfilepath.h"

#include <limits>
#include <ostream>

#include "log/zrlog.h"
#include "text/zrfilenamehandler.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* filePathLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.file_path");
  return s_log;
}

// The alias a key's first component names: decimal digits only, within
// int32; false otherwise.
bool parseAlias(const std::wstring& text, int32_t& alias) {
  constexpr int64_t kBase = 10;
  if (text.empty()) return false;
  int64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * kBase + (c - L'0');
    if (value > std::numeric_limits<int32_t>::max()) return false;
  }
  alias = static_cast<int32_t>(value);
  return true;
}

// Whether prefix names the same components as the start of text: equal, or
// followed by a separator in text. An empty prefix starts every text.
bool isComponentPrefix(const std::wstring& prefix, const std::wstring& text) {
  if (prefix.empty()) return true;
  if (text.size() < prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  return text.size() == prefix.size() || text[prefix.size()] == ZrFsFilePath::kSeparator;
}

std::wstring joined(const std::wstring& head, const std::wstring& tail) {
  if (head.empty()) return tail;
  if (tail.empty()) return head;
  return head + ZrFsFilePath::kSeparator + tail;
}

}  // namespace

ZrFsFilePath::ZrFsFilePath(int32_t alias, const std::wstring& relativePath) {
  if (alias < 0) return;
  m_alias = alias;
  setRelative(relativePath);
}

ZrFsFilePath::ZrFsFilePath(const ZrPath& key) {
  const std::wstring& text = key.getPath();
  if (text.empty()) return;
  const size_t split = text.find(kSeparator);
  int32_t alias = kNoAlias;
  if (!parseAlias(text.substr(0, split), alias)) {
    m_valid = false;
    return;
  }
  m_alias = alias;
  if (split != std::wstring::npos) setRelative(text.substr(split + 1));
}

void ZrFsFilePath::setRelative(const std::wstring& relative) {
  std::wstring text = ZrPath(relative, kSeparator).getPath();
  const size_t start = text.find_first_not_of(kSeparator);
  text = start == std::wstring::npos ? std::wstring() : text.substr(start);
  // Normalising keeps only the ".." that climb above the volume root; such a
  // path lies on no volume (its key would lose the alias).
  if (isComponentPrefix(L"..", text)) {
    *this = ZrFsFilePath();
    m_valid = false;
    return;
  }
  m_relative = std::move(text);
  m_munged = m_relative;
  ZrFileNameHandler::toUpper(m_munged);
}

ZrPath ZrFsFilePath::getMungedKey() const {
  if (isEmpty()) return ZrPath();
  return ZrPath(joined(std::to_wstring(m_alias), m_munged), kSeparator);
}

std::wstring ZrFsFilePath::getDisplayText() const {
  if (isEmpty()) return std::wstring();
  return joined(std::to_wstring(m_alias), m_relative);
}

ZrFsFilePath ZrFsFilePath::getParent() const {
  if (isEmpty() || m_relative.empty()) return ZrFsFilePath();
  const size_t last = m_relative.rfind(kSeparator);
  ZrFsFilePath parent = *this;
  parent.setRelative(last == std::wstring::npos ? std::wstring() : m_relative.substr(0, last));
  parent.m_namedDirectory = false;
  return parent;
}

std::wstring ZrFsFilePath::getFileName() const {
  const size_t last = m_relative.rfind(kSeparator);
  return last == std::wstring::npos ? m_relative : m_relative.substr(last + 1);
}

ZrFsFilePath& ZrFsFilePath::append(const std::wstring& relative) {
  if (!isEmpty()) setRelative(joined(m_relative, relative));
  return *this;
}

bool ZrFsFilePath::isPathPrefixOf(const ZrFsFilePath& other) const {
  if (isEmpty() || m_alias != other.m_alias) return false;
  return isComponentPrefix(m_munged, other.m_munged);
}

bool ZrFsFilePath::rebasePath(const ZrFsFilePath& oldPrefix, const ZrFsFilePath& newPrefix) {
  if (!oldPrefix.isPathPrefixOf(*this) || newPrefix.isEmpty()) {
    ZR_LOG_LOC(filePathLog(), ZR_LOG_ERROR,
               L"For file path " << *this << L", canonical path does not contain prefix " << oldPrefix);
    return false;
  }
  // Upper-casing keeps every character, so the munged prefix's length is
  // also where the rest of the relative path begins.
  const size_t cut = oldPrefix.m_munged.size();
  std::wstring rest = m_relative.substr(cut);
  if (!rest.empty() && rest.front() == kSeparator) rest.erase(0, 1);
  m_alias = newPrefix.m_alias;
  setRelative(joined(newPrefix.m_relative, rest));
  return true;
}

bool ZrFsFilePath::operator==(const ZrFsFilePath& other) const {
  return m_alias == other.m_alias && m_munged == other.m_munged;
}

bool ZrFsFilePath::operator<(const ZrFsFilePath& other) const {
  if (m_alias != other.m_alias) return m_alias < other.m_alias;
  return zr::compareUtf16(m_munged, other.m_munged) < 0;
}

std::wostream& operator<<(std::wostream& os, const ZrFsFilePath& path) { return os << path.getDisplayText(); }
