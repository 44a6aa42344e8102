#pragma once
// ZrFsLocalExclusionSet: the sub-folders of one synced folder that the
// engine leaves alone. Entries are paths relative to the folder (the
// prefix); a path is excluded when it lies on the prefix's volume, below the
// prefix, at or below an entry. Entries and paths compare as munged texts
// (without regard to case), whole components only.
//
// Built by one thread and then only read: isExcluded may be called from
// several threads at once on a set nobody changes.

#include <cstddef>
#include <set>
#include <string>

#include "fspath/zrfsfilepath.h"

class ZrFsLocalExclusionSet {
 public:
  explicit ZrFsLocalExclusionSet(const ZrFsFilePath& prefix);

  // Adds a relative path below the prefix (components joined by '/'). An
  // empty text names the prefix itself, which is never excluded: false.
  bool insert(const std::wstring& relativePath);
  bool empty() const { return m_entries.empty(); }
  size_t size() const { return m_entries.size(); }
  const ZrFsFilePath& getPrefix() const { return m_prefix; }
  // The length of the prefix's munged relative path.
  size_t getPrefixLength() const { return m_prefix.getMungedRelativePath().size(); }

  // Whether the path lies at or below an entry; logs the excluded path at
  // debug2.
  bool isExcluded(const ZrFsFilePath& path) const;

 private:
  ZrFsFilePath m_prefix;
  // Munged relative paths below the prefix.
  std::set<std::wstring> m_entries;
};
