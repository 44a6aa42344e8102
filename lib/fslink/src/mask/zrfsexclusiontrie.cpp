#include "mask/zrfsexclusiontrie.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>

#include "audit/zrauditdump.h"
#include "fsevent/zrfsevent.h"
#include "fspath/zrfslocalexclusionset.h"
#include "log/zrlog.h"
#include "log/zrsourcefile.h"
#include "mask/zrfsscanhook.h"
#include "text/zrfilenamehandler.h"

namespace {

constexpr wchar_t kMaskSeparator = ZrTrie<int32_t>::kSeparator;

ZrLogger* maskTrieLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.mask.trie");
  return s_log;
}

// The name of a state, without logging.
const wchar_t* maskStateName(int32_t state) {
  switch (state) {
    case ZrFsExclusionTrie::kUnset:
      return L"unset";
    case ZrFsExclusionTrie::kExcluded:
      return L"excluded";
    case ZrFsExclusionTrie::kIncluded:
      return L"included";
    default:
      return L"invalid";
  }
}

// A key without one trailing '/'.
std::wstring maskKeyOf(std::wstring_view key) { return std::wstring(ZrTrie<int32_t>::stripSeparator(key)); }

// An excluded folder as given (relative to its root): without one leading
// and one trailing '/'.
std::wstring maskFolderOf(std::wstring_view folder) {
  if (!folder.empty() && folder.front() == kMaskSeparator) folder.remove_prefix(1);
  return maskKeyOf(folder);
}

std::wstring maskChildKey(const std::wstring& root, const std::wstring& relative) {
  return root.empty() ? relative : root + kMaskSeparator + relative;
}

// Where a key's part below root begins.
size_t maskBelowRoot(const std::wstring& root) { return root.empty() ? 0 : root.size() + 1; }

}  // namespace

// What an operation collects under the lock and does after releasing it.
struct ZrFsExclusionTrie::Work {
  std::vector<std::pair<int, std::wstring>> lines;
  // Folders no longer excluded, whose add goes to the sync engine.
  std::vector<ZrFsFilePath> unexcluded;
  // Excluded folders moved on disk, old and new place: their roots' stored
  // lists learn the new place.
  std::vector<std::pair<ZrFsFilePath, ZrFsFilePath>> movedExclusions;
  ZrFsScanHook* hook = nullptr;
  ZrFsDiskManager* disks = nullptr;
};

// Builds a log line under the lock only when the level is on; it is written
// by finish.
#define ZR_TRIE_LOG(work, level, expr)                      \
  do {                                                      \
    const int zr_level_ = (level);                          \
    if (maskTrieLog()->isEnabled(zr_level_)) {              \
      std::wostringstream zr_text_;                         \
      zr_text_ << expr;                                     \
      (work).lines.emplace_back(zr_level_, zr_text_.str()); \
    }                                                       \
  } while (0)
#define ZR_TRIE_LOG_LOC(work, level, expr) ZR_TRIE_LOG(work, level, ZR_SOURCE_FILE << L":" << __LINE__ << L" " << expr)

ZrFsExclusionTrie::ZrFsExclusionTrie(bool caseInsensitive) : m_caseInsensitive(caseInsensitive) {}

ZrFsExclusionTrie::~ZrFsExclusionTrie() = default;

void ZrFsExclusionTrie::setScanHook(std::unique_ptr<ZrFsScanHook> hook, const ZrFsFilePath& volumePath,
                                    ZrFsDiskManager* disks) {
  ZrMutexLock lock(m_lock);
  m_hook = std::move(hook);
  m_volumePath = volumePath;
  m_disks = disks;
}

std::wstring ZrFsExclusionTrie::getStateName(int32_t state) {
  if (state < kUnset || state > kIncluded) {
    ZR_LOG_LOC(maskTrieLog(), ZR_LOG_ERROR, L"found invalid state " << state);
  }
  return maskStateName(state);
}

std::wstring ZrFsExclusionTrie::munged(std::wstring key) const {
  if (m_caseInsensitive) ZrFileNameHandler::toUpper(key);
  return key;
}

std::wstring ZrFsExclusionTrie::eventKey(const std::wstring& path) const { return munged(maskKeyOf(path)); }

std::wstring ZrFsExclusionTrie::trieTextLocked() const {
  std::wostringstream text;
  m_trie.dump(text);
  return text.str();
}

bool ZrFsExclusionTrie::rootAtOrBelowLocked(std::wstring_view key) const {
  const ZrTrie<int32_t>::Cursor at = m_trie.descend(key);
  if (at.keyLength() == key.size() && m_trie.valueAt(at) == kIncluded) return true;
  for (auto it = m_trie.iterateBelow(key); !it.atEnd(); it.next()) {
    if (it.value() == kIncluded) return true;
  }
  return false;
}

bool ZrFsExclusionTrie::fullyFoundLocked(std::wstring_view key) const {
  return m_trie.descend(key).keyLength() == key.size();
}

void ZrFsExclusionTrie::finish(Work& work) {
  for (const auto& [level, line] : work.lines) ZR_LOG(maskTrieLog(), level, line);
  if (work.hook == nullptr) return;
  for (const ZrFsFilePath& folder : work.unexcluded) {
    const ZrFsEvent add(ZrFsEvent::kAdd, std::wstring(), folder.getPath(work.disks));
    work.hook->handleFsEvent(add);
  }
  for (const auto& [from, to] : work.movedExclusions) work.hook->exclusionMoved(from, to);
}

bool ZrFsExclusionTrie::isExcludedLocked(std::wstring_view key, Work& work) {
  const ZrTrie<int32_t>::Closest closest = m_trie.closestValue(key);
  ZR_TRIE_LOG(work, ZR_LOG_DEBUG2,
              L"closest ancestor of \"" << key << L"\" is \"" << key.substr(0, closest.length) << L"\": "
                                        << maskStateName(closest.value));
  return closest.value != kIncluded;
}

bool ZrFsExclusionTrie::isExcluded(const std::wstring& key) {
  Work work;
  bool excluded;
  {
    ZrMutexLock lock(m_lock);
    excluded = isExcludedLocked(maskKeyOf(key), work);
  }
  finish(work);
  return excluded;
}

// The exclusion hook: scans under the folder stop and the consolidator
// holds back its events. Called under the trie's lock on purpose: a scan
// queued after the exclusion and before the cancel would sync the folder.
// Lock order: the trie's lock, then the scanner's or consolidator's.
void ZrFsExclusionTrie::hookLocked(const std::wstring& key) {
  if (m_hook == nullptr) return;
  const ZrFsFilePath path(m_volumePath, key);
  m_hook->cancelScan(path);
  m_hook->addTempFilter(path);
}

// Scans under the folder stop; its queued events go on. For the places a
// move or delete on disk reshapes: held back, the events there would take
// that move or delete along whenever the clock ticked since it was made.
void ZrFsExclusionTrie::cancelScansLocked(const std::wstring& key) {
  if (m_hook != nullptr) m_hook->cancelScan(ZrFsFilePath(m_volumePath, key));
}

void ZrFsExclusionTrie::excludeLocked(const std::wstring& key) {
  m_trie.insert(key, kExcluded);
  hookLocked(key);
}

void ZrFsExclusionTrie::unexcludeLocked(const std::wstring& key) {
  ZrTrie<int32_t>::Cursor cursor = m_trie.descend(key);
  if (cursor.keyLength() == key.size()) m_trie.eraseValue(cursor);
}

void ZrFsExclusionTrie::addSyncedFolder(const std::wstring& rootKey, const std::vector<std::wstring>& excluded) {
  const std::wstring root = eventKey(rootKey);
  Work work;
  {
    ZrMutexLock lock(m_lock);
    work.hook = m_hook.get();
    work.disks = m_disks;
    ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"inserting \"" << root << L"\"");
    m_trie.insert(root, kIncluded);
    ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"trie:" << trieTextLocked());
    for (const std::wstring& given : excluded) {
      // The roots manager gives the folders in the case the user chose;
      // the events they are matched with are munged.
      const std::wstring folder = munged(maskFolderOf(given));
      if (folder.empty()) continue;  // the root itself is never excluded by its own list
      const std::wstring key = maskChildKey(root, folder);
      // An entry between the root and the folder (or at it): an excluded
      // folder or a nested root given earlier decides there already.
      const ZrTrie<int32_t>::Closest closest = m_trie.closestValue(key);
      if (closest.value != kUnset && closest.length > root.size()) {
        ZR_TRIE_LOG(work, ZR_LOG_DEBUG2,
                    L"skiping excluded folder \""
                        << folder << L"\" under \"" << root << L"\" because \""
                        << key.substr(maskBelowRoot(root), closest.length - maskBelowRoot(root)) << L"\" is "
                        << maskStateName(closest.value));
        continue;
      }
      ZR_TRIE_LOG(work, ZR_LOG_INFO, L"excluding \"" << folder << L"\" under \"" << root << L"\"");
      excludeLocked(key);
    }
    ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"trie after add \"" << root << L"\":" << trieTextLocked());
  }
  finish(work);
}

bool ZrFsExclusionTrie::checkRootLocked(const std::wstring& root, const wchar_t* what, Work& work) {
  const ZrTrie<int32_t>::Cursor cursor = m_trie.descend(root);
  if (cursor.keyLength() != root.size()) {
    ZR_TRIE_LOG(work, ZR_LOG_INFO,
                what << L" \"" << root << L"\" not found in trie (matched " << cursor.keyLength() << L" chars)");
    ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"exclusion trie:" << trieTextLocked());
    return false;
  }
  const int32_t state = m_trie.valueAt(cursor);
  if (state != kIncluded) {
    ZR_TRIE_LOG(work, ZR_LOG_INFO, what << L" \"" << root << L"\" " << maskStateName(state) << L" in trie");
    ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"exclusion trie:" << trieTextLocked());
    return false;
  }
  return true;
}

void ZrFsExclusionTrie::updateExcludeList(const std::wstring& rootKey, const std::vector<std::wstring>& excluded) {
  const std::wstring root = eventKey(rootKey);
  Work work;
  {
    ZrMutexLock lock(m_lock);
    work.hook = m_hook.get();
    work.disks = m_disks;
    if (checkRootLocked(root, L"failed to update exclude list under", work)) {
      std::set<std::wstring> toExclude;
      for (const std::wstring& given : excluded) {
        std::wstring folder = munged(maskFolderOf(given));
        if (!folder.empty()) toExclude.insert(std::move(folder));
      }
      std::vector<std::wstring> toUnexclude;
      const size_t from = maskBelowRoot(root);
      // Every exclusion of the root's, also one inside another excluded
      // folder (an entry given before its ancestor): the list decides each.
      // A nested root's own are left to it.
      for (auto it = m_trie.iterateBelow(root); !it.atEnd();
           it.next(it.value() == kIncluded ? ZrTrieNext::kSkipBelow : ZrTrieNext::kAll)) {
        const std::wstring relative = it.keyText(from);
        ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"found in trie \"" << relative << L"\": " << maskStateName(it.value()));
        if (it.value() == kExcluded) {
          if (toExclude.erase(relative) == 0) toUnexclude.push_back(relative);
        } else if (it.value() == kIncluded) {
          toExclude.erase(relative);  // a nested root is never excluded by its parent root
        }
      }
      for (const std::wstring& folder : toExclude) {
        ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"excluding \"" << folder << L"\" under \"" << root << L"\"");
        excludeLocked(maskChildKey(root, folder));
      }
      for (const std::wstring& folder : toUnexclude) {
        ZR_TRIE_LOG(work, ZR_LOG_DEBUG2,
                    L"unexcluding \"" << folder << L"\" under \"" << root << L"\" and scheduling it for scan");
        unexcludeLocked(maskChildKey(root, folder));
      }
      // The engine hears of the folders that sync now, each once: not of
      // one still inside an excluded folder, nor of one inside a folder it
      // hears of.
      std::vector<std::wstring> added;
      for (const std::wstring& folder : toUnexclude) {
        const std::wstring key = maskChildKey(root, folder);
        const auto inside = [&key](const std::wstring& above) {
          return key.size() > above.size() && key.compare(0, above.size(), above) == 0 &&
                 key[above.size()] == kMaskSeparator;
        };
        if (m_trie.closestValue(key).value != kIncluded || std::any_of(added.begin(), added.end(), inside)) continue;
        if (m_hook != nullptr) work.unexcluded.emplace_back(m_volumePath, key);
        added.push_back(key);
      }
      ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"trie after update \"" << root << L"\":" << trieTextLocked());
    }
  }
  finish(work);
}

void ZrFsExclusionTrie::removeSyncedFolder(const std::wstring& rootKey) {
  const std::wstring root = eventKey(rootKey);
  Work work;
  {
    ZrMutexLock lock(m_lock);
    if (checkRootLocked(root, L"failed to remove root at", work)) {
      // A root inside another root stays covered by it; otherwise its
      // folder leaves the sync: scans under it stop.
      if (!root.empty() && m_trie.closestParentValue(root).value != kIncluded) hookLocked(root);
      // Every exclusion of the root's goes, also one inside another; a
      // nested root keeps its own.
      std::vector<std::wstring> folders;
      for (auto it = m_trie.iterateBelow(root); !it.atEnd();
           it.next(it.value() == kIncluded ? ZrTrieNext::kSkipBelow : ZrTrieNext::kAll)) {
        if (it.value() == kExcluded) folders.push_back(it.keyText());
      }
      for (const std::wstring& key : folders) {
        ZR_TRIE_LOG(
            work, ZR_LOG_DEBUG2,
            L"unexcluding \"" << key.substr(maskBelowRoot(root)) << L"\" under removed root \"" << root << L"\"");
        ZrTrie<int32_t>::Cursor cursor = m_trie.descend(key);
        m_trie.eraseValue(cursor);
      }
      ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"removing root \"" << root << L"\" after all its subfolders were unexcluded");
      ZrTrie<int32_t>::Cursor cursor = m_trie.descend(root);
      m_trie.eraseValue(cursor);
      ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"trie after remove \"" << root << L"\":" << trieTextLocked());
    }
  }
  finish(work);
}

void ZrFsExclusionTrie::excludePath(const std::wstring& pathKey) {
  const std::wstring key = maskKeyOf(pathKey);
  Work work;
  {
    ZrMutexLock lock(m_lock);
    const int32_t state = m_trie.valueAt(m_trie.descend(key));
    const bool whole = fullyFoundLocked(key);
    if (whole && (state == kExcluded || state == kIncluded)) {
      ZR_TRIE_LOG(work, ZR_LOG_INFO, L"ignoring excluded \"" << key << L"\" already " << maskStateName(state));
    } else {
      ZR_TRIE_LOG(work, ZR_LOG_INFO, L"excluding \"" << key << L"\"");
      excludeLocked(key);
    }
  }
  finish(work);
}

std::unique_ptr<ZrFsLocalExclusionSet> ZrFsExclusionTrie::getLocalExclusionSet(const std::wstring& folderKey,
                                                                               const ZrFsFilePath& folder) {
  const std::wstring key = maskKeyOf(folderKey);
  auto set = std::make_unique<ZrFsLocalExclusionSet>(folder);
  std::vector<std::wstring> entries;
  {
    ZrMutexLock lock(m_lock);
    for (auto it = m_trie.iterateBelow(key); !it.atEnd(); it.next(ZrTrieNext::kSkipBelow)) {
      if (it.value() == kExcluded) entries.push_back(it.keyText(maskBelowRoot(key)));
    }
  }
  // The set is the caller's alone: filled (and logged) after the lock.
  for (const std::wstring& entry : entries) set->exclude(entry);
  return set;
}

bool ZrFsExclusionTrie::preDeleteLocked(const std::wstring& source, Work& work) {
  if (!fullyFoundLocked(source)) return false;
  const int32_t state = m_trie.closestValue(source).value;
  const bool holdsState = m_trie.contains(source);
  switch (state) {
    case kUnset:
      // A folder above every root (one that holds roots): they all go, and
      // no scan under them goes on.
      if (!m_trie.removeSubtree(source, ZrTrieRemove::kWithKey)) return false;
      cancelScansLocked(source);
      return true;
    case kExcluded:
      // A deleted excluded folder keeps its entry: one made again there is
      // excluded too.
      return m_trie.removeSubtree(source, holdsState ? ZrTrieRemove::kBelowOnly : ZrTrieRemove::kWithKey);
    case kIncluded: {
      if (holdsState) {  // a root: it goes, and no scan under it goes on
        m_trie.removeSubtree(source, ZrTrieRemove::kWithKey);
        cancelScansLocked(source);
        return true;
      }
      // A plain folder in a root: nested roots go with what lies below
      // them, excluded folders keep their own entries.
      std::vector<std::pair<std::wstring, int32_t>> entries;
      for (auto it = m_trie.iterateBelow(source); !it.atEnd(); it.next(ZrTrieNext::kSkipBelow)) {
        entries.emplace_back(it.keyText(), it.value());
      }
      bool metExcluded = false;
      bool changed = false;
      for (const auto& [key, value] : entries) {
        metExcluded = metExcluded || value == kExcluded;
        changed = m_trie.removeSubtree(key, value == kIncluded ? ZrTrieRemove::kWithKey : ZrTrieRemove::kBelowOnly) ||
                  changed;
      }
      if (metExcluded) return changed;
      m_trie.removeSubtree(source, ZrTrieRemove::kWithKey);
      return true;
    }
    default:
      ZR_TRIE_LOG_LOC(work, ZR_LOG_ERROR, L"found invalid state " << state);
      return false;
  }
}

bool ZrFsExclusionTrie::preMoveLocked(const std::wstring& source, const std::wstring& destination,
                                      const std::wstring& destinationText, Work& work) {
  if (!fullyFoundLocked(source)) return false;
  const int32_t state = m_trie.closestValue(source).value;
  const bool holdsState = m_trie.contains(source);
  std::vector<std::wstring> remembered;
  switch (state) {
    case kUnset:
      break;
    case kExcluded:
      if (holdsState) remembered.push_back(source);  // the excluded folder itself
      break;
    case kIncluded:
      if (!holdsState) {
        for (auto it = m_trie.iterateBelow(source); !it.atEnd(); it.next(ZrTrieNext::kSkipBelow)) {
          if (it.value() == kExcluded) remembered.push_back(it.keyText());
        }
      }
      break;
    default:
      ZR_TRIE_LOG_LOC(work, ZR_LOG_ERROR, L"found invalid state " << state);
      return false;
  }
  // Roots and exclusions move with their folders; a renamed excluded
  // folder stays excluded under its new name.
  const bool result = m_trie.moveSubtree(source, destination);
  if (result && (state == kUnset || (state == kIncluded && holdsState))) {
    cancelScansLocked(source);  // roots left the old place: its scans stop
  } else if (result && state == kExcluded && holdsState) {
    cancelScansLocked(destination);  // the excluded folder's new place is not scanned
  }
  // An exclusion that followed its folder is the user's choice at the new
  // place too: the root's stored list must learn it, or the next start
  // syncs the folder. The new place in the case the disk gave, so it
  // matches its root's path.
  if (result && m_hook != nullptr) {
    for (const std::wstring& key : remembered) {
      const std::wstring below = key.substr(source.size());
      work.movedExclusions.emplace_back(ZrFsFilePath(m_volumePath, key),
                                        ZrFsFilePath(m_volumePath, destinationText + below));
    }
  }
  // The exclusions stay at their old paths too: a folder made again under
  // an excluded name is not synced.
  for (const std::wstring& key : remembered) m_trie.insert(key, kExcluded);
  return result || !remembered.empty();
}

bool ZrFsExclusionTrie::filterEvent(ZrFsEvent& event) {
  Work work;
  bool pass = true;
  bool dropSource = false;
  bool dropDestination = false;
  {
    ZrMutexLock lock(m_lock);
    if (event.hasSource() && !event.hasDestination()) {
      const std::wstring source = eventKey(event.src);
      ZR_TRIE_LOG(work, ZR_LOG_DEBUG2,
                  L"preparing to delete: " << event << L" pre-delete trie is: " << trieTextLocked());
      if (preDeleteLocked(source, work)) {
        ZR_TRIE_LOG(
            work, ZR_LOG_DEBUG2,
            L"accepting " << event << L" because of nested roots or excluded folders. trie is now" << trieTextLocked());
      } else if (isExcludedLocked(source, work)) {
        ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"discarding " << event << L" because path is excluded");
        pass = false;
      }
    } else if (event.hasSource()) {
      const std::wstring source = eventKey(event.src);
      const std::wstring destination = eventKey(event.dst);
      const bool sourceExcluded = isExcludedLocked(source, work);
      ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"preparing to move: " << event << L" pre-move trie is: " << trieTextLocked());
      work.hook = m_hook.get();
      if (preMoveLocked(source, destination, maskKeyOf(event.dst), work)) {
        ZR_TRIE_LOG(
            work, ZR_LOG_DEBUG2,
            L"accepting " << event << L" because of nested roots or excluded folders. trie is now" << trieTextLocked());
        // Where no root went along, only exclusions, the move keeps the
        // sides in synced places as any other: a synced folder moved where
        // nothing syncs is deleted, a renamed excluded folder (excluded
        // under its new name too) is nothing to the engine.
        if (!rootAtOrBelowLocked(destination)) {
          dropSource = sourceExcluded;
          dropDestination = isExcludedLocked(destination, work);
        }
      } else {
        dropSource = sourceExcluded;
        dropDestination = isExcludedLocked(destination, work);
      }
    } else if (isExcludedLocked(eventKey(event.dst), work)) {
      ZR_TRIE_LOG(work, ZR_LOG_DEBUG2, L"discarding " << event << L" because path is excluded");
      pass = false;
    }
  }
  finish(work);
  // Side removal logs: done after the lock is released.
  if (pass && (dropSource || dropDestination)) pass = !event.dropSides(dropSource, dropDestination);
  return pass;
}

void ZrFsExclusionTrie::dump(ZrAuditDump& dump) {
  std::vector<std::pair<std::wstring, int32_t>> entries;
  {
    ZrMutexLock lock(m_lock);
    for (auto it = m_trie.iterate(); !it.atEnd(); it.next()) entries.emplace_back(it.keyText(), it.value());
  }
  dump.startElement(L"exclusion_trie");
  for (const auto& [key, state] : entries) {
    dump.startElement(L"dir");
    dump.writeAttribute(L"path", key);
    dump.writeAttribute(L"state", maskStateName(state));
    dump.endElement();
  }
  dump.endElement();
}

#undef ZR_TRIE_LOG
#undef ZR_TRIE_LOG_LOC
