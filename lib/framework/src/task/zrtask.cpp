#include "task/zrtask.h"

#include <time.h>

#include "log/zrlog.h"
#include "task/zrtaskgroup.h"
#include "task/zrtaskmanager.h"
#include "task/zrthreadtaskmanager.h"
#include "zrtaskinternal.h"

namespace {

// The wall clock in microseconds at the kernel's tick resolution (a few
// milliseconds), which costs a fraction of a precise reading; creation times
// only measure how long tasks wait.
int64_t coarseWallClockUs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Completed tasks whose deletion the calling pool worker puts off until it
// no longer holds the manager's lock. A few fit in slots; more are chained
// through their manager links (a released task is in no queue), which the
// common case leaves untouched. Plain data, so reaching it costs no
// initialisation check.
struct DeferredDeletes {
  static constexpr unsigned kSlots = 8;
  bool active;
  unsigned count;
  ZrTask* slots[kSlots];
  ZrTask* chain;
};
constinit thread_local DeferredDeletes t_deferred{};

}  // namespace

ZrTask::ZrTask(int32_t priority, ZrTaskManager* manager, const ACE_Time_Value& delay)
    : m_manager(manager ? manager : ZrThreadTaskManager::getDefault()),
      m_priority(priority),
      m_creationUs(coarseWallClockUs()) {
  setDelay(delay);
}

void ZrTask::setDelay(const ACE_Time_Value& delay) {
  if (delay == ACE_Time_Value::zero) {
    m_dueNs = 0;
    return;
  }
  const int64_t delayNs = static_cast<int64_t>(delay.sec()) * 1000000000 + static_cast<int64_t>(delay.usec()) * 1000;
  m_dueNs = zrtask::monotonicNowNs() + delayNs;
  if (m_dueNs == 0) m_dueNs = 1;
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
    ZrTaskLockGuard guard(manager->m_lock);
    if (m_state == kQueued || m_state == kRunning) {
      ZR_LOG(zrtask::log(), ZR_LOG_DEBUG2, manager->getName() << L" - cancel task " << static_cast<const void*>(this));
      if (m_state == kQueued) manager->m_queue.erase(this);
      if (m_state == kRunning) {
        m_cancelWaiting = true;
        while (m_state == kRunning) manager->m_taskFinished.wait(manager->m_lock);
        m_cancelWaiting = false;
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
    ZrTaskLockGuard guard(manager->m_lock);
    ZrTaskGroup* group = m_group;
    if (!group) return;
    // The group gave the task its manager (addTask): the group's lock is
    // the one held.
    group->m_manager->m_lock.assertHeld();
    m_group = nullptr;
    if (group->m_stopping) return;  // stop deletes what it cancelled
    group->m_queue.erase(this);
    if (group->m_started && group->m_serial) {
      if (ZrTask* next = group->m_queue.first()) next->schedule();
    }
    if (group->m_drained.hasWaiters() && group->m_queue.empty()) group->m_drained.notifyAll();
    deleteThis = m_ownedByGroup && !m_destroying;
    if (group->m_deleteWhenEmpty && group->m_queue.empty()) delete group;
  }
  if (!deleteThis) return;
  m_released = true;
  DeferredDeletes& deferred = t_deferred;
  if (!deferred.active) {
    delete this;
  } else if (deferred.count < DeferredDeletes::kSlots) {
    deferred.slots[deferred.count++] = this;
  } else {
    m_managerLinks.next = deferred.chain;
    deferred.chain = this;
  }
}

void ZrTask::deferDeletes(bool on) { t_deferred.active = on; }

void ZrTask::deleteDeferred() {
  // A destructor may post and complete tasks of its own: each task is taken
  // off the list before it is deleted.
  DeferredDeletes& deferred = t_deferred;
  for (;;) {
    ZrTask* task;
    if (deferred.count > 0) {
      task = deferred.slots[--deferred.count];
    } else if (deferred.chain) {
      task = deferred.chain;
      deferred.chain = task->m_managerLinks.next;
    } else {
      return;
    }
    delete task;
  }
}

void ZrTask::schedule() {
  ZrTaskManager* manager = m_manager;
  ZrTaskLockGuard guard(manager->m_lock);
  if (m_state == kIdle) manager->schedule(this);
}

ACE_Time_Value ZrTask::getCreationTime() const {
  return ACE_Time_Value(static_cast<time_t>(m_creationUs / 1000000), static_cast<suseconds_t>(m_creationUs % 1000000));
}

bool ZrTask::dueTimePassed() const { return m_dueNs <= zrtask::monotonicNowNs(); }

ACE_Time_Value ZrTask::timeUntilDue() const {
  if (m_dueNs == 0) return ACE_Time_Value::zero;
  const int64_t leftNs = m_dueNs - zrtask::monotonicNowNs();
  if (leftNs <= 0) return ACE_Time_Value::zero;
  // Rounded up: a wake-up after this delay never comes before the due time.
  const int64_t leftUs = (leftNs + 999) / 1000;
  return ACE_Time_Value(static_cast<time_t>(leftUs / 1000000), static_cast<suseconds_t>(leftUs % 1000000));
}
