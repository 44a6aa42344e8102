/*
 * Sends one event's text through the agent; eventDone sits in the destructor, so a task destroyed
 * without running is still counted as done.
 */
#include "monitor/zraggregationeventtask.h"

#include <utility>

#include "monitor/zrplatformmonitoragent.h"

ZrAggregationEventTask::ZrAggregationEventTask(ZrPlatformMonitorAgent* agent, ZrTaskManager* manager, std::wstring text)
    : ZrTask(0, manager), m_agent(agent), m_text(std::move(text)) {}

ZrAggregationEventTask::~ZrAggregationEventTask() { m_agent->eventDone(); }

void ZrAggregationEventTask::execute() { m_agent->sendEvent(m_text); }
