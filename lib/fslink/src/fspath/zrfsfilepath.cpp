/*
 * Holds a file's place as a volume alias plus a path relative to that volume's root, and converts
 * it to and from full paths, stored keys and virtual texts. Two relative texts are kept:
 * m_relative for display and canonical paths, and m_munged, upper-cased on volumes that ignore
 * case, for keys and comparisons. Constructors that take a full path split it, learn the volume's
 * case policy, then go through setPlaced and setRelative; the key constructor uses whatever policy
 * is already recorded. m_canonicalKnown says whether m_relative is taken as the case on disk; when
 * it is not, getCanonicalPath reads directories to find it.
 */
#include "fspath/zrfsfilepath.h"

#include <atomic>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

#include "config/zrconfigelement.h"
#include "config/zrconfigmanager.h"
#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsdiskprobe.h"
#include "fs/zrdirectoryreader.h"
#include "fs/zrfilestat.h"
#include "fspath/zrfscasepolicy.h"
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
    // Checked after every digit, so value stays far below the int64 limit however long the text
    // is: "2147483648" is refused at its last digit, and "007" is read as 7.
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
  // With the prefix "docs", "docs/a" passes and "docs2" fails, because the character after the
  // prefix has to be the separator.
  return text.size() == prefix.size() || text[prefix.size()] == ZrFsFilePath::kSeparator;
}

std::wstring joined(const std::wstring& head, const std::wstring& tail) {
  // A volume root has an empty relative path, so joining "a" to it gives "a" and not "/a".
  if (head.empty()) return tail;
  if (tail.empty()) return head;
  return head + ZrFsFilePath::kSeparator + tail;
}

// A full path: the root path, then the relative path after a '/' unless the
// root ends in one or the relative path is empty.
std::wstring joinFull(const std::wstring& root, const std::wstring& relative) {
  if (relative.empty()) return root;
  // A root of "/" with "a" gives "/a"; a root of "/mnt/usb" gives "/mnt/usb/a".
  if (!root.empty() && root.back() == ZrFsFilePath::kSeparator) return root + relative;
  return root + ZrFsFilePath::kSeparator + relative;
}

std::wstring upper(std::wstring text) {
  ZrFileNameHandler::toUpper(text);
  return text;
}

// The relative path's case on disk below root: each component is matched
// against the folder's entries by its upper-cased form (an exact name
// first). False when a component is not found.
bool findStoredCase(const std::wstring& root, const std::wstring& munged, std::wstring& out) {
  // For root "/mnt/usb" and munged "DOCS/A.TXT" the loop opens "/mnt/usb", matches "Docs", opens
  // "/mnt/usb/Docs", matches "a.txt" and hands back the full path, root included. It reads one
  // directory per component, which is why callers try the known case first.
  std::wstring folder = root;
  std::wstring found;
  size_t start = 0;
  while (start <= munged.size()) {
    size_t end = munged.find(ZrFsFilePath::kSeparator, start);
    // The last component ends where the text ends; start then becomes size + 1, which stops the
    // loop.
    if (end == std::wstring::npos) end = munged.size();
    const std::wstring wanted = munged.substr(start, end - start);
    ZrDirectoryReader reader(folder);
    if (reader.open() != 0) return false;
    std::wstring match;
    int error = 0;
    while (reader.next(error)) {
      const std::wstring& name = reader.getName();
      if (name == wanted) {
        match = name;
        break;
      }
      // The first caseless match is kept while the scan goes on, since an exact name may still
      // follow and takes precedence.
      if (match.empty() && upper(name) == wanted) match = name;
    }
    if (match.empty()) return false;
    found = joined(found, match);
    folder = joinFull(root, found);
    start = end + 1;
  }
  out = folder;
  return true;
}

// 0 not read yet, 1 off, 2 on.
constexpr int kModeUnknown = 0;
constexpr int kModeOff = 1;
constexpr int kModeOn = 2;
// One answer for the whole process: useVirtualPath fills it on first use, setUseVirtualPath
// overrides it.
std::atomic<int> s_virtualMode{kModeUnknown};

}  // namespace

ZrFsFilePath::ZrFsFilePath(const std::wstring& fullPath, ZrFsDiskManager* disks) { setPath(fullPath, disks); }

ZrFsFilePath::ZrFsFilePath(const ZrFsFilePath& parent, const std::wstring& name) : ZrFsFilePath(parent) {
  // With an empty parent, append logs an error and the new path stays empty.
  append(name);
}

ZrFsFilePath::ZrFsFilePath(int32_t alias, const std::wstring& relativePath) {
  if (alias < 0) return;
  // The alias has to be set before setRelative, which looks up the volume's case policy through
  // it.
  m_alias = alias;
  setRelative(relativePath);
}

ZrFsFilePath::ZrFsFilePath(const ZrPath& key) {
  const std::wstring& text = key.getPath();
  if (text.empty()) return;
  // The key "12/docs/a.txt" splits into alias 12 and "docs/a.txt". The key "12" has no separator,
  // so substr takes all of it and the relative part is empty, which means the volume root.
  const size_t split = text.find(kSeparator);
  int32_t alias = kNoAlias;
  if (!parseAlias(text.substr(0, split), alias)) {
    m_valid = false;
    return;
  }
  const std::wstring_view relative =
      split == std::wstring::npos ? std::wstring_view() : std::wstring_view(text).substr(split + 1);
  // Text that is empty, starts with a separator or is not normal goes the slower way, where
  // setRelative normalises it and refuses a climb above the root.
  if (relative.empty() || relative.front() == kSeparator || !ZrPath::isNormal(relative, kSeparator)) {
    setPlaced(alias, std::wstring(relative), true);
    return;
  }
  // Normal text after the alias is the relative path setRelative would
  // make of it: taken as it is, without building it again (a key is read
  // with every stored record).
  m_alias = alias;
  // split is a real position here: npos leaves relative empty and was handled above, so split + 1
  // cannot wrap round.
  m_munged.assign(text, split + 1);
  // On a volume that ignores case the key holds the munged text only: the
  // name's own case is not known.
  const bool insensitive = ZrFsCasePolicy::isCaseInsensitive(m_alias);
  if (insensitive) ZrFileNameHandler::toUpper(m_munged);
  m_relative = m_munged;
  m_canonicalKnown = !insensitive;
}

// With mungedOnly, a volume that ignores case gets the upper-cased text in m_relative too, and the
// canonical path is later looked up on disk. On a volume that keeps case the flag has no effect.
void ZrFsFilePath::setPlaced(int32_t alias, const std::wstring& relative, bool mungedOnly) {
  m_alias = alias;
  setRelative(relative);
  if (mungedOnly && ZrFsCasePolicy::isCaseInsensitive(m_alias)) {
    m_relative = m_munged;
    // A volume root has no name whose case could be unknown, so an empty path counts as canonical.
    m_canonicalKnown = m_munged.empty();
  }
}

// Has to run before a path is placed: setRelative upper-cases m_munged only for a volume already
// recorded as ignoring case, so a path placed too early would keep mixed case and compare unequal
// to later ones. A negative alias is ignored by learn.
void ZrFsFilePath::learnCasePolicy(ZrFsDiskManager& disks, int32_t alias) {
  if (!ZrFsCasePolicy::isKnown(alias)) ZrFsCasePolicy::learn(disks, alias, *ZrFsDiskProbe::system());
}

void ZrFsFilePath::setRelative(const std::wstring& relative) {
  std::wstring text = ZrPath(relative, kSeparator).getPath();
  const size_t start = text.find_first_not_of(kSeparator);
  text = start == std::wstring::npos ? std::wstring() : text.substr(start);
  // Normalising keeps only the ".." that climb above the volume root; such a
  // path lies on no volume (its key would lose the alias).
  if (isComponentPrefix(L"..", text)) {
    *this = ZrFsFilePath();
    // Reached for ".." and "../x" but not for "..x", which is an ordinary name. The reset drops
    // the alias as well, leaving a default path with the valid flag turned off.
    m_valid = false;
    return;
  }
  m_relative = std::move(text);
  m_munged = m_relative;
  if (ZrFsCasePolicy::isCaseInsensitive(m_alias)) ZrFileNameHandler::toUpper(m_munged);
  m_canonicalKnown = true;
}

ZrPath ZrFsFilePath::getMungedKey() const {
  if (isEmpty()) return ZrPath();
  // Alias 12 and munged "DOCS/A.TXT" give "12/DOCS/A.TXT", and the volume root gives just "12";
  // the key constructor reads both forms back.
  return ZrPath(joined(std::to_wstring(m_alias), m_munged), kSeparator);
}

std::wstring ZrFsFilePath::getDisplayText() const {
  if (isEmpty()) return std::wstring();
  return joined(std::to_wstring(m_alias), m_relative);
}

ZrFsFilePath ZrFsFilePath::getParent() const {
  // The parent of "a/b" is "a", and that of "a" is the volume root with an empty relative path.
  // The root itself has no parent and yields an empty path.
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
  if (isEmpty()) {
    ZR_LOG_LOC(filePathLog(), ZR_LOG_ERROR, L"Try to append '" << relative << L"' to an empty file path");
    return *this;
  }
  // setRelative marks the case as known, so the earlier state is saved first: once part of a path
  // has unknown case, the longer path has it too.
  const bool canonical = m_canonicalKnown;
  setRelative(joined(m_relative, relative));
  if (!canonical) {
    m_relative = m_munged;
    m_canonicalKnown = false;
  }
  return *this;
}

bool ZrFsFilePath::isPathPrefixOf(const ZrFsFilePath& other) const {
  if (isEmpty() || m_alias != other.m_alias) return false;
  // A path is a prefix of itself, and a volume root, whose munged text is empty, is a prefix of
  // every path on its volume.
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
  // Changed before setRelative so that the text is munged by the new volume's case policy.
  m_alias = newPrefix.m_alias;
  setRelative(joined(newPrefix.m_relative, rest));
  return true;
}

bool ZrFsFilePath::isWithin(const ZrFsFilePath& other) const { return other.isPathPrefixOf(*this); }

bool ZrFsFilePath::startsWith(const ZrFsFilePath& other) const {
  // Compares characters, not components: "docs2" starts with "docs" here, while isWithin asks for
  // the separator.
  return !isEmpty() && m_alias == other.m_alias && m_munged.compare(0, other.m_munged.size(), other.m_munged) == 0;
}

bool ZrFsFilePath::hasSameParent(const ZrFsFilePath& other) const {
  // Looks at the relative texts alone; the aliases take no part, so a caller that mixes volumes
  // has to compare those itself.
  const size_t mine = m_munged.rfind(kSeparator);
  const size_t theirs = other.m_munged.rfind(kSeparator);
  if (mine == std::wstring::npos) return theirs == std::wstring::npos;
  if (theirs == std::wstring::npos || mine == 0 || theirs == 0) return false;
  return m_munged.compare(0, mine, other.m_munged, 0, theirs) == 0;
}

std::wstring ZrFsFilePath::getRelativePath(const ZrFsFilePath& descendant) const {
  // Only alias and length are checked, so the caller must already know that descendant lies below
  // this path. The result is munged text, not the case on disk.
  if (m_alias != descendant.m_alias || descendant.m_munged.size() <= m_munged.size()) return std::wstring();
  std::wstring rest = descendant.m_munged.substr(m_munged.size());
  if (rest.front() == kSeparator) rest.erase(0, 1);
  return rest;
}

bool ZrFsFilePath::replacePrefix(const ZrFsFilePath& oldPrefix, const ZrFsFilePath& newPrefix) {
  m_alias = newPrefix.m_alias;
  const bool underOld = m_munged.compare(0, oldPrefix.m_munged.size(), oldPrefix.m_munged) == 0;
  // Munging keeps every character's place, so the old prefix's munged
  // length is also where the rest of the relative path begins.
  auto rest = [&](const std::wstring& text) {
    std::wstring tail = text.substr(oldPrefix.m_munged.size());
    if (!tail.empty() && tail.front() == kSeparator) tail.erase(0, 1);
    return tail;
  };
  if (!underOld) {
    if (m_canonicalKnown && newPrefix.m_canonicalKnown) {
      ZR_LOG_LOC(filePathLog(), ZR_LOG_ERROR,
                 L"For file path " << *this << L", canonical path does not contain prefix " << oldPrefix);
    }
    ZR_LOG_LOC(filePathLog(), ZR_LOG_ERROR,
               L"For file path " << *this << L", munged path does not contain prefix " << oldPrefix);
    return false;
  }
  // With both sides known, the display text is moved and the rest of the path keeps its own case.
  if (m_canonicalKnown && newPrefix.m_canonicalKnown) {
    setRelative(joined(newPrefix.m_relative, rest(m_relative)));
  } else {
    // The case on disk of one side is unknown: only the munged text moves.
    setPlaced(m_alias, joined(newPrefix.m_munged, rest(m_munged)), true);
  }
  return true;
}

ZrFsFilePath ZrFsFilePath::getVolumeRoot() const {
  ZrFsFilePath root;
  root.m_alias = m_alias;
  return root;
}

ZrFsDiskManager& ZrFsFilePath::diskManager(ZrFsDiskManager* disks) {
  return disks != nullptr ? *disks : *ZrFsDiskManager::instance();
}

void ZrFsFilePath::setPath(const std::wstring& fullPath, ZrFsDiskManager* disks) {
  const bool valid = m_valid;
  *this = ZrFsFilePath();
  m_valid = valid;
  if (fullPath.empty()) return;
  ZrFsDiskManager& manager = diskManager(disks);
  int32_t alias = kNoAlias;
  std::wstring relative;
  if (!manager.splitPath(fullPath, alias, relative)) {
    m_valid = false;
    return;
  }
  learnCasePolicy(manager, alias);
  // The caller's text is taken as the case on disk; no directory is read to confirm it.
  setPlaced(alias, relative, false);
}

bool ZrFsFilePath::getCanonicalPath(std::wstring& out, ZrFsDiskManager* disks) const {
  // An invalid path fails and leaves out untouched, while an empty one succeeds with an empty out,
  // so callers that need a real path test both.
  if (!m_valid) return false;
  out.clear();
  if (isEmpty()) return true;
  std::wstring root;
  if (!diskManager(disks).getRootPath(m_alias, root)) return false;
  // The volume root passes whatever the flag says, since findStoredCase would search for an empty
  // name and fail.
  if (m_canonicalKnown || m_munged.empty()) {
    out = joinFull(root, m_relative);
    return true;
  }
  std::wstring found;
  if (!findStoredCase(root, m_munged, found) || found.empty()) return false;
  out = std::move(found);
  return true;
}

bool ZrFsFilePath::getMungedPath(std::wstring& out, ZrFsDiskManager* disks) const {
  if (!m_valid) return false;
  out.clear();
  if (isEmpty()) return true;
  std::wstring root;
  if (!diskManager(disks).getRootPath(m_alias, root)) return false;
  // No directory is read: on a volume that ignores case the upper-cased path reaches the same
  // item.
  out = joinFull(root, m_munged);
  return true;
}

bool ZrFsFilePath::resolveCanonicalPath(std::wstring& out, ZrFsDiskManager* disks) {
  const bool resolved = getCanonicalPath(out, disks);
  // Keeps the case found on disk, so later calls need not search the directories again. setPath
  // starts from a default object, hence m_namedDirectory is carried across.
  if (resolved && !m_canonicalKnown && !m_munged.empty()) {
    const bool named = m_namedDirectory;
    setPath(out, disks);
    m_namedDirectory = named;
  }
  return resolved;
}

std::wstring ZrFsFilePath::getVirtualPath(ZrFsDiskManager* disks) const {
  ZrFsDiskManager& manager = diskManager(disks);
  // With the mode off the munged full path is returned. The virtual form further down needs the
  // volume's id but not its root path.
  if (!useVirtualPath(&manager)) {
    std::wstring munged;
    return getMungedPath(munged, &manager) ? munged : std::wstring();
  }
  if (isEmpty()) return std::wstring();
  std::wstring volumeId;
  if (!manager.getVolumeId(m_alias, volumeId)) {
    ZR_LOG_LOC(filePathLog(), ZR_LOG_ERROR, L"Unable to get volume id. m_volumeAlias = " << m_alias);
    return std::wstring();
  }
  return volumeId + kVirtualSeparator + m_munged;
}

std::wstring ZrFsFilePath::getPath(ZrFsDiskManager* disks) const {
  ZrFsDiskManager& manager = diskManager(disks);
  std::wstring out;
  // Falls back from the canonical path to the munged one and then to the virtual one. The first
  // two need the volume's root path, so the virtual form is what remains when that is not
  // available.
  if (m_canonicalKnown && getCanonicalPath(out, &manager)) return out;
  if (getMungedPath(out, &manager)) return out;
  return getVirtualPath(&manager);
}

bool ZrFsFilePath::isVolumeMounted(ZrFsDiskManager* disks) const {
  if (isEmpty()) return false;
  std::wstring root;
  if (!diskManager(disks).getRootPath(m_alias, root)) return false;
  ZrFileStat status;
  // Mounted means that the root path is known and can be stat'ed right now, so each call touches
  // the disk and two calls may differ.
  if (ZrFileStat::stat(status, root) != 0) {
    ZR_LOG(filePathLog(), ZR_LOG_DEBUG2, L"isVolumeMounted, volume root failed fstat test for drive at path: " << root);
    return false;
  }
  return true;
}

bool ZrFsFilePath::useVirtualPath(ZrFsDiskManager* disks) {
  const int mode = s_virtualMode.load(std::memory_order_acquire);
  if (mode != kModeUnknown) return mode == kModeOn;
  bool on = diskManager(disks).isRemovableDriveTest();
  if (!on) {
    if (ZrConfigElement* root = ZrConfigManager::instance()->getRootElement()) {
      // The element's presence alone turns the mode on; its content is not looked at.
      on = root->getChild(kUseVirtualPathElement, false) != nullptr;
    }
  }
  // Every reader computes the same answer; the first one stored stands.
  int expected = kModeUnknown;
  // If setUseVirtualPath stored a value in the meantime, the exchange fails and the load below
  // returns that value.
  s_virtualMode.compare_exchange_strong(expected, on ? kModeOn : kModeOff, std::memory_order_acq_rel);
  return s_virtualMode.load(std::memory_order_acquire) == kModeOn;
}

void ZrFsFilePath::setUseVirtualPath(bool on) {
  s_virtualMode.store(on ? kModeOn : kModeOff, std::memory_order_release);
}

ZrFsVolumeFilePath::ZrFsVolumeFilePath(const std::wstring& volumeId, ZrFsDiskManager* disks) {
  ZrFsDiskManager& manager = diskManager(disks);
  const int32_t alias = manager.getAlias(volumeId);
  learnCasePolicy(manager, alias);
  setPlaced(alias, std::wstring(), false);
}

ZrFsMungedFilePath::ZrFsMungedFilePath(const std::wstring& fullPath, ZrFsDiskManager* disks) {
  if (fullPath.empty()) return;
  ZrFsDiskManager& manager = diskManager(disks);
  int32_t alias = kNoAlias;
  std::wstring relative;
  if (!manager.splitPath(fullPath, alias, relative)) {
    setValid(false);
    return;
  }
  learnCasePolicy(manager, alias);
  setPlaced(alias, relative, true);
}

ZrFsVirtualFilePath::ZrFsVirtualFilePath(const std::wstring& text, ZrFsDiskManager* disks) {
  if (text.empty()) return;
  ZrFsDiskManager& manager = diskManager(disks);
  // The mode decides how text is read: as a full path when off, as volume id plus relative path
  // when on. getVirtualPath writes by the same rule, so a text has to be read back under the mode
  // it was written in.
  if (!useVirtualPath(&manager)) {
    int32_t alias = kNoAlias;
    std::wstring relative;
    if (!manager.splitPath(text, alias, relative)) {
      setValid(false);
      return;
    }
    learnCasePolicy(manager, alias);
    setPlaced(alias, relative, true);
    return;
  }
  const size_t split = text.find(kVirtualSeparator);
  if (split == std::wstring::npos) {
    ZR_LOG_LOC(filePathLog(), ZR_LOG_ERROR, L"Error create a new instance with virtual path " << text);
    return;
  }
  const int32_t alias = manager.getAlias(text.substr(0, split));
  learnCasePolicy(manager, alias);
  // std::size also counts the separator's terminating null, so one is taken off to skip exactly
  // its characters.
  setPlaced(alias, text.substr(split + std::size(kVirtualSeparator) - 1), true);
}

ZrFsVirtualCanonicalFilePath::ZrFsVirtualCanonicalFilePath(const std::wstring& text, ZrFsDiskManager* disks) {
  if (text.empty()) return;
  // Expects the volume id form whatever the mode is, and takes the relative text as the case on
  // disk.
  const size_t split = text.find(kVirtualSeparator);
  if (split == std::wstring::npos) {
    ZR_LOG_LOC(filePathLog(), ZR_LOG_ERROR, L"Error create a new instance with virtual canonical path " << text);
    return;
  }
  ZrFsDiskManager& manager = diskManager(disks);
  const int32_t alias = manager.getAlias(text.substr(0, split));
  learnCasePolicy(manager, alias);
  setPlaced(alias, text.substr(split + std::size(kVirtualSeparator) - 1), false);
}

bool ZrFsFilePath::operator==(const ZrFsFilePath& other) const {
  // m_relative plays no part, so two spellings of one name are equal on a volume that ignores
  // case.
  return m_alias == other.m_alias && m_munged == other.m_munged;
}

bool ZrFsFilePath::operator<(const ZrFsFilePath& other) const {
  if (m_alias != other.m_alias) return m_alias < other.m_alias;
  // Uses the same munged text as operator==, so that spellings which compare equal also sort as
  // one.
  return zr::compareUtf16(m_munged, other.m_munged) < 0;
}

std::wostream& operator<<(std::wostream& os, const ZrFsFilePath& path) { return os << path.getDisplayText(); }
