#pragma once
// ZrFsLocalExclusionSet: the sub-folders of one synced folder that the
// engine leaves alone. Entries are paths relative to the folder (the
// prefix); a path is excluded when it lies on the prefix's volume, below the
// prefix, at or below an entry. Entries and paths compare as munged texts
// (by the volume's case policy), whole components only. The entries are kept
// in a path trie, so a test costs one walk down the path, whatever the
// number of entries.
//
// Built by one thread and then only read: isExcluded may be called from
// several threads at once on a set nobody changes.

#include <cstddef>
#include <string>

#include "fspath/zrfsfilepath.h"
#include "trie/zrtrie.h"

class ZrFsLocalExclusionSet {
 public:
  explicit ZrFsLocalExclusionSet(const ZrFsFilePath& prefix);

  // Adds a relative path below the prefix (components joined by '/'). An
  // empty text names the prefix itself, which is never excluded: false.
  bool insert(const std::wstring& relativePath);
  // insert, for a key already munged by the exclusion mask; logs it at
  // debug2.
  void exclude(const std::wstring& relativeKey);
  bool empty() const { return m_size == 0; }
  size_t size() const { return m_size; }
  const ZrFsFilePath& getPrefix() const { return m_prefix; }
  // The length of the prefix's munged relative path.
  size_t getPrefixLength() const { return m_prefix.getMungedRelativePath().size(); }

  // Whether the path lies at or below an entry; logs the excluded path at
  // debug2.
  bool isExcluded(const ZrFsFilePath& path) const;

 private:
  ZrFsFilePath m_prefix;
  // Munged relative paths below the prefix, each holding true.
  ZrTrie<bool> m_entries{false};
  size_t m_size = 0;
};
