#pragma once
// ZrAggregationEventTask: carries the text form of one aggregation event to
// the platform monitor agent's sending thread, where execute sends it. The
// agent counts the event as pending from the moment it queues it until the
// task is deleted, whether it ran or its group was stopped first.
//
// Thread-safety: as any task: it is run by one pool thread at a time.

#include <string>

#include "task/zrtask.h"

class ZrPlatformMonitorAgent;

class ZrAggregationEventTask : public ZrTask {
 public:
  // Priority 0 on the given pool, no delay.
  ZrAggregationEventTask(ZrPlatformMonitorAgent* agent, ZrTaskManager* manager, std::wstring text);
  ~ZrAggregationEventTask() override;

  ZrAggregationEventTask(const ZrAggregationEventTask&) = delete;
  ZrAggregationEventTask& operator=(const ZrAggregationEventTask&) = delete;

  // The agent's sendEvent with the text.
  void execute() override;

 private:
  ZrPlatformMonitorAgent* m_agent;  // not owned
  std::wstring m_text;
};
