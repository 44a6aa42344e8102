/*
 * Holds one counted use of a cached file and gives it back to the cache manager once, through
 * release() or on destruction.
 */
#include "filecachemanager/zrfileref.h"

#include <ostream>

#include "filecachemanager/zrfilecachemanager.h"
#include "filegroup/zrfilegroup.h"

ZrFileRef::ZrFileRef(std::unique_ptr<ZrFileGroup> group, std::wstring key, ZrFileCacheManager* manager)
    : m_group(std::move(group)), m_key(std::move(key)), m_manager(manager) {}

ZrFileRef::~ZrFileRef() {
  if (m_held) release();
}

void ZrFileRef::release() {
  // A second release would drop a count that another holder owns.
  if (!m_held) return;
  if (m_group) {
    std::wstring key = m_key;
    const ZrFileInfo* info = m_group->getFileInfo(key);
    // When the group has no info for the key, or the info names no cache, nothing is subtracted,
    // yet the reference still ends as not held.
    if (info != nullptr && info->getCacheName() != ZrFileInfo::kCacheNone) {
      (m_manager != nullptr ? m_manager : ZrFileCacheManager::instance())
          ->removeReference(info->getCacheName(), m_group->getDsId(), key);
    }
  }
  m_held = false;
}

std::wostream& operator<<(std::wostream& os, const ZrFileRef& ref) {
  return os << L"Key: " << ref.getKey() << L"Valid: " << (ref.isHeld() ? L"Yes" : L"No");
}
