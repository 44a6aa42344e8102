#include "sync/zrsyncmanager.h"

ZrSyncManager* ZrSyncManager::instance() {
  // Made by the first caller (the initialisation is thread-safe), never freed.
  static ZrSyncManager* const s_manager = new ZrSyncManager();
  return s_manager;
}
