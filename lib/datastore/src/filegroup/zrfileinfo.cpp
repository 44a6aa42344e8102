/*
 * Stores the cache name of a ZrFileInfo and logs each change at debug level on its own logger.
 */
#include "filegroup/zrfileinfo.h"

#include "log/zrlog.h"

namespace {

ZrLogger* infoLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.info");
  return s_log;
}

}  // namespace

void ZrFileInfo::setCacheName(const std::wstring& name) {
  ZR_LOG(infoLog(), ZR_LOG_DEBUG3, L"Setting cache name on " << name);
  m_cacheName = name;
}
