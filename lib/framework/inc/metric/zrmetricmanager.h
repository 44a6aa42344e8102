#pragma once
// ZrMetricManager: the process-wide list of metric providers, in the order
// they registered, which is the order the metrics endpoint writes them in.
// Providers join and leave it themselves (ZrMetricProvider); readers either
// take a copy of the list or walk every metric with accept.
//
// The manager is created on first use and never destroyed, so providers that
// are static objects may leave it during process exit.
//
// Thread safety: every operation takes the manager's lock; accept
// holds it for the whole walk, so a provider that is destroyed meanwhile
// waits until the walk is over.

#include <vector>

#include "platform/zrmutex.h"

class ZrMetricProvider;
class ZrMetricVisitor;

class ZrMetricManager {
 public:
  static ZrMetricManager& instance();

  ZrMetricManager(const ZrMetricManager&) = delete;
  ZrMetricManager& operator=(const ZrMetricManager&) = delete;

  // A copy of the registered providers, in registration order.
  std::vector<ZrMetricProvider*> getProviders() const;
  // Visits every metric of every provider (providers in registration order,
  // metrics in each provider's getMetrics order) under the manager's lock.
  void accept(ZrMetricVisitor& visitor);

 private:
  friend class ZrMetricProvider;

  ZrMetricManager() = default;
  ~ZrMetricManager() = default;

  void add(ZrMetricProvider* provider);
  // Removes the first entry equal to provider; nothing when there is none.
  void remove(ZrMetricProvider* provider);

  mutable ZrMutex m_lock;
  std::vector<ZrMetricProvider*> m_providers ZR_GUARDED_BY(m_lock);
};
