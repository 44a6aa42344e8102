#include "task/zrtaskmetricmanager.h"

#include "config/zrlistenersingleton.h"
#include "task/zrtaskgroup.h"
#include "task/zrtaskmanager.h"

ZrTaskMetricManager* ZrTaskMetricManager::instance() {
  // Never destroyed: task groups may be destroyed up to the very end.
  static ZrListenerSingleton<ZrTaskMetricManager> manager;
  return manager.get([] { return new ZrTaskMetricManager(); });
}

ZrTaskMetricManager::ZrTaskMetricManager() : ZrConfigListener(L"ZrTaskMetricManager", true) {}

ZrTaskMetricManager::~ZrTaskMetricManager() = default;

void ZrTaskMetricManager::configure(ZrConfigElement*) {}

void ZrTaskMetricManager::reconfigure(ZrConfigElement*) {}

void ZrTaskMetricManager::removeTaskGroup(ZrTaskGroup* group) {
  ZrTaskPoolMetricAggregator* aggregator = nullptr;
  {
    ZrMutexLock lock(m_lock);
    if (m_registry.empty()) return;
    const std::wstring& pool = group->getTaskManager()->getName();
    if (pool.empty()) return;
    auto it = m_registry.find(pool);
    if (it == m_registry.end()) return;
    aggregator = it->second;
  }
  aggregator->removeTaskGroup(group);
}
