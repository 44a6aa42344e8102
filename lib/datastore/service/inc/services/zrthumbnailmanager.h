#pragma once
// ZrThumbnailManager: the process-wide service that would keep thumbnails
// in a database of its own. The desktop client makes none: the manager
// takes part in configuration and in the lifecycle under
// "ZrThumbnailManager", and its phases do nothing but look after the
// database the configuration may describe. configure keeps the (closed)
// database that the element "thumbnail_manager" / "database" describes, made
// by the database manager, and marks the manager configured whether or not
// there was one; cleanup closes that database if it was opened.
//
// Thread safety: any thread; one lock guards the database and the
// configured mark.

#include <memory>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrDatabase;
class ZrLogger;

class ZrThumbnailManager : public ZrConfigListener, public ZrValidatorFactory, public ZrLifecycleListener {
 public:
  // The name under which it takes part in configuration and lifecycle.
  static constexpr const wchar_t* kComponentName = L"ZrThumbnailManager";
  static constexpr const wchar_t* kElementName = L"thumbnail_manager";
  static constexpr const wchar_t* kDatabaseElementName = L"database";

  // The process's manager, created (and registered for configuration) on
  // first use; never destroyed.
  static ZrThumbnailManager* instance();

  ZrThumbnailManager(const ZrThumbnailManager&) = delete;
  ZrThumbnailManager& operator=(const ZrThumbnailManager&) = delete;

  // A database element the database manager cannot build throws its
  // exception; the manager then stays unconfigured.
  void configure(ZrConfigElement* root) override ZR_EXCLUDES(m_lock);
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override ZR_EXCLUDES(m_lock);

  bool isConfigured() ZR_EXCLUDES(m_lock);
  bool hasDatabase() ZR_EXCLUDES(m_lock);

 private:
  ZrThumbnailManager();
  ~ZrThumbnailManager() override;

  ZrLogger* const m_log;
  ZrMutex m_lock;  // guards m_database and m_configured
  std::unique_ptr<ZrDatabase> m_database ZR_GUARDED_BY(m_lock);
  bool m_configured ZR_GUARDED_BY(m_lock) = false;
};
