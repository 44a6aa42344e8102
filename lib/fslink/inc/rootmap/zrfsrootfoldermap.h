#pragma once
// ZrFsRootFolderMap: the roots manager's record of the monitored roots of
// this computer (root folders and shared folders it syncs): each root's
// datastore id with its local path. Besides the look-ups by id it answers
// the engine's path questions (is a path inside a root, which root encloses
// it, which roots lie below a folder) and moves or removes whole groups of
// roots when a folder holding them is moved or deleted on disk.
//
// Paths are keyed by their munged key (ZrFsFilePath::getMungedKey: the
// volume alias, then the munged path below the volume root, components
// joined by '/'), held in a path trie beside the map, so a path question
// costs one walk down the key whatever the number of roots; only getPathSet
// and getRoots walk the whole map. Keys compare exactly, on whole
// components: a root at "3/A" encloses "3/A/b" but not "3/AB". The empty
// path (alias -1) names no root and lies within none.
//
// Thread safety: any thread (the roots manager's serial group, the "fs" pool,
// the default pool, the scanner). One plain lock guards the map and the trie;
// each public operation takes it once, so each is atomic with respect to the
// others. Log lines, the callers' functors, the disk manager's path look-ups
// and the audit's writes all run after the lock is released: a functor sees
// the map as the operation left it and may call back into the map. Logs
// through "fs.sync.root.map".

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "trie/zrtrie.h"

class ZrAuditDump;
class ZrFsDiskManager;
class ZrFsLocalExclusionSet;

class ZrFsRootFolderMap {
 public:
  // Orders datastore ids by their text in UTF-16 code-unit order.
  struct DsIdOrder {
    bool operator()(const ZrDsId& a, const ZrDsId& b) const;
  };
  using DsIdSet = std::set<ZrDsId, DsIdOrder>;

  // Told of each root that moveRoots moved, after the move.
  class MoveFunctor {
   public:
    virtual ~MoveFunctor() = default;
    virtual void operator()(const ZrDsId& dsId, const ZrFsFilePath& oldPath, const ZrFsFilePath& newPath) = 0;
  };
  // Told of each root that removeRoots removed, after the removal.
  class RemoveFunctor {
   public:
    virtual ~RemoveFunctor() = default;
    virtual void operator()(const ZrDsId& dsId, const ZrFsFilePath& path) = 0;
  };

  // The disk manager (the process's when null) resolves the roots' folders
  // for the audit.
  explicit ZrFsRootFolderMap(ZrFsDiskManager* disks = nullptr);
  ~ZrFsRootFolderMap();
  ZrFsRootFolderMap(const ZrFsRootFolderMap&) = delete;
  ZrFsRootFolderMap& operator=(const ZrFsRootFolderMap&) = delete;

  // Enters the root. An id already in the map keeps its recorded path: true
  // when that is this path, false (nothing changed) when it is another. An
  // empty path is refused (false). A second id at the path of another root
  // takes the path's questions over; the first stays in the map.
  bool insert(const ZrDsId& dsId, const ZrFsFilePath& path) ZR_EXCLUDES(m_lock);
  // Takes the root out; false when the map does not hold the id.
  bool remove(const ZrDsId& dsId) ZR_EXCLUDES(m_lock);
  bool contains(const ZrDsId& dsId) const ZR_EXCLUDES(m_lock);
  // The recorded path of the root into path; false, path untouched, when
  // the map does not hold the id.
  bool getPath(const ZrDsId& dsId, ZrFsFilePath& path) const ZR_EXCLUDES(m_lock);
  // Whether a root lies exactly at the path.
  bool isRoot(const ZrFsFilePath& path) const ZR_EXCLUDES(m_lock);
  // The ids of the roots on the path's volume.
  DsIdSet getPathSet(const ZrFsFilePath& volumePath) const ZR_EXCLUDES(m_lock);
  // Every root with its recorded path, in id order.
  std::vector<std::pair<ZrDsId, ZrFsFilePath>> getRoots() const ZR_EXCLUDES(m_lock);

  // A folder moved on disk from oldPath to newPath: every root at or below
  // oldPath moves along (its path below the folder kept), in map and trie,
  // then moved is told of each, in key order. False, nothing changed, when
  // no root lies there, either path is empty or newPath lies below oldPath.
  bool moveRoots(const ZrFsFilePath& oldPath, const ZrFsFilePath& newPath, MoveFunctor& moved) ZR_EXCLUDES(m_lock);
  // A folder was deleted on disk: every root at or below path leaves map and
  // trie, then removed is told of each, in id order. False when none did.
  bool removeRoots(const ZrFsFilePath& path, RemoveFunctor& removed) ZR_EXCLUDES(m_lock);

  // Whether the path is a root or lies below one.
  bool isWithinRoot(const ZrFsFilePath& path) const ZR_EXCLUDES(m_lock);
  // The nearest root strictly above the path (the path itself never
  // counts): its id and path. False, the outputs untouched, when none is.
  bool getEnclosingRoot(const ZrFsFilePath& path, ZrDsId& dsId, ZrFsFilePath& rootPath) const ZR_EXCLUDES(m_lock);
  // The roots strictly below the path, relative to it, as an exclusion set
  // over the path.
  std::unique_ptr<ZrFsLocalExclusionSet> getRootsBelow(const ZrFsFilePath& path) const ZR_EXCLUDES(m_lock);
  // Appends the paths of the roots strictly below the path, in key order.
  void getDescendantRootPaths(const ZrFsFilePath& path, std::vector<ZrFsFilePath>& roots) const ZR_EXCLUDES(m_lock);
  // getDescendantRootPaths, under the name the scanner's engine services use.
  void getNestedRoots(const ZrFsFilePath& path, std::vector<ZrFsFilePath>& roots) const ZR_EXCLUDES(m_lock) {
    getDescendantRootPaths(path, roots);
  }

  // Element "roots_map" ("map" with a "root" per entry, "trie" with a "root"
  // per key), then the folder tree of each root.
  void dump(ZrAuditDump& dump) const ZR_EXCLUDES(m_lock);

 private:
  using Map = std::map<ZrDsId, ZrFsFilePath, DsIdOrder>;
  using Entry = Map::value_type;
  // A key's value is the map entry of its root.
  using Trie = ZrTrie<Entry*>;
  struct Work;
  class DescendantsFunctor;
  class MoveDescendantsFunctor;
  class RemoveDescendantsFunctor;

  // The trie key of a path; empty for the empty path.
  static std::wstring keyOf(const ZrFsFilePath& path);

  // Calls visit with the root at key, then with each root below it in key
  // order.
  void forEachRootAtOrBelow(const std::wstring& key, DescendantsFunctor& visit) ZR_REQUIRES(m_lock);
  // The entry the trie holds at key, or null.
  Entry* entryAtLocked(const std::wstring& key) const ZR_REQUIRES(m_lock);
  // Takes the entry's key out of the trie when it holds this entry; another
  // entry at the same path then takes the key over.
  void unlinkLocked(const Entry& entry) ZR_REQUIRES(m_lock);
  // The trie listing of the log: each key with the address of its value.
  std::wstring trieTextLocked() const ZR_REQUIRES(m_lock);
  // Writes the lines an operation collected.
  static void finish(const Work& work);

  ZrFsDiskManager* const m_disks;
  mutable ZrMutex m_lock;
  Map m_map ZR_GUARDED_BY(m_lock);
  Trie m_trie ZR_GUARDED_BY(m_lock){nullptr};
};
