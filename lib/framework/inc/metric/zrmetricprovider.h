#pragma once
// ZrMetricProvider: the base of every component that publishes metrics. A
// provider joins the process-wide ZrMetricManager when it is constructed and
// leaves it when it is destroyed; the manager lists its metrics in the order
// getMetrics gives them. The provider owns its metrics.
//
// A walk of the manager may call getMetrics at any time while the provider
// is registered. A subclass whose getMetrics reads its own members calls
// leaveManager first thing in its destructor, so that no walk reaches those
// members while they are taken apart (the base destructor would leave only
// after them).
//
// Thread safety: getMetrics may be called from any thread, concurrently with
// the provider's own changes; it returns a copy of the list, and the metrics
// it names stay valid while the provider lives.

#include <vector>

class ZrMetric;

class ZrMetricProvider {
 public:
  // Appends the provider to the manager's list.
  ZrMetricProvider();
  ZrMetricProvider(const ZrMetricProvider&) = delete;
  ZrMetricProvider& operator=(const ZrMetricProvider&) = delete;
  // Leaves the manager (when still registered).
  virtual ~ZrMetricProvider();

  // The provider's metrics, in its order.
  virtual std::vector<ZrMetric*> getMetrics() = 0;

 protected:
  // Removes the provider from the manager's list, waiting for a walk that is
  // under way; does nothing the second time.
  void leaveManager();

 private:
  friend class ZrMetricManager;
  // Guarded by the manager's lock.
  bool m_registered = false;
};
