#include "protocol/zrlistenforconnections.h"

#include "protocol/zrconnectionmanager.h"

ZrListenForConnections* ZrListenForConnections::instance() {
  static std::recursive_mutex creationLock;
  static ZrListenForConnections* step = nullptr;
  std::lock_guard<std::recursive_mutex> guard(creationLock);
  if (step == nullptr) step = new ZrListenForConnections();
  return step;
}

ZrListenForConnections::ZrListenForConnections() : ZrLifecycleListener(L"ZrListenForConnections") {}

void ZrListenForConnections::start() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ZrConnectionManager::instance()->startListening();
}

void ZrListenForConnections::stop() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ZrConnectionManager::instance()->stopListening();
}
