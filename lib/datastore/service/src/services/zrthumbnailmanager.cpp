#include "services/zrthumbnailmanager.h"

#include "config/zrconfigelement.h"
#include "db/zrdatabase.h"
#include "dbmanager/zrdatabasemanager.h"
#include "log/zrlog.h"

ZrThumbnailManager* ZrThumbnailManager::instance() {
  static ZrThumbnailManager* const s_manager = new ZrThumbnailManager();  // kept to process exit
  return s_manager;
}

ZrThumbnailManager::ZrThumbnailManager()
    : ZrConfigListener(kComponentName, true),
      ZrLifecycleListener(kComponentName),
      m_log(zrGetLogger(L"datastore.thumbnail_manager")) {}

ZrThumbnailManager::~ZrThumbnailManager() = default;

void ZrThumbnailManager::configure(ZrConfigElement* root) {
  ZrMutexLock lock(m_lock);
  const ZrConfigElementPtr element = root != nullptr ? root->getChild(kElementName, false) : nullptr;
  const ZrConfigElementPtr database = element ? element->getChild(kDatabaseElementName, false) : nullptr;
  if (database) {
    ZrDatabaseManager::instance()->createDatabase(*database, m_database);
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"thumbnail database configured");
  }
  m_configured = true;
}

void ZrThumbnailManager::cleanup() {
  ZrMutexLock lock(m_lock);
  if (m_database && m_database->isOpen) m_database->close();
}

bool ZrThumbnailManager::isConfigured() {
  ZrMutexLock lock(m_lock);
  return m_configured;
}

bool ZrThumbnailManager::hasDatabase() {
  ZrMutexLock lock(m_lock);
  return m_database != nullptr;
}
