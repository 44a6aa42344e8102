#pragma once
// ZrTaskMetricManager: the process-wide registry through which task groups
// would take part in per-pool task metrics. Every task group obtains it when
// constructed and tells it when destroyed. No pool aggregator registers with
// it in this system, so the registry stays empty and removeTaskGroup returns
// at once. It takes nothing from the configuration.
//
// Thread safety: instance and removeTaskGroup may be called from any thread.

#include <map>
#include <string>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrTaskGroup;

// The task metrics of one thread pool.
class ZrTaskPoolMetricAggregator {
 public:
  virtual ~ZrTaskPoolMetricAggregator() = default;
  // Drops the group from the pool's aggregation list.
  virtual void removeTaskGroup(ZrTaskGroup* group) = 0;
};

class ZrTaskMetricManager : public ZrConfigListener, public ZrValidatorFactory {
 public:
  // The manager, created on first use (registered for configuration).
  static ZrTaskMetricManager* instance();

  void configure(ZrConfigElement* root) override;
  void reconfigure(ZrConfigElement* root) override;

  // Called by a task group's destructor.
  void removeTaskGroup(ZrTaskGroup* group) ZR_EXCLUDES(m_lock);

 private:
  ZrTaskMetricManager();
  ~ZrTaskMetricManager() override;

  ZrMutex m_lock;
  std::map<std::wstring, ZrTaskPoolMetricAggregator*> m_registry ZR_GUARDED_BY(m_lock);
};
