/*
 * Keeps relative paths in a trie, in munged form, and tells whether a path below the prefix is
 * covered by one of them.
 */
#include "fspath/zrfslocalexclusionset.h"

#include "log/zrlog.h"

namespace {

ZrLogger* exclusionLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.mask.set");
  return s_log;
}

}  // namespace

ZrFsLocalExclusionSet::ZrFsLocalExclusionSet(const ZrFsFilePath& prefix) : m_prefix(prefix) {}

bool ZrFsLocalExclusionSet::insert(const std::wstring& relativePath) {
  // Built under the prefix's volume so the entry is normalised and
  // upper-cased as the paths it is tested against.
  const ZrFsFilePath entry(m_prefix.isEmpty() ? 0 : m_prefix.getAlias(), relativePath);
  const std::wstring& key = entry.getMungedRelativePath();
  if (key.empty()) return false;
  // Tested before the insert so that a duplicate is not counted twice; isExcluded uses a zero
  // m_size to leave early.
  if (!m_entries.contains(key)) ++m_size;
  m_entries.insert(key, true);
  return true;
}

void ZrFsLocalExclusionSet::exclude(const std::wstring& relativeKey) {
  ZR_LOG(exclusionLog(), ZR_LOG_DEBUG2, L"excluding path \"" << relativeKey << L"\"");
  insert(relativeKey);
}

bool ZrFsLocalExclusionSet::isExcluded(const ZrFsFilePath& path) const {
  if (m_size == 0 || !m_prefix.isPathPrefixOf(path)) return false;
  const std::wstring& munged = path.getMungedRelativePath();
  const size_t prefixLength = getPrefixLength();
  if (munged.size() == prefixLength) return false;  // the prefix itself
  // With the prefix "DOCS", "DOCS/TMP/A" becomes "TMP/A", the extra 1 skipping the separator. A
  // volume root as prefix has length 0 and no separator to skip.
  const std::wstring_view below = std::wstring_view(munged).substr(prefixLength == 0 ? 0 : prefixLength + 1);
  if (!m_entries.closestValue(below, ZrTrieClosest::kFirst).value) return false;
  ZR_LOG(exclusionLog(), ZR_LOG_DEBUG2, L"skipped excluded path \"" << path << L"\"");
  return true;
}
