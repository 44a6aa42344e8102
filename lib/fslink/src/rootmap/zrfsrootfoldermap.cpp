/*
 * Maps root ids to their folder paths and answers which roots lie at, above or below a path. The
 * map m_map owns the entries; the trie m_trie indexes them by path key and holds pointers into the
 * map, so both change together under m_lock. Methods that log gather their lines in a Work while
 * locked and write them through finish afterwards. Moves and removals likewise collect what they
 * changed and call the caller's functor only once the lock is released.
 */
#include "rootmap/zrfsrootfoldermap.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "audit/zrdirauditdump.h"
#include "fspath/zrfslocalexclusionset.h"
#include "log/zrlog.h"
#include "text/zrunicode.h"

namespace {

constexpr wchar_t kRootMapSeparator = ZrFsFilePath::kSeparator;

ZrLogger* rootMapLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.root.map");
  return s_log;
}

}  // namespace

// What an operation collects under the lock and writes after releasing it.
struct ZrFsRootFolderMap::Work {
  std::vector<std::pair<int, std::wstring>> lines;
};

// Builds a log line under the lock only when the level is on; finish writes
// it once the lock is released.
#define ZR_ROOTMAP_LOG(work, level, expr)                   \
  do {                                                      \
    const int zr_level_ = (level);                          \
    if (rootMapLog()->isEnabled(zr_level_)) {               \
      std::wostringstream zr_text_;                         \
      zr_text_ << expr;                                     \
      (work).lines.emplace_back(zr_level_, zr_text_.str()); \
    }                                                       \
  } while (0)

// Called under the lock with each root at or below a key.
class ZrFsRootFolderMap::DescendantsFunctor {
 public:
  virtual ~DescendantsFunctor() = default;
  virtual void operator()(Entry& entry) = 0;
};

// Gives each root below the moved folder its new path and notes the move
// for the caller's functor.
class ZrFsRootFolderMap::MoveDescendantsFunctor : public DescendantsFunctor {
 public:
  // Holds copies, since the caller's functor gets them after the lock is released, when the map
  // entry may have changed or gone.
  struct Moved {
    ZrDsId dsId;
    ZrFsFilePath oldPath;
    ZrFsFilePath newPath;
  };

  MoveDescendantsFunctor(const ZrFsFilePath& oldPath, const ZrFsFilePath& newPath, Work& work)
      : m_oldPath(oldPath), m_newPath(newPath), m_work(work) {}

  void operator()(Entry& entry) override {
    ZrFsFilePath moved = entry.second;
    // The entry lies at or below the old path's key, so the prefix is there.
    moved.replacePrefix(m_oldPath, m_newPath);
    ZR_ROOTMAP_LOG(m_work, ZR_LOG_DEBUG2,
                   L"moving root " << entry.first << L" to \"" << moved << L"\" after folder moved in fs from \""
                                   << m_oldPath << L"\"");
    // The old path must be recorded before the next statement overwrites it in the entry.
    m_moves.push_back(Moved{entry.first, entry.second, moved});
    entry.second = std::move(moved);
  }

  std::vector<Moved>& moves() { return m_moves; }

 private:
  // Both paths are held by reference, so they must outlive the functor; moveRoots passes its own
  // parameters.
  const ZrFsFilePath& m_oldPath;
  const ZrFsFilePath& m_newPath;
  Work& m_work;
  std::vector<Moved> m_moves;
};

// Collects the roots below a deleted folder, ordered by id; the caller
// erases them once the walk is over.
class ZrFsRootFolderMap::RemoveDescendantsFunctor : public DescendantsFunctor {
 public:
  explicit RemoveDescendantsFunctor(Work& work) : m_work(work) {}

  void operator()(Entry& entry) override {
    ZR_ROOTMAP_LOG(m_work, ZR_LOG_DEBUG2, L"removing root " << entry.first << L" at \"" << entry.second << L"\"");
    // Copies the entry, because removeRoots still reports the id and path after erasing the
    // original from the map.
    m_removed.emplace(entry.first, entry.second);
  }

  Map& removed() { return m_removed; }

 private:
  Work& m_work;
  Map m_removed;
};

bool ZrFsRootFolderMap::DsIdOrder::operator()(const ZrDsId& a, const ZrDsId& b) const {
  // The map takes two ids for the same one when neither sorts before the other, so this comparison
  // also decides which ids are duplicates.
  return zr::compareUtf16(a.getPath(), b.getPath()) < 0;
}

ZrFsRootFolderMap::ZrFsRootFolderMap(ZrFsDiskManager* disks) : m_disks(disks) {}

ZrFsRootFolderMap::~ZrFsRootFolderMap() = default;

// The key is the alias number, followed by the separator and the munged path if there is one.
// Alias 3 with the munged path "docs" gives "3", the separator and "docs"; alias 3 alone gives
// "3", the key above all others of that alias. An empty path gives an empty key, which the callers
// treat as no place at all.
std::wstring ZrFsRootFolderMap::keyOf(const ZrFsFilePath& path) {
  if (path.isEmpty()) return std::wstring();
  std::wstring key = std::to_wstring(path.getAlias());
  const std::wstring& munged = path.getMungedRelativePath();
  if (!munged.empty()) key.append(1, kRootMapSeparator).append(munged);
  return key;
}

void ZrFsRootFolderMap::finish(const Work& work) {
  for (const auto& [level, line] : work.lines) ZR_LOG(rootMapLog(), level, line);
}

// Walks the whole trie, which is costly for a large map. The callers use it inside ZR_ROOTMAP_LOG,
// which evaluates its expression only when the level is on.
std::wstring ZrFsRootFolderMap::trieTextLocked() const {
  std::wostringstream text;
  for (Trie::Iterator it = m_trie.iterate(); !it.atEnd(); it.next()) {
    text << L"\n  \"" << it.keyText() << L"\", " << static_cast<const void*>(&it.value()->first);
  }
  return text.str();
}

ZrFsRootFolderMap::Entry* ZrFsRootFolderMap::entryAtLocked(const std::wstring& key) const {
  const Trie::Cursor cursor = m_trie.descend(key);
  // The descent may stop partway along the key; only a cursor that consumed all of it stands for
  // this exact path.
  return cursor.keyLength() == key.size() ? m_trie.valueAt(cursor) : nullptr;
}

// Must run while the entry is still in the map with the path it was indexed by, as the key is
// worked out from that path. Several ids may share one key, but the trie points to a single entry
// for it.
void ZrFsRootFolderMap::unlinkLocked(const Entry& entry) {
  const std::wstring key = keyOf(entry.second);
  Trie::Cursor cursor = m_trie.descend(key);
  // If another id's entry holds the key, the trie has nothing to give up.
  if (cursor.keyLength() != key.size() || m_trie.valueAt(cursor) != &entry) return;
  // With ids A and B at one path and the trie pointing to A, removing A hands the key to B, so the
  // path remains a root. The search is a scan of the whole map.
  for (Entry& other : m_map) {
    if (&other != &entry && keyOf(other.second) == key) {
      m_trie.insert(key, &other);
      return;
    }
  }
  m_trie.eraseValue(cursor);
}

bool ZrFsRootFolderMap::insert(const ZrDsId& dsId, const ZrFsFilePath& path) {
  Work work;
  bool entered = false;
  {
    ZrMutexLock lock(m_lock);
    ZR_ROOTMAP_LOG(work, ZR_LOG_DEBUG2, L"inserting " << dsId << L", \"" << path << L"\"");
    const std::wstring key = keyOf(path);
    if (key.empty()) {
      ZR_ROOTMAP_LOG(work, ZR_LOG_ERROR, L"can't insert " << dsId << L": empty path");
    } else {
      // An id already in the map keeps its stored path, as emplace does not overwrite. Entering it
      // again under the same key succeeds; under another key it is refused with false.
      const auto [it, added] = m_map.emplace(dsId, path);
      if (!added && keyOf(it->second) != key) {
        // Entering the id at a second key would leave that key behind when
        // the id goes.
        ZR_ROOTMAP_LOG(work, ZR_LOG_DEBUG2, L"keeping " << dsId << L" at \"" << it->second << L"\"");
      } else {
        // The trie stores the address of the map's own entry, not a copy, so an entry has to leave
        // the trie before it is erased.
        m_trie.insert(key, &*it);
        entered = true;
      }
      ZR_ROOTMAP_LOG(work, ZR_LOG_DEBUG2, L"trie:" << trieTextLocked());
    }
  }
  finish(work);
  return entered;
}

bool ZrFsRootFolderMap::remove(const ZrDsId& dsId) {
  Work work;
  bool removed = false;
  {
    ZrMutexLock lock(m_lock);
    const auto it = m_map.find(dsId);
    if (it == m_map.end()) {
      ZR_ROOTMAP_LOG(work, ZR_LOG_DEBUG2, L"can't remove " << dsId << L": not in map");
    } else {
      ZR_ROOTMAP_LOG(work, ZR_LOG_DEBUG2, L"removing " << dsId << L", \"" << it->second << L"\"");
      // The order matters: unlinkLocked reads the entry and compares its address, which the erase
      // would make invalid.
      unlinkLocked(*it);
      m_map.erase(it);
      ZR_ROOTMAP_LOG(work, ZR_LOG_DEBUG2, L"trie:" << trieTextLocked());
      removed = true;
    }
  }
  finish(work);
  return removed;
}

bool ZrFsRootFolderMap::contains(const ZrDsId& dsId) const {
  ZrMutexLock lock(m_lock);
  return m_map.count(dsId) != 0;
}

bool ZrFsRootFolderMap::getPath(const ZrDsId& dsId, ZrFsFilePath& path) const {
  ZrMutexLock lock(m_lock);
  const auto found = m_map.find(dsId);
  if (found == m_map.end()) return false;
  path = found->second;
  return true;
}

bool ZrFsRootFolderMap::isRoot(const ZrFsFilePath& path) const {
  const std::wstring key = keyOf(path);
  if (key.empty()) return false;
  ZrMutexLock lock(m_lock);
  return entryAtLocked(key) != nullptr;
}

ZrFsRootFolderMap::DsIdSet ZrFsRootFolderMap::getPathSet(const ZrFsFilePath& volumePath) const {
  Work work;
  DsIdSet ids;
  if (!volumePath.isEmpty()) {
    ZrMutexLock lock(m_lock);
    // Scans the map rather than the trie, so that ids sharing one path are all found.
    for (const Entry& entry : m_map) {
      if (entry.second.getAlias() != volumePath.getAlias()) continue;
      ZR_ROOTMAP_LOG(work, ZR_LOG_DEBUG2,
                     L"getPathSet: filePath = \"" << entry.second << L"\", dsid = \"" << entry.first << L"\"");
      ids.insert(entry.first);
    }
  }
  finish(work);
  return ids;
}

std::vector<std::pair<ZrDsId, ZrFsFilePath>> ZrFsRootFolderMap::getRoots() const {
  ZrMutexLock lock(m_lock);
  return std::vector<std::pair<ZrDsId, ZrFsFilePath>>(m_map.begin(), m_map.end());
}

void ZrFsRootFolderMap::forEachRootAtOrBelow(const std::wstring& key, DescendantsFunctor& visit) {
  // The entries first, so that the visit may change them.
  std::vector<Entry*> entries;
  // The key's own entry is fetched separately from the walk below it. Callers hold the lock, and
  // the visitor must not erase entries, since the pointers still to be visited would dangle.
  if (Entry* own = entryAtLocked(key)) entries.push_back(own);
  for (Trie::Iterator it = m_trie.iterateBelow(key); !it.atEnd(); it.next()) entries.push_back(it.value());
  for (Entry* entry : entries) visit(*entry);
}

bool ZrFsRootFolderMap::moveRoots(const ZrFsFilePath& oldPath, const ZrFsFilePath& newPath, MoveFunctor& moved) {
  const std::wstring oldKey = keyOf(oldPath);
  const std::wstring newKey = keyOf(newPath);
  Work work;
  MoveDescendantsFunctor move(oldPath, newPath, work);
  // A folder cannot move into itself: the trie could not follow.
  const bool intoItself = newKey.size() > oldKey.size() && newKey.compare(0, oldKey.size(), oldKey) == 0 &&
                          newKey[oldKey.size()] == kRootMapSeparator;
  // The separator test keeps siblings apart: a move from folder "a" to "a", separator, "b" is
  // refused, while one from "a" to "ab" is allowed although the text starts the same.
  if (!oldKey.empty() && !newKey.empty() && !intoItself) {
    ZrMutexLock lock(m_lock);
    forEachRootAtOrBelow(oldKey, move);
    if (!move.moves().empty()) {
      // The visitor has already rewritten the paths in the map, so the trie keys must follow, or
      // unlinkLocked would look for an entry under a key it no longer has. If the two paths give
      // the same key, only the stored paths change, and the move is still reported.
      if (oldKey != newKey) m_trie.moveSubtree(oldKey, newKey);
      ZR_ROOTMAP_LOG(work, ZR_LOG_DEBUG2, L"trie:" << trieTextLocked());
    }
  }
  if (move.moves().empty()) {
    ZR_ROOTMAP_LOG(work, ZR_LOG_DEBUG2, L"no root to move from \"" << oldPath << L"\" to \"" << newPath << L"\"");
  }
  finish(work);
  // The functor runs without the lock, so it may call this map again; another thread may have
  // changed the roots by then.
  for (const MoveDescendantsFunctor::Moved& root : move.moves()) moved(root.dsId, root.oldPath, root.newPath);
  return !move.moves().empty();
}

bool ZrFsRootFolderMap::removeRoots(const ZrFsFilePath& path, RemoveFunctor& removed) {
  const std::wstring key = keyOf(path);
  Work work;
  RemoveDescendantsFunctor remove(work);
  if (!key.empty()) {
    ZrMutexLock lock(m_lock);
    forEachRootAtOrBelow(key, remove);
    if (!remove.removed().empty()) {
      // The trie drops its pointers first, then the entries they point to are erased. The ids come
      // from the collected copies, so erasing does not disturb the loop.
      m_trie.removeSubtree(key, ZrTrieRemove::kWithKey);
      for (const Entry& entry : remove.removed()) m_map.erase(entry.first);
      ZR_ROOTMAP_LOG(work, ZR_LOG_DEBUG2, L"trie:" << trieTextLocked());
    }
  }
  if (remove.removed().empty()) ZR_ROOTMAP_LOG(work, ZR_LOG_DEBUG2, L"no root to remove from \"" << path << L"\"");
  finish(work);
  for (const Entry& entry : remove.removed()) removed(entry.first, entry.second);
  return !remove.removed().empty();
}

bool ZrFsRootFolderMap::isWithinRoot(const ZrFsFilePath& path) const {
  const std::wstring key = keyOf(path);
  if (key.empty()) return false;
  ZrMutexLock lock(m_lock);
  // Only the existence of a value matters here, so the entry itself is not read.
  return m_trie.closestValue(key, ZrTrieClosest::kFirst).value != nullptr;
}

bool ZrFsRootFolderMap::getEnclosingRoot(const ZrFsFilePath& path, ZrDsId& dsId, ZrFsFilePath& rootPath) const {
  const std::wstring key = keyOf(path);
  if (key.empty()) return false;
  ZrMutexLock lock(m_lock);
  // The outputs are copied while the lock still protects the entry, and they stay untouched when
  // the result is false.
  const Entry* enclosing = m_trie.closestParentValue(key).value;
  if (enclosing == nullptr) return false;
  dsId = enclosing->first;
  rootPath = enclosing->second;
  return true;
}

std::unique_ptr<ZrFsLocalExclusionSet> ZrFsRootFolderMap::getRootsBelow(const ZrFsFilePath& path) const {
  const std::wstring key = keyOf(path);
  std::vector<std::wstring> below;
  if (!key.empty()) {
    ZrMutexLock lock(m_lock);
    for (Trie::Iterator it = m_trie.iterateBelow(key); !it.atEnd(); it.next()) {
      // Starting one past the key's length skips the separator too, which leaves the path relative
      // to the given folder: for a key of 5 characters the text starts at index 6.
      below.push_back(it.keyText(key.size() + 1));
    }
  }
  // The caller gets a set in every case; it is empty when the path is empty or has no roots below
  // it.
  auto roots = std::make_unique<ZrFsLocalExclusionSet>(path);
  for (const std::wstring& relative : below) roots->insert(relative);
  return roots;
}

void ZrFsRootFolderMap::getDescendantRootPaths(const ZrFsFilePath& path, std::vector<ZrFsFilePath>& roots) const {
  const std::wstring key = keyOf(path);
  if (key.empty()) return;
  ZrMutexLock lock(m_lock);
  // Appends to the vector and keeps what the caller already had in it.
  for (Trie::Iterator it = m_trie.iterateBelow(key); !it.atEnd(); it.next()) roots.push_back(it.value()->second);
}

void ZrFsRootFolderMap::dump(ZrAuditDump& dump) const {
  std::vector<std::pair<ZrDsId, ZrFsFilePath>> entries;
  std::vector<std::pair<std::wstring, ZrDsId>> trie;
  std::vector<ZrFsFilePath> roots;
  {
    ZrMutexLock lock(m_lock);
    // Takes a snapshot, so that neither writing the dump nor auditing folders holds up other users
    // of the map.
    for (const Entry& entry : m_map) entries.emplace_back(entry.first, entry.second);
    for (Trie::Iterator it = m_trie.iterate(); !it.atEnd(); it.next()) {
      trie.emplace_back(it.keyText(), it.value()->first);
      roots.push_back(it.value()->second);
    }
  }
  dump.startElement(L"roots_map");
  dump.startElement(L"map");
  // Map and trie are written separately so that they can be compared. They may differ in length:
  // two ids at one path give two elements here but one under the trie.
  for (const auto& [dsId, path] : entries) {
    dump.startElement(L"root");
    dump.writeAttribute(L"dsid", dsId.getPath());
    writePathAttribute(dump, L"path", path.getDisplayText());
    dump.endElement();
  }
  dump.endElement();
  dump.startElement(L"trie");
  for (const auto& [key, dsId] : trie) {
    dump.startElement(L"root");
    writePathAttribute(dump, L"path", key);
    dump.writeAttribute(L"dsid", dsId.getPath());
    dump.endElement();
  }
  dump.endElement();
  dump.endElement();

  ZrDirAuditDump folders(dump);
  // The roots were taken from the trie, so a folder shared by several ids under one key is audited
  // once.
  for (size_t n = 0; n < roots.size(); ++n) {
    std::wstring folder;
    if (!roots[n].getCanonicalPath(folder, m_disks) || folder.empty()) {
      // The key text is no local path: a folder looked up by it would be
      // one relative to the working directory, so only the line is written.
      ZR_LOG(rootMapLog(), ZR_LOG_INFO, L"unable to dump path \"" << roots[n] << L"\". canonical path not found.");
      continue;
    }
    folders.audit(folder);
  }
}

#undef ZR_ROOTMAP_LOG
