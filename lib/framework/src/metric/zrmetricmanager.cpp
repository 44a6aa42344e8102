#include "metric/zrmetricmanager.h"

#include <algorithm>

#include "metric/zrmetric.h"
#include "metric/zrmetricprovider.h"
#include "metric/zrmetricvisitor.h"

ZrMetricManager& ZrMetricManager::instance() {
  // Never destroyed: providers that are static objects leave it at exit.
  static ZrMetricManager* const manager = new ZrMetricManager();
  return *manager;
}

std::vector<ZrMetricProvider*> ZrMetricManager::getProviders() const {
  ZrMutexLock guard(m_lock);
  return m_providers;
}

void ZrMetricManager::accept(ZrMetricVisitor& visitor) {
  ZrMutexLock guard(m_lock);
  for (ZrMetricProvider* provider : m_providers) {
    for (const ZrMetric* metric : provider->getMetrics()) {
      if (metric != nullptr) visitor.visit(*metric);
    }
  }
}

void ZrMetricManager::add(ZrMetricProvider* provider) {
  ZrMutexLock guard(m_lock);
  m_providers.push_back(provider);
  provider->m_registered = true;
}

void ZrMetricManager::remove(ZrMetricProvider* provider) {
  ZrMutexLock guard(m_lock);
  if (!provider->m_registered) return;
  provider->m_registered = false;
  auto it = std::find(m_providers.begin(), m_providers.end(), provider);
  if (it != m_providers.end()) m_providers.erase(it);
}
