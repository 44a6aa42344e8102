#include "protocol/zrlistenforconnections.h"

#include "protocol/zrconnectionmanager.h"

ZrListenForConnections* ZrListenForConnections::instance() {
  static ZrMutex creationLock;
  static ZrListenForConnections* step = nullptr;
  ZrMutexLock guard(creationLock);
  if (step == nullptr) step = new ZrListenForConnections();
  return step;
}

ZrListenForConnections::ZrListenForConnections() : ZrLifecycleListener(L"ZrListenForConnections") {}

void ZrListenForConnections::start() {
  ZrMutexLock guard(m_lock);
  ZrConnectionManager::instance()->startListening();
}

void ZrListenForConnections::stop() {
  ZrMutexLock guard(m_lock);
  ZrConnectionManager::instance()->stopListening();
}
