/*
 * Creates one task pool on first use, under a lock, and starts it with the default manager's
 * thread count; it is never deleted.
 */
#include "relayserver/zrvrsresulttaskmanager.h"
#include "platform/zrmutex.h"

ZrVRSResultTaskManager* ZrVRSResultTaskManager::instance() {
  static ZrMutex creationLock;
  static ZrVRSResultTaskManager* pool = nullptr;
  ZrMutexLock guard(creationLock);
  if (pool == nullptr) pool = new ZrVRSResultTaskManager();
  return pool;
}

ZrVRSResultTaskManager::ZrVRSResultTaskManager() : ZrThreadTaskManager(kName, true) {
  setNumThreads(ZrThreadTaskManager::getDefault()->getNumThreads());
  start();
}
