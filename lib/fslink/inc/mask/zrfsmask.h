#pragma once
// ZrFsMask: how the roots manager and the scanner reach the exclusions of
// any watched path without knowing which volume holds it. The watcher
// implements it by finding the watched volume that contains the path and
// asking that volume's exclusion trie.
//
// Thread safety: any thread; implementations guard their own state.

#include <memory>
#include <string>
#include <unordered_set>

class ZrFsFilePath;
class ZrFsLocalExclusionSet;

class ZrFsMask {
 public:
  virtual ~ZrFsMask() = default;

  // The excluded folders below path as a new set owned by the caller; null
  // when no watched volume contains the path.
  virtual std::unique_ptr<ZrFsLocalExclusionSet> getLocalExclusionSet(const ZrFsFilePath& path) = 0;
  // Excludes path in its volume's trie: true when a watched volume contains
  // it and its trie was asked to.
  virtual bool excludePath(const ZrFsFilePath& path) = 0;
  // The full paths below folder (its text given, as the scanner resolved
  // it) that changes still waiting in its volume's queue name, as source or
  // destination; empty when none wait or no watched volume contains it.
  virtual std::unordered_set<std::wstring> getQueuedEventPaths(const ZrFsFilePath& folder,
                                                               const std::wstring& folderText) {
    static_cast<void>(folder);
    static_cast<void>(folderText);
    return {};
  }
};
