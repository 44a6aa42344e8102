#include "task/zrclosuretask.h"

#include <memory>
#include <utility>

#include "task/zrtaskgroup.h"

ZrClosureTask::ZrClosureTask(std::function<void()> fn, ZrTaskManager* manager, const ACE_Time_Value& delay,
                             int32_t priority)
    : ZrTask(priority, manager, delay), m_fn(std::move(fn)) {}

// No worker may run the function while it is being destroyed.
ZrClosureTask::~ZrClosureTask() { cancelForDestruction(); }

void ZrClosureTask::post(ZrTaskGroup* group, std::function<void()> fn, const ACE_Time_Value& delay, int32_t priority) {
  group->addTask(std::make_unique<ZrClosureTask>(std::move(fn), group->getTaskManager(), delay, priority));
}

void ZrClosureTask::execute() { m_fn(); }
