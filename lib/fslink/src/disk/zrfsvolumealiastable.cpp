/*
 * Keeps the numbers given to volumes in a text file, with a line for each alias and its escaped
 * volume id and a closing line for the next free alias. load reads the file and hands it to parse;
 * save hands the text made by format to writeDurably. Damaged or ambiguous lines are refused one
 * by one and counted, so the rest of the table stays usable. A number whose line is refused for
 * its id or as a duplicate still counts as taken, so that it is not given to another volume.
 */
#include "disk/zrfsvolumealiastable.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* aliasTableLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.disk_manager");
  return s_log;
}

// Bytes of an id written as they are; every other byte (and the escape
// byte itself) is written as the escape byte and two hexadecimal digits.
constexpr char kAliasTableEscape = '%';
// The space, 0x20, lies just below the range: as the separator it has to be escaped inside an id.
constexpr unsigned char kAliasTableFirstPlain = 0x21;
constexpr unsigned char kAliasTableLastPlain = 0x7E;
constexpr char kAliasTableComment = '#';
constexpr char kAliasTableSeparator = ' ';
constexpr char kAliasTableHeader[] =
    "# Volume aliases of the sync engine's database: alias, a space, the volume id (bytes outside ! to ~ as %XX)\n";
// More digits than any alias has.
constexpr size_t kAliasTableMaxDigits = 10;

// Returns -1 for anything else. Small letters are read too, though escapeVolumeId writes capitals.
int aliasTableHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A decimal number from 0 to most.
bool parseAliasNumber(std::string_view text, int32_t most, int32_t& out) {
  // Ten digits at most keep the sum within int64_t: 9999999999 is too large for int32_t, but is
  // held here and then refused by the range test.
  if (text.empty() || text.size() > kAliasTableMaxDigits) return false;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > most) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// The id an escaped text stands for; false when the text is not of the
// form or its bytes are not well-formed standard UTF-8.
bool unescapeVolumeId(std::string_view text, std::wstring& out) {
  if (text.empty()) return false;
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A carriage return before the line's end is refused here as well.
    if (c < kAliasTableFirstPlain || c > kAliasTableLastPlain) return false;
    if (text[i] != kAliasTableEscape) {
      bytes.push_back(text[i]);
      continue;
    }
    // Both digits must be there: in "a%4" the escape is at 1 and 1 + 2 reaches the size of 3, so
    // it is refused, while "%41" passes with 2 against 3.
    if (i + 2 >= text.size()) return false;
    const int high = aliasTableHexValue(text[i + 1]);
    const int low = aliasTableHexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // "%20" gives 2 * 16 + 0 = 32, a space.
    bytes.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own step passes the escape byte.
    i += 2;
  }
  out = zr::fromStandardUtf8(bytes);
  // Converted back, the id must give the same bytes; bytes the conversion had to alter would
  // otherwise name another volume.
  return zr::toStandardUtf8(out) == bytes;
}

// The escaped text of an id; false when the form cannot hold it.
bool escapeVolumeId(const std::wstring& id, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string bytes = zr::toStandardUtf8(id);
  // The same test the other way round: an id that would not read back as itself is not written.
  if (bytes.empty() || zr::fromStandardUtf8(bytes) != id) return false;
  out.clear();
  for (const char b : bytes) {
    // Without this a byte above 0x7F could be negative where char is signed, and the shift below
    // would give a wrong index.
    const auto c = static_cast<unsigned char>(b);
    if (c >= kAliasTableFirstPlain && c <= kAliasTableLastPlain && b != kAliasTableEscape) {
      out.push_back(b);
      continue;
    }
    out.push_back(kAliasTableEscape);
    // The byte 0xC3 is written as "%C3": 12 picks C and 3 picks 3.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return true;
}

// One entry line read, before duplicates are looked at.
struct AliasTableEntry {
  // Kept for the log, since duplicates are found only after the last line is read.
  size_t line = 0;
  int32_t alias = 0;
  std::wstring id;
};

}  // namespace

ZrFsVolumeAliasTable::ZrFsVolumeAliasTable(std::wstring file) : m_file(std::move(file)) {}

// Works in two passes: the lines are read into entries first, and only then are duplicates
// settled, because an alias or id may be repeated further down.
ZrFsVolumeAliasTable::Contents ZrFsVolumeAliasTable::parse(std::string_view text) const {
  Contents contents;
  std::vector<AliasTableEntry> entries;
  // Every alias a line names, refused or not: none of them is handed out
  // afresh.
  int64_t next = 0;
  std::vector<int32_t> nextLines;
  const auto refuse = [&](size_t line, const wchar_t* why) {
    ++contents.refused;
    ZR_LOG_LOC(aliasTableLog(), ZR_LOG_ERROR,
               L"Volume alias table " << m_file << L": line " << line << L" refused (" << why << L")");
  };
  size_t lineNumber = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is read too; start then lies past the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Blank and comment lines count, so the numbers logged are those of the file.
    ++lineNumber;
    if (line.empty() || line[0] == kAliasTableComment) continue;
    const size_t space = line.find(kAliasTableSeparator);
    if (space == std::string_view::npos) {
      refuse(lineNumber, L"not an alias and a volume id");
      continue;
    }
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    int32_t number = 0;
    if (key == kNextKey) {
      if (!parseAliasNumber(value, kMaxNextAlias, number)) {
        refuse(lineNumber, L"the next alias is not a number in range");
        continue;
      }
      nextLines.push_back(number);
      continue;
    }
    if (!parseAliasNumber(key, kMaxAlias, number)) {
      refuse(lineNumber, L"the alias is not a number in range");
      continue;
    }
    // Done before the id is looked at: "7 %ZZ" is refused, yet next becomes 8. The sum is made in
    // 64 bits, so it cannot overflow.
    next = std::max<int64_t>(next, int64_t{number} + 1);
    std::wstring id;
    if (!unescapeVolumeId(value, id)) {
      refuse(lineNumber, L"the volume id is damaged");
      continue;
    }
    entries.push_back(AliasTableEntry{lineNumber, number, std::move(id)});
  }
  if (nextLines.size() == 1) {
    // The line can only raise the number: with alias 9 in the table and a next alias of 5, next
    // stays 10.
    next = std::max<int64_t>(next, nextLines.front());
  } else if (nextLines.size() > 1) {
    // Which one is right is not known: the largest keeps every alias taken.
    contents.refused += nextLines.size();
    ZR_LOG_LOC(aliasTableLog(), ZR_LOG_ERROR,
               L"Volume alias table " << m_file << L": " << nextLines.size()
                                      << L" lines name the next alias; the largest is kept as taken");
    for (const int32_t value : nextLines) next = std::max<int64_t>(next, value);
  }
  // The counts take in every entry before one is refused. With "1 A", "1 B" and "2 B" the first
  // two go for their alias and the third for its id, though the other line naming B is refused
  // itself; no alias is left and next is 3.
  std::map<int32_t, size_t> aliasCount;
  std::map<std::wstring, size_t> idCount;
  for (const AliasTableEntry& entry : entries) {
    ++aliasCount[entry.alias];
    ++idCount[entry.id];
  }
  for (AliasTableEntry& entry : entries) {
    if (aliasCount[entry.alias] > 1) {
      refuse(entry.line, L"the alias is named more than once");
    } else if (idCount[entry.id] > 1) {
      refuse(entry.line, L"the volume id is named more than once");
    } else {
      contents.aliases.emplace(entry.alias, std::move(entry.id));
    }
  }
  contents.nextAlias = static_cast<int32_t>(next);
  return contents;
}

// The map is sorted, so the lines come in order of alias and the same table gives the same text.
std::string ZrFsVolumeAliasTable::format(const std::map<int32_t, std::wstring>& aliases, int32_t nextAlias) const {
  std::string text = kAliasTableHeader;
  int32_t next = nextAlias;
  std::string escaped;
  for (const auto& [alias, id] : aliases) {
    if (alias < 0 || alias > kMaxAlias) {
      ZR_LOG_LOC(aliasTableLog(), ZR_LOG_ERROR,
                 L"Volume alias table " << m_file << L": alias " << alias << L" is out of range and cannot be kept");
      continue;
    }
    // Raised before the id is escaped, so an alias whose id cannot be written stays taken: alias 7
    // with a nextAlias of 3 gives 8.
    if (alias >= next) next = alias + 1;
    if (!escapeVolumeId(id, escaped)) {
      ZR_LOG_LOC(aliasTableLog(), ZR_LOG_ERROR,
                 L"Volume alias table " << m_file << L": the volume id of alias " << alias
                                        << L" cannot be kept; the alias stays taken");
      continue;
    }
    text += std::to_string(alias);
    text += kAliasTableSeparator;
    text += escaped;
    text += '\n';
  }
  // Written for an empty table too. The clamp keeps the number in the range parse accepts for this
  // line.
  return text + kNextKey + kAliasTableSeparator + std::to_string(std::clamp(next, 0, kMaxNextAlias)) + "\n";
}

bool ZrFsVolumeAliasTable::load(Contents& out) const {
  // Emptied first, so a failed load does not leave an earlier table in out.
  out = Contents();
  std::string text;
  const int err = readWhole(zr::toSystemPath(m_file), text);
  // A missing file is an empty table and a success. Other errors return false, so that a caller
  // can tell a table it could not read from one with no aliases taken.
  if (err == ENOENT) {
    ZR_LOG(aliasTableLog(), ZR_LOG_INFO, L"No volume alias table at " << m_file << L" yet");
    return true;
  }
  if (err != 0) {
    ZR_LOG_LOC(aliasTableLog(), ZR_LOG_ERROR,
               L"Volume alias table " << m_file << L" cannot be read: " << zr::errnoText(err));
    return false;
  }
  out = parse(text);
  ZR_LOG(aliasTableLog(), ZR_LOG_INFO,
         L"Volume alias table " << m_file << L": " << out.aliases.size() << L" aliases taken, " << out.refused
                                << L" lines refused, next alias " << out.nextAlias);
  return true;
}

int ZrFsVolumeAliasTable::save(const std::map<int32_t, std::wstring>& aliases, int32_t nextAlias) const {
  const int err = writeDurably(zr::toSystemPath(m_file), format(aliases, nextAlias));
  if (err != 0) {
    ZR_LOG_LOC(aliasTableLog(), ZR_LOG_ERROR,
               L"Volume alias table " << m_file << L" was not written: " << zr::errnoText(err));
  }
  return err;
}
