#include "relayserver/zrvrsresulttaskmanager.h"

#include <mutex>

ZrVRSResultTaskManager* ZrVRSResultTaskManager::instance() {
  static std::mutex creationLock;
  static ZrVRSResultTaskManager* pool = nullptr;
  std::lock_guard<std::mutex> guard(creationLock);
  if (pool == nullptr) pool = new ZrVRSResultTaskManager();
  return pool;
}

ZrVRSResultTaskManager::ZrVRSResultTaskManager() : ZrThreadTaskManager(kName, true) {
  setNumThreads(ZrThreadTaskManager::getDefault()->getNumThreads());
  start();
}
