#include "filename/zrfilenamerules.h"

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zr {
namespace {

constexpr wchar_t kSeparator = L'/';

// Compared ignoring case, with the lower-case file name as the key.
const std::unordered_set<std::wstring>& ignoredNames() {
  static const std::unordered_set<std::wstring> s_names = {
      L"desktop.ini",    L"thumbs.db",    L"ehthumbs.db",      L"ehthumbs_vista.db",
      L"pagefile.sys",   L"usrclass.dat", L"usrclass.dat.log", L"usrclass.dat.log1",
      L"ntuser.dat.log", L"ntuser.dat",   L".ds_store"};
  return s_names;
}
// Built before main, so no caller ever races its construction.
[[maybe_unused]] const auto& s_ignoredNamesAtStart = ignoredNames();

constexpr std::array<std::wstring_view, 22> kReservedNames = {
    L"con",  L"prn",  L"aux",  L"nul",  L"com1", L"com2", L"com3", L"com4", L"com5", L"com6", L"com7",
    L"com8", L"com9", L"lpt1", L"lpt2", L"lpt3", L"lpt4", L"lpt5", L"lpt6", L"lpt7", L"lpt8", L"lpt9"};

constexpr std::array<std::wstring_view, 3> kMaskedExtensions = {L".pst", L".lnk", L".ost"};
constexpr std::wstring_view kOutlookExtension = L"olk14";

constexpr std::wstring_view kForbiddenChars = L"/\\?*:|\"<>\t\r\n";
constexpr std::wstring_view kLeadingTrim = L" \n\t\r";
constexpr std::wstring_view kTrailingTrim = L" .\n\t\r";
constexpr std::wstring_view kControlChars = L"\n\t\r";
// A name the local disk cannot hold: it is cut at a NUL.
constexpr wchar_t kNul = L'\0';

// "." and "..", and any name made of dots only, name no file of its own: a
// folder itself, its parent, or nothing a disk can hold.
bool isDotsOnly(std::wstring_view name) {
  return !name.empty() && name.find_first_not_of(L'.') == std::wstring_view::npos;
}

wchar_t lowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

std::wstring lowerAscii(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = lowerAscii(c);
  return out;
}

// Whether a and b are equal ignoring ASCII case; b is lower case.
bool equalsLower(std::wstring_view a, std::wstring_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerB[i]) return false;
  }
  return true;
}

// Begins-with and ends-with of the temporary-file patterns: ignoring case,
// and only when the name is longer than the pattern.
bool beginsWith(std::wstring_view name, std::wstring_view lowerPattern) {
  return name.size() > lowerPattern.size() && equalsLower(name.substr(0, lowerPattern.size()), lowerPattern);
}
bool endsWith(std::wstring_view name, std::wstring_view lowerPattern) {
  return name.size() > lowerPattern.size() && equalsLower(name.substr(name.size() - lowerPattern.size()), lowerPattern);
}

// Excel's autosave copies: "Book1.xls~RF2a.tmp".
constexpr std::wstring_view kExcelMarker = L".xls~";
constexpr size_t kExcelMinAroundTilde = 4;

bool isTemporaryName(std::wstring_view name) {
  if (beginsWith(name, L"~$") || endsWith(name, L".asd")) return true;
  if (beginsWith(name, L"~w") && endsWith(name, L".tmp")) return true;
  if (beginsWith(name, L"ppt") && endsWith(name, L".tmp")) return true;
  if (endsWith(name, L".tmp")) {
    const size_t tilde = name.rfind(L'~');
    if (tilde != std::wstring_view::npos && tilde >= kExcelMinAroundTilde &&
        name.size() - tilde - 1 >= kExcelMinAroundTilde && tilde + 1 >= kExcelMarker.size() &&
        equalsLower(name.substr(tilde + 1 - kExcelMarker.size(), kExcelMarker.size()), kExcelMarker)) {
      return true;
    }
  }
  return false;
}

size_t unitsOf(wchar_t c) { return static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1; }

size_t unitLength(std::wstring_view text) {
  size_t units = 0;
  for (wchar_t c : text) units += unitsOf(c);
  return units;
}

// The longest beginning of text that fits in units, never cutting a character.
std::wstring_view prefixWithin(std::wstring_view text, size_t units) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size() && used + unitsOf(text[i]) <= units) used += unitsOf(text[i++]);
  return text.substr(0, i);
}

void splitExtension(const std::wstring& name, std::wstring& base, std::wstring& extension) {
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos) {
    base = name;
    extension.clear();
  } else {
    base = name.substr(0, dot);
    extension = name.substr(dot);
  }
}

}  // namespace

void repairFilename(const std::wstring& name, const std::wstring& parent, uint32_t checks, uint32_t& result,
                    std::wstring& out) {
  result = 0;
  out.clear();
  if (name.empty()) {
    result = kRepairTrim;
    return;
  }
  std::wstring work = name;
  if (checks & kRepairTrim) {
    const size_t first = work.find_first_not_of(kLeadingTrim);
    if (first == std::wstring::npos) {
      result |= kRepairTrim;
      return;
    }
    const size_t last = work.find_last_not_of(kTrailingTrim);
    if (last == std::wstring::npos || last < first) {
      result |= kRepairTrim;
      return;
    }
    if (first > 0 || last + 1 < work.size()) {
      work = work.substr(first, last + 1 - first);
      result |= kRepairTrim;
    }
    for (auto& c : work) {
      if (kControlChars.find(c) != std::wstring_view::npos) {
        c = L' ';
        result |= kRepairTrim;
      }
    }
  }
  if ((checks & kRepairForbiddenChars) && (work.find_first_of(kForbiddenChars) != std::wstring::npos ||
                                           work.find(kNul) != std::wstring::npos || isDotsOnly(work))) {
    result |= kRepairForbiddenChars;
    return;
  }
  std::wstring base;
  std::wstring extension;
  splitExtension(work, base, extension);
  if (checks & kRepairPathLimit) {
    const size_t parentUnits = unitLength(parent);
    if (parentUnits >= kRepairPathLimitUnits) {
      result |= kRepairPathLimit;
      return;
    }
    const size_t limit = kRepairPathLimitUnits - parentUnits;
    if (unitLength(work) > limit) {
      const size_t extensionUnits = unitLength(extension);
      if (extensionUnits < limit) {
        work = std::wstring(prefixWithin(work, limit - extensionUnits)) + extension;
      } else {
        work = std::wstring(prefixWithin(work, limit));
      }
      result |= kRepairPathLimit;
      // A cut that leaves dots only (".hidden" kept to ".") would name the
      // parent folder: no room for the name.
      if (isDotsOnly(work)) return;
      splitExtension(work, base, extension);
    }
  }
  if (checks & kRepairReservedNames) {
    for (const auto reserved : kReservedNames) {
      if (equalsLower(base, reserved)) {
        result |= kRepairReservedNames;
        return;
      }
    }
  }
  if (checks & (kRepairMaskedName | kRepairMaskedExtension)) {
    const int reason = isFileNameMaskedOut(work);
    if (reason == kMaskedOutName) {
      result |= kRepairMaskedName;
      return;
    }
    if (reason == kMaskedOutExtension) {
      result |= kRepairMaskedExtension;
      return;
    }
  }
  out = std::move(work);
}

const std::wstring& invalidFileNameCharsText() {
  static const std::wstring s_text = L"/ \\ ? * : | \" < >";
  return s_text;
}

int isFileNameMaskedOut(std::wstring_view path) {
  const size_t slash = path.rfind(kSeparator);
  const std::wstring_view name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return kMaskedOutNoFileName;
  constexpr size_t kExtensionLength = 4;
  if (name.size() > kExtensionLength) {
    const auto tail = name.substr(name.size() - kExtensionLength);
    for (const auto extension : kMaskedExtensions) {
      if (equalsLower(tail, extension)) return kMaskedOutExtension;
    }
  }
  constexpr size_t kOutlookMinName = 6;
  if (name.size() > kOutlookMinName) {
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring_view::npos && name.size() - dot - 1 >= kOutlookExtension.size() &&
        equalsLower(name.substr(dot + 1, kOutlookExtension.size()), kOutlookExtension)) {
      return kMaskedOutExtension;
    }
  }
  if (ignoredNames().count(lowerAscii(name)) != 0) return kMaskedOutName;
  if (isTemporaryName(name)) return kMaskedOutName;
  return kNotMaskedOut;
}

}  // namespace zr
