#include "fspath/zrfslocalexclusionset.h"

#include "log/zrlog.h"

namespace {

ZrLogger* exclusionLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.exclusion_set");
  return s_log;
}

}  // namespace

ZrFsLocalExclusionSet::ZrFsLocalExclusionSet(const ZrFsFilePath& prefix) : m_prefix(prefix) {}

bool ZrFsLocalExclusionSet::insert(const std::wstring& relativePath) {
  // Built under the prefix's volume so the entry is normalised and
  // upper-cased as the paths it is tested against.
  const ZrFsFilePath entry(0, relativePath);
  if (entry.getMungedRelativePath().empty()) return false;
  m_entries.insert(entry.getMungedRelativePath());
  return true;
}

bool ZrFsLocalExclusionSet::isExcluded(const ZrFsFilePath& path) const {
  if (m_entries.empty() || !m_prefix.isPathPrefixOf(path)) return false;
  const std::wstring& munged = path.getMungedRelativePath();
  const size_t prefixLength = getPrefixLength();
  if (munged.size() == prefixLength) return false;  // the prefix itself
  // The part below the prefix, then each of its leading component runs.
  const std::wstring below = munged.substr(prefixLength == 0 ? 0 : prefixLength + 1);
  for (size_t end = below.find(ZrFsFilePath::kSeparator);; end = below.find(ZrFsFilePath::kSeparator, end + 1)) {
    if (m_entries.count(below.substr(0, end)) != 0) {
      ZR_LOG(exclusionLog(), ZR_LOG_DEBUG2, L"skipped excluded path \"" << path << L"\"");
      return true;
    }
    if (end == std::wstring::npos) return false;
  }
}
