/*
 * Decides whether a local path may be used, first by its text and then by where its symbolic links
 * lead. ZrLocalPathValidator::check() drops one trailing '/', rejects what is not absolute or
 * normal, compares the rest with the home folder and the configured places, and repeats that
 * comparison on the result of realPath(). The configured places are one process-wide list behind a
 * mutex; allowedPlaces() copies it, so the lock is not held while realPath() reads the file
 * system. The folder comparison is plain text, so ".." components have to be refused before it.
 */
#include "folder/zrlocalpathvalidator.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "folder/zrspecialfolders.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

namespace {
namespace localpathvalidator {

constexpr wchar_t kSeparator = L'/';
constexpr std::array<std::wstring_view, 14> kSystemTrees = {L"/bin",   L"/boot",  L"/dev",    L"/etc",  L"/lib",
                                                            L"/lib32", L"/lib64", L"/libx32", L"/proc", L"/run",
                                                            L"/sbin",  L"/sys",   L"/usr",    L"/var"};

struct ConfiguredPlaces {
  ZrMutex mutex;
  std::vector<std::wstring> places ZR_GUARDED_BY(mutex);
};

ConfiguredPlaces& configured() {
  static ConfiguredPlaces* const s_places = new ConfiguredPlaces();  // never destroyed: used until exit
  return *s_places;
}

// Without one trailing '/' ("/" stays).
std::wstring withoutTrailingSeparator(const std::wstring& path) {
  // Only one '/' goes: "/a//" becomes "/a/", which hasDotOrEmptyComponent() then reports for its
  // empty last component.
  if (path.size() > 1 && path.back() == kSeparator) return path.substr(0, path.size() - 1);
  return path;
}

bool hasDotOrEmptyComponent(const std::wstring& path) {
  if (path == L"/") return false;
  // Skips the leading '/', which the callers have checked before they get here.
  size_t start = 1;
  // With "<=" the loop also sees the empty component after a final '/': for "/a/" the second round
  // starts at 3, the size, and finds nothing there.
  while (start <= path.size()) {
    size_t end = path.find(kSeparator, start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring_view component(path.data() + start, end - start);
    if (component.empty() || component == L"." || component == L"..") return true;
    start = end + 1;
  }
  return false;
}

// Whether the path is the folder or lies in it, by whole components.
bool isInFolder(std::wstring_view path, std::wstring_view folder) {
  // "/" already ends in a separator, so the test below would look for '/' at index 1 and miss
  // "/etc".
  if (folder == L"/") return !path.empty() && path.front() == kSeparator;
  if (path.substr(0, folder.size()) != folder) return false;
  // For the folder "/usr", "/usr/lib" has '/' at index 4 and is inside, while "/usr2" has '2'
  // there and is not.
  return path.size() == folder.size() || path[folder.size()] == kSeparator;
}

bool isInSystemTree(const std::wstring& path) {
  if (path == L"/") return true;
  return std::any_of(kSystemTrees.begin(), kSystemTrees.end(),
                     [&path](std::wstring_view tree) { return isInFolder(path, tree); });
}

// An absolute path without empty, "." or ".." components (a trailing '/'
// dropped first).
bool isNormalAbsolute(const std::wstring& path) {
  return !path.empty() && path.front() == kSeparator && !hasDotOrEmptyComponent(path);
}

// The places a path may lie in: the home folder (which may itself lie in a
// system tree, but not be "/" or one), then the configured ones.
std::vector<std::wstring> allowedPlaces() {
  std::vector<std::wstring> places;
  const std::wstring home = withoutTrailingSeparator(resolveSpecialFolderPath(kCsidlProfile));
  const bool homeIsTree = std::find(kSystemTrees.begin(), kSystemTrees.end(), home) != kSystemTrees.end();
  // An unusable home is left out without an error; the configured places then decide alone.
  if (isNormalAbsolute(home) && home != L"/" && !homeIsTree) places.push_back(home);
  ConfiguredPlaces& state = configured();
  ZrMutexLock lock(state.mutex);
  places.insert(places.end(), state.places.begin(), state.places.end());
  return places;
}

bool isInAny(const std::wstring& path, const std::vector<std::wstring>& places) {
  return std::any_of(places.begin(), places.end(),
                     [&path](const std::wstring& place) { return isInFolder(path, place); });
}

}  // namespace localpathvalidator
}  // namespace

ZrLocalPathValidator::Verdict ZrLocalPathValidator::check(const std::wstring& given) {
  namespace lpv = localpathvalidator;
  if (given.empty()) return Verdict::kEmpty;
  if (given.front() != lpv::kSeparator) return Verdict::kNotAbsolute;
  const std::wstring path = lpv::withoutTrailingSeparator(given);
  if (lpv::hasDotOrEmptyComponent(path)) return Verdict::kNotNormal;
  const std::vector<std::wstring> places = lpv::allowedPlaces();
  if (!lpv::isInAny(path, places)) {
    // Both verdicts refuse; the system tree only selects the reason. A home below a tree, such as
    // "/var/lib/ann", has already passed the test above.
    return lpv::isInSystemTree(path) ? Verdict::kSystemFolder : Verdict::kOutsidePlaces;
  }
  // Parts that do not exist yet are kept as written, so a file still to be created can be checked
  // too.
  const std::wstring real = realPath(path);
  if (real == path) return Verdict::kAllowed;
  for (const std::wstring& place : places) {
    // The place may itself be a link. If "/home/ann" leads to "/data/ann", "/home/ann/x" resolves
    // to "/data/ann/x", which only the comparison with the resolved place accepts.
    if (lpv::isInFolder(real, place) || lpv::isInFolder(real, realPath(place))) return Verdict::kAllowed;
  }
  return Verdict::kLinkEscapes;
}

// Returns string literals, so the caller has nothing to free.
const wchar_t* ZrLocalPathValidator::describe(Verdict verdict) {
  switch (verdict) {
    case Verdict::kAllowed:
      return L"allowed";
    case Verdict::kEmpty:
      return L"empty path";
    case Verdict::kNotAbsolute:
      return L"not an absolute path";
    case Verdict::kNotNormal:
      return L"empty, \".\" or \"..\" component";
    case Verdict::kSystemFolder:
      return L"system folder";
    case Verdict::kOutsidePlaces:
      return L"outside the home folder and the configured places";
    case Verdict::kLinkEscapes:
      return L"a symbolic link leads outside the allowed places";
  }
  return L"unknown";
}

bool ZrLocalPathValidator::addConfiguredPlace(const std::wstring& folder) {
  namespace lpv = localpathvalidator;
  const std::wstring place = lpv::withoutTrailingSeparator(folder);
  // Stricter than the rule for the home folder: a configured place may not lie anywhere in a
  // system tree, nor be "/".
  if (!lpv::isNormalAbsolute(place) || lpv::isInSystemTree(place)) return false;
  lpv::ConfiguredPlaces& state = lpv::configured();
  ZrMutexLock lock(state.mutex);
  if (std::find(state.places.begin(), state.places.end(), place) == state.places.end()) {
    state.places.push_back(place);
  }
  // Also true for a place that was already in the list, which is kept once.
  return true;
}

void ZrLocalPathValidator::removeConfiguredPlace(const std::wstring& folder) {
  namespace lpv = localpathvalidator;
  // Trimmed as in addConfiguredPlace(), so "/data/" removes the entry "/data". An unknown folder
  // changes nothing.
  const std::wstring place = lpv::withoutTrailingSeparator(folder);
  lpv::ConfiguredPlaces& state = lpv::configured();
  ZrMutexLock lock(state.mutex);
  state.places.erase(std::remove(state.places.begin(), state.places.end(), place), state.places.end());
}

void ZrLocalPathValidator::clearConfiguredPlaces() {
  localpathvalidator::ConfiguredPlaces& state = localpathvalidator::configured();
  ZrMutexLock lock(state.mutex);
  state.places.clear();
}

std::vector<std::wstring> ZrLocalPathValidator::configuredPlaces() {
  localpathvalidator::ConfiguredPlaces& state = localpathvalidator::configured();
  ZrMutexLock lock(state.mutex);
  // The copy is made before the lock is released, so the caller can use it without the mutex.
  return state.places;
}
