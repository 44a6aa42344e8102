#include "task/zrtask.h"

#include <time.h>

#include "log/zrlog.h"
#include "task/zrtaskgroup.h"
#include "task/zrtaskmanager.h"
#include "task/zrthreadtaskmanager.h"
#include "zrtaskinternal.h"

namespace {

// The wall clock at the kernel's tick resolution (a few milliseconds), which
// costs a fraction of a precise reading; creation times only measure how
// long tasks wait.
ACE_Time_Value coarseWallClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return ACE_Time_Value(now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000));
}

}  // namespace

ZrTask::ZrTask(int32_t priority, ZrTaskManager* manager, const ACE_Time_Value& delay)
    : m_manager(manager ? manager : ZrThreadTaskManager::getDefault()),
      m_priority(priority),
      m_creationTime(coarseWallClock()) {
  if (delay != ACE_Time_Value::zero) {
    const int64_t delayNs = static_cast<int64_t>(delay.sec()) * 1000000000 + static_cast<int64_t>(delay.usec()) * 1000;
    m_dueNs = zrtask::monotonicNowNs() + delayNs;
    if (m_dueNs == 0) m_dueNs = 1;
  }
}

ZrTask::~ZrTask() { cancelForDestruction(); }

void ZrTask::cancelForDestruction() {
  if (m_released) return;
  m_destroying = true;
  ZrTask::cancel();
}

void ZrTask::cancel() {
  ZrTaskManager* manager = m_manager;
  {
    std::unique_lock<ZrTaskLock> lock(manager->m_lock);
    if (m_state == kQueued || m_state == kRunning) {
      ZR_LOG(zrtask::log(), ZR_LOG_DEBUG2, manager->getName() << L" - cancel task " << static_cast<const void*>(this));
      if (m_state == kQueued) manager->m_queue.erase(this);
      if (m_state == kRunning) {
        if (!m_completion) m_completion = std::make_shared<ZrTaskCompletion>();
        std::shared_ptr<ZrTaskCompletion> completion = m_completion;
        while (m_state == kRunning) completion->cond.wait(lock);
        m_completion.reset();
      }
      m_state = kIdle;
      m_runningThread = 0;
    }
  }
  onComplete();
}

void ZrTask::onComplete() {
  ZrTaskManager* manager = m_manager;
  bool deleteThis = false;
  {
    std::lock_guard<ZrTaskLock> guard(manager->m_lock);
    ZrTaskGroup* group = m_group;
    if (!group) return;
    group->m_pending.decrement();
    m_group = nullptr;
    if (group->m_stopping) return;  // stop deletes what it cancelled
    group->m_queue.erase(this);
    if (group->m_started && group->m_serial && !group->m_queue.empty()) group->m_queue.first()->schedule();
    deleteThis = group->m_ownsTasks && !m_destroying;
    if (group->m_deleteWhenEmpty && group->m_queue.empty()) delete group;
  }
  if (!deleteThis) return;
  m_released = true;
  zrtask::DeferredDeletes& deferred = zrtask::deferredDeletes();
  if (deferred.active) {
    deferred.tasks.push_back(this);
  } else {
    delete this;
  }
}

void ZrTask::schedule() {
  ZrTaskManager* manager = m_manager;
  std::lock_guard<ZrTaskLock> guard(manager->m_lock);
  if (m_state == kIdle) manager->schedule(this);
}

bool ZrTask::isDue() const { return m_dueNs == 0 || m_dueNs <= zrtask::monotonicNowNs(); }

ACE_Time_Value ZrTask::timeUntilDue() const {
  if (m_dueNs == 0) return ACE_Time_Value::zero;
  const int64_t leftNs = m_dueNs - zrtask::monotonicNowNs();
  if (leftNs <= 0) return ACE_Time_Value::zero;
  // Rounded up: a wake-up after this delay never comes before the due time.
  const int64_t leftUs = (leftNs + 999) / 1000;
  return ACE_Time_Value(static_cast<time_t>(leftUs / 1000000), static_cast<suseconds_t>(leftUs % 1000000));
}
