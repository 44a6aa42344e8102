#include "task/zrinvoketask.h"

#include "task/zrcountdown.h"
#include "task/zrtaskgroup.h"

ZrInvokeTaskBase::ZrInvokeTaskBase(ZrTaskGroup* group, const ACE_Time_Value& delay, int32_t priority)
    : ZrTask(priority, group ? group->getTaskManager() : nullptr, delay) {}

ZrInvokeTaskBase::~ZrInvokeTaskBase() { releaseLatch(); }

void ZrInvokeTaskBase::execute() {
  invokeFunction();
  releaseLatch();
}

void ZrInvokeTaskBase::onComplete() {
  // A task that was cancelled or skipped never ran: its waiter is released
  // here. The latch is taken first, as the bookkeeping may delete the task.
  ZrCountdown* latch = m_latch;
  if (latch) m_latch = nullptr;
  ZrTask::onComplete();
  if (latch) latch->decrement();
}

void ZrInvokeTaskBase::releaseLatch() {
  if (ZrCountdown* latch = m_latch) {
    m_latch = nullptr;
    latch->decrement();
  }
}
