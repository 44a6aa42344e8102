#include "disk/zrfsmounttable.h"

#include <charconv>

#include "text/zrunicode.h"

namespace {

// Fields before the optional ones: id, parent, major:minor, root, mount
// point, options.
constexpr size_t kLeadingFields = 6;
// Fields after the "-" separator: type, source, super options.
constexpr size_t kTrailingFields = 3;
constexpr int kOctalBase = 8;
constexpr size_t kOctalDigits = 3;

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    const size_t end = line.find(' ', pos);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    fields.push_back(line.substr(pos, stop - pos));
    pos = stop;
  }
  return fields;
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool hasOption(const std::wstring& options, std::wstring_view name) {
  size_t pos = 0;
  while (pos <= options.size()) {
    const size_t end = options.find(L',', pos);
    const size_t stop = end == std::wstring::npos ? options.size() : end;
    if (std::wstring_view(options).substr(pos, stop - pos) == name) return true;
    if (end == std::wstring::npos) break;
    pos = end + 1;
  }
  return false;
}

bool parseLine(std::string_view line, ZrFsMountEntry& entry) {
  const std::vector<std::string_view> fields = splitFields(line);
  size_t separator = kLeadingFields;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator >= fields.size() || fields.size() - separator - 1 < kTrailingFields) return false;
  const std::string_view dev = fields[2];
  const size_t colon = dev.find(':');
  if (colon == std::string_view::npos || !parseNumber(fields[0], entry.mountId) ||
      !parseNumber(fields[1], entry.parentId) || !parseNumber(dev.substr(0, colon), entry.major) ||
      !parseNumber(dev.substr(colon + 1), entry.minor)) {
    return false;
  }
  entry.root = ZrFsMountTable::unescape(fields[3]);
  entry.mountPoint = ZrFsMountTable::unescape(fields[4]);
  entry.mountOptions = ZrFsMountTable::unescape(fields[5]);
  for (size_t i = kLeadingFields; i < separator; ++i)
    entry.optionalFields.push_back(ZrFsMountTable::unescape(fields[i]));
  entry.fsType = ZrFsMountTable::unescape(fields[separator + 1]);
  entry.source = ZrFsMountTable::unescape(fields[separator + 2]);
  entry.superOptions = ZrFsMountTable::unescape(fields[separator + 3]);
  return !entry.root.empty() && !entry.mountPoint.empty() && entry.mountPoint[0] == L'/';
}

}  // namespace

bool ZrFsMountEntry::isReadOnly() const { return hasOption(mountOptions, L"ro") || hasOption(superOptions, L"ro"); }

std::wstring ZrFsMountEntry::superOption(std::wstring_view name) const {
  size_t pos = 0;
  while (pos < superOptions.size()) {
    const size_t end = superOptions.find(L',', pos);
    const size_t stop = end == std::wstring::npos ? superOptions.size() : end;
    const std::wstring_view option = std::wstring_view(superOptions).substr(pos, stop - pos);
    if (option.size() > name.size() && option.substr(0, name.size()) == name && option[name.size()] == L'=') {
      return std::wstring(option.substr(name.size() + 1));
    }
    if (end == std::wstring::npos) break;
    pos = end + 1;
  }
  return std::wstring();
}

ZrFsMountTable ZrFsMountTable::parse(std::string_view text) {
  ZrFsMountTable table;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    const std::string_view line = text.substr(pos, stop - pos);
    pos = stop + 1;
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    ZrFsMountEntry entry;
    if (parseLine(line, entry)) {
      table.m_entries.push_back(std::move(entry));
    } else {
      ++table.m_refusedLines;
    }
  }
  return table;
}

std::wstring ZrFsMountTable::unescape(std::string_view field) {
  std::string bytes;
  bytes.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + kOctalDigits < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; octal && k <= kOctalDigits; ++k) {
        const char c = field[i + k];
        if (c < '0' || c > '7') {
          octal = false;
        } else {
          value = value * kOctalBase + (c - '0');
        }
      }
      if (octal && value <= 0xFF) {
        bytes.push_back(static_cast<char>(value));
        i += kOctalDigits;
        continue;
      }
    }
    bytes.push_back(field[i]);
  }
  return zr::fromSystemPath(bytes);
}

bool ZrFsMountTable::isWithin(const std::wstring& path, const std::wstring& mountPoint) {
  if (mountPoint.empty() || path.size() < mountPoint.size()) return false;
  if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
  return path.size() == mountPoint.size() || mountPoint.back() == L'/' || path[mountPoint.size()] == L'/';
}

const ZrFsMountEntry* ZrFsMountTable::find(const std::wstring& mountPoint) const {
  for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
    if (it->mountPoint == mountPoint) return &*it;
  }
  return nullptr;
}

const ZrFsMountEntry* ZrFsMountTable::mountOf(const std::wstring& path) const {
  const ZrFsMountEntry* best = nullptr;
  for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
    if (!isWithin(path, it->mountPoint)) continue;
    if (best == nullptr || it->mountPoint.size() > best->mountPoint.size()) best = &*it;
  }
  return best;
}

std::vector<const ZrFsMountEntry*> ZrFsMountTable::visible() const {
  std::vector<const ZrFsMountEntry*> out;
  for (size_t i = 0; i < m_entries.size(); ++i) {
    bool covered = false;
    for (size_t j = i + 1; j < m_entries.size() && !covered; ++j) {
      covered = m_entries[j].mountPoint == m_entries[i].mountPoint;
    }
    if (!covered) out.push_back(&m_entries[i]);
  }
  return out;
}
