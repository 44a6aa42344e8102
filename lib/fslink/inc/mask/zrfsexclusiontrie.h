#pragma once
// ZrFsExclusionTrie: the synced roots and excluded folders of one watched
// volume, and the filter every file-system event of the volume passes before
// it is merged and handed to the sync engine.
//
// Keys are paths relative to the watched volume's path, in munged form
// (ZrFsFilePath::getRelativePath of the volume's path), components joined by
// '/'; a trailing '/' is ignored. A key holds a state: 1 "included" (a
// synced root) or 0 "excluded" (an excluded folder); -1 "unset" is no entry.
// The deepest entry on a path decides: a path is excluded unless the
// deepest root or excluded folder at or above it (whole components: "A/B2"
// is not under "A/B") is a root. Roots may nest, also inside an excluded
// folder of another root.
//
// Excluded folders are given relative to their root, possibly with a
// leading '/'. An entry inside an excluded folder or nested root given
// earlier is skipped; an entry above an earlier one is still taken.
//
// Moves and deletions on disk reshape the trie as the events pass
// (filterEvent): a moved root or folder takes its roots and exclusions
// along; a renamed excluded folder stays excluded under its new name, and
// its old name stays excluded too (a folder made again there is not
// synced); a deleted excluded folder keeps its entry; a deleted root or a
// deleted folder holding roots takes them out. Where roots leave a place or
// an excluded folder arrives at one, the scan hook stops the scans there;
// each excluded folder that moved is told to the hook (exclusionMoved).
//
// Thread safety: any thread. One plain lock guards the trie; each public
// operation takes it once and does its work in helpers that require it, so
// no call takes it again. The scan hook's cancelScan and addTempFilter run
// under the lock (so no scan of a folder can be queued between its
// exclusion and the cancel); log lines, the hook's handleFsEvent, the audit
// dump, exclusionMoved and an event's side removal (which logs) run after
// it is released.
// Logs through "fs.mask.trie".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "trie/zrtrie.h"

class ZrAuditDump;
class ZrFsDiskManager;
class ZrFsEvent;
class ZrFsLocalExclusionSet;
class ZrFsScanHook;

class ZrFsExclusionTrie {
 public:
  static constexpr int32_t kUnset = -1;
  static constexpr int32_t kExcluded = 0;
  static constexpr int32_t kIncluded = 1;

  // An empty trie. The events' paths and the excluded folders given are
  // munged (upper-cased) when the volume matches names without regard to
  // case.
  explicit ZrFsExclusionTrie(bool caseInsensitive = false);
  ~ZrFsExclusionTrie();
  ZrFsExclusionTrie(const ZrFsExclusionTrie&) = delete;
  ZrFsExclusionTrie& operator=(const ZrFsExclusionTrie&) = delete;

  // Sets the hook of the scanner, consolidator and watcher of the volume
  // whose path is volumePath (the keys' base). Before any other operation.
  // The disk manager (the process's when null) gives the full path of an
  // un-excluded folder.
  void setScanHook(std::unique_ptr<ZrFsScanHook> hook, const ZrFsFilePath& volumePath, ZrFsDiskManager* disks = nullptr)
      ZR_EXCLUDES(m_lock);

  // Inserts a root and its excluded folders (relative to the root).
  void addSyncedFolder(const std::wstring& root, const std::vector<std::wstring>& excluded) ZR_EXCLUDES(m_lock);
  // Replaces the root's excluded folders by the complete new list: the
  // new ones are excluded (scans under them cancelled), the dropped ones
  // un-excluded (an add of the folder goes to the sync engine). Refused,
  // with an info line, when root is not a root.
  void updateExcludeList(const std::wstring& root, const std::vector<std::wstring>& excluded) ZR_EXCLUDES(m_lock);
  // Takes a root out with its excluded folders; nested roots stay. Refused,
  // with an info line, when root is not a root.
  void removeSyncedFolder(const std::wstring& root) ZR_EXCLUDES(m_lock);
  // Whether the event goes on (true), possibly with a side dropped: a move
  // from an excluded place becomes an add, a move into one a delete. Moves
  // and deletes of roots and excluded folders update the trie first.
  bool filterEvent(ZrFsEvent& event) ZR_EXCLUDES(m_lock);
  bool isExcluded(const std::wstring& key) ZR_EXCLUDES(m_lock);
  // Excludes key unless it is a root or excluded already.
  void excludePath(const std::wstring& key) ZR_EXCLUDES(m_lock);
  // The excluded folders just below folderKey (nested roots and what lies
  // below them left out), as a set over folder (the path folderKey names).
  std::unique_ptr<ZrFsLocalExclusionSet> getLocalExclusionSet(const std::wstring& folderKey, const ZrFsFilePath& folder)
      ZR_EXCLUDES(m_lock);
  // Element "exclusion_trie" with a "dir" (attributes "path" and "state")
  // per key in key order.
  void dump(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

  // "unset", "excluded", "included"; "invalid" (logged at error level)
  // for any other state.
  static std::wstring getStateName(int32_t state);

 private:
  struct Work;

  bool isExcludedLocked(std::wstring_view key, Work& work) ZR_REQUIRES(m_lock);
  // The exclusion hook for the folder at key: its scans are cancelled and
  // the consolidator holds back its events.
  void hookLocked(const std::wstring& key) ZR_REQUIRES(m_lock);
  // Only the scans under the folder stop.
  void cancelScansLocked(const std::wstring& key) ZR_REQUIRES(m_lock);
  void excludeLocked(const std::wstring& key) ZR_REQUIRES(m_lock);
  // Removes the folder's own entry (what lies below it stays).
  void unexcludeLocked(const std::wstring& key) ZR_REQUIRES(m_lock);
  // The root's state, or the refusal logged with what: false when root is
  // not a root.
  bool checkRootLocked(const std::wstring& root, const wchar_t* what, Work& work) ZR_REQUIRES(m_lock);
  bool preDeleteLocked(const std::wstring& source, Work& work) ZR_REQUIRES(m_lock);
  // destinationText is the destination as the event gave it (not munged).
  bool preMoveLocked(const std::wstring& source, const std::wstring& destination, const std::wstring& destinationText,
                     Work& work) ZR_REQUIRES(m_lock);
  // Whether key or a key below it is a root.
  bool rootAtOrBelowLocked(std::wstring_view key) const ZR_REQUIRES(m_lock);
  // Whether key is a key or the beginning of keys.
  bool fullyFoundLocked(std::wstring_view key) const ZR_REQUIRES(m_lock);
  std::wstring trieTextLocked() const ZR_REQUIRES(m_lock);
  // The key upper-cased when the volume matches names without regard to
  // case.
  std::wstring munged(std::wstring key) const;
  // A path as a key: without a trailing '/', munged.
  std::wstring eventKey(const std::wstring& path) const;
  // Logs what work collected and routes its un-excluded folders.
  void finish(Work& work) ZR_EXCLUDES(m_lock);

  const bool m_caseInsensitive;
  ZrMutex m_lock;
  ZrTrie<int32_t> m_trie ZR_GUARDED_BY(m_lock){kUnset};
  std::unique_ptr<ZrFsScanHook> m_hook ZR_GUARDED_BY(m_lock);
  ZrFsFilePath m_volumePath ZR_GUARDED_BY(m_lock);
  ZrFsDiskManager* m_disks ZR_GUARDED_BY(m_lock) = nullptr;
};
