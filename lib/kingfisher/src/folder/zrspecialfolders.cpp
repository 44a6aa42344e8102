/*
 * Translates local paths to aliases such as "$Documents$/a.txt" and back, so that a path can be
 * expressed without naming the user's actual folders. specialFolderAliases() writes one alias for
 * each special folder that contains the path, closest folder first, one per line.
 * resolveSpecialFolderAliases() goes through such a list and takes the first alias that resolves
 * here and passes ZrLocalPathValidator::check(). Both use the same name table and ask
 * resolveSpecialFolderPath() for the current folder each time.
 */
#include "folder/zrspecialfolders.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "folder/zrlocalpathvalidator.h"
#include "log/zrlog.h"

namespace {
namespace specialfolders {

ZrLogger* specialFolderLog() {
  static ZrLogger* const logger = zrGetLogger(L"libclient.folder");
  return logger;
}

struct SpecialFolder {
  std::wstring_view name;
  int csidl;
};

// Ordered by name (ordinal).
constexpr std::array<SpecialFolder, 8> kTable = {{
    {L"$Desktop$", kCsidlDesktopDirectory},
    {L"$Documents$", kCsidlPersonal},
    {L"$Favorites$", kCsidlFavorites},
    {L"$Music$", kCsidlMyMusic},
    {L"$Pictures$", kCsidlMyPictures},
    {L"$System$", kCsidlWindows},
    {L"$UserHome$", kCsidlProfile},
    {L"$Video$", kCsidlMyVideo},
}};

constexpr wchar_t kNameMark = L'$';
constexpr wchar_t kSeparator = L'/';
constexpr wchar_t kLineBreak = L'\n';

// Whether the path is the folder or lies in it, by whole components.
bool isInFolder(const std::wstring& path, const std::wstring& folder) {
  // A path shorter than the folder compares unequal here, so the index below stays within the
  // text.
  if (path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == kSeparator;
}

}  // namespace specialfolders
}  // namespace

int specialFolderCsidl(const std::wstring& name) {
  for (const specialfolders::SpecialFolder& folder : specialfolders::kTable) {
    if (folder.name == name) return folder.csidl;
  }
  // Marks an unknown name; resolveSpecialFolder() turns any negative number into empty text.
  return -1;
}

std::wstring resolveSpecialFolder(const std::wstring& name) {
  const int csidl = specialFolderCsidl(name);
  return csidl < 0 ? std::wstring() : resolveSpecialFolderPath(csidl);
}

bool specialFolderAliases(const std::wstring& localPath, std::wstring& out) {
  // (length of the text after the name, alias), in table order.
  std::vector<std::pair<size_t, std::wstring>> aliases;
  for (const specialfolders::SpecialFolder& folder : specialfolders::kTable) {
    const std::wstring path = resolveSpecialFolderPath(folder.csidl);
    // An absent folder has an empty path, which isInFolder() would find at the start of every
    // absolute path, so it is skipped first.
    if (path.empty() || !specialfolders::isInFolder(localPath, path)) continue;
    const std::wstring rest = localPath.substr(path.size());
    aliases.emplace_back(rest.size(), std::wstring(folder.name) + rest);
  }
  // Here out keeps its former content.
  if (aliases.empty()) return false;
  // The shortest rest belongs to the deepest folder: for "/home/ann/Documents/a.txt",
  // "$Documents$" leaves 6 characters and "$UserHome$" 16. Equal lengths stay in table order.
  std::stable_sort(aliases.begin(), aliases.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.clear();
  for (const auto& [length, alias] : aliases) {
    if (!out.empty()) out += specialfolders::kLineBreak;
    out += alias;
  }
  return true;
}

bool resolveSpecialFolderAliases(const std::wstring& aliases, std::wstring& out) {
  size_t start = 0;
  while (true) {
    const size_t end = aliases.find(specialfolders::kLineBreak, start);
    // out doubles as the working copy of the current line, so after a false result it holds the
    // last line, unresolved.
    out = aliases.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // In "$Documents$/a.txt" the second mark is at index 10, and the first 11 characters are the
    // name.
    const size_t second = out.size() > 1 && out[0] == specialfolders::kNameMark ? out.find(specialfolders::kNameMark, 1)
                                                                                : std::wstring::npos;
    if (second != std::wstring::npos) {
      const std::wstring folder = resolveSpecialFolder(out.substr(0, second + 1));
      if (!folder.empty()) {
        const std::wstring path = folder + out.substr(second + 1);
        // The rest of the alias is free text: "$Documents$/../x" is refused here for its ".."
        // component, and the search goes on with the next line.
        const ZrLocalPathValidator::Verdict verdict = ZrLocalPathValidator::check(path);
        if (verdict == ZrLocalPathValidator::Verdict::kAllowed) {
          out = path;
          return true;
        }
        ZR_LOG(
            specialfolders::specialFolderLog(), ZR_LOG_WARNING,
            L"alias " << out << L" resolves to " << path << L", refused: " << ZrLocalPathValidator::describe(verdict));
      }
    }
    if (end == std::wstring::npos) return false;
    start = end + 1;
  }
}
