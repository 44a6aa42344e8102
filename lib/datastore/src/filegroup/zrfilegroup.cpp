#include "filegroup/zrfilegroup.h"

#include "log/zrlog.h"

namespace {

ZrLogger* groupLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group");
  return s_log;
}

}  // namespace

ZrFileInfo* ZrFileGroup::getFileInfo(std::wstring& key) {
  if (key.empty()) {
    FileInfoMap& map = !m_localMap.empty() ? m_localMap : m_globalMap;
    if (map.empty()) {
      ZR_LOG(groupLog(), ZR_LOG_DEBUG2, L"No FileInfo in group " << getDsId().getPath());
      return nullptr;
    }
    key = map.begin()->first;
    return &map.begin()->second;
  }
  auto local = m_localMap.find(key);
  if (local != m_localMap.end()) return &local->second;
  auto global = m_globalMap.find(key);
  if (global != m_globalMap.end()) return &global->second;
  ZR_LOG(groupLog(), ZR_LOG_DEBUG2, L"FileInfo not found in " << getDsId().getPath() << L" for key " << key);
  return nullptr;
}
