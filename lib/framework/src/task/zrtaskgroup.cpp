#include "task/zrtaskgroup.h"

#include <memory>
#include <utility>
#include <vector>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "task/zrinvoketask.h"
#include "task/zrtaskmanager.h"
#include "task/zrtaskmetricmanager.h"
#include "task/zrthreadtaskmanager.h"
#include "zrtaskinternal.h"

ZrTaskGroup::ZrTaskGroup(ZrTaskManager* manager, bool serial)
    : m_manager(manager ? manager : ZrThreadTaskManager::getDefault()), m_serial(serial) {
  ZrTaskMetricManager::instance();
}

ZrTaskGroup::~ZrTaskGroup() {
  // Also for a group that is not started: its tasks (a running one among
  // them, after cancelAll) must not outlive it pointing at it.
  shutdown();
  ZrTaskMetricManager::instance()->removeTaskGroup(this);
}

ZrTaskGroupPtr ZrTaskGroup::create(ZrTaskManager* manager, bool serial) {
  return ZrTaskGroupPtr(new ZrTaskGroup(manager, serial), [](ZrTaskGroup* group) { group->destroyWhenEmpty(); });
}

void ZrTaskGroup::addTask(std::unique_ptr<ZrTask> task) { enqueue(task.release(), true); }

void ZrTaskGroup::addUnownedTask(ZrTask& task) { enqueue(&task, false); }

void ZrTaskGroup::enqueue(ZrTask* task, bool owned) {
  ZrTaskLockGuard guard(m_manager->m_lock);
  task->m_group = this;
  task->m_ownedByGroup = owned;
  // The group feeds its tasks to its own manager.
  if (task->m_state == ZrTask::kIdle) task->m_manager = m_manager;
  m_queue.insert(task);
  // The level is tested first: the size reads what the workers write.
  if (m_manager->m_log->isEnabled(ZR_LOG_DEBUG1) && m_queue.size() % 1000 == 0) {
    zrtask::logPending(m_manager->m_log, m_queue.size());
  }
  if (!m_started) return;
  if (m_serial && m_queue.size() > 1) {
    // A single thread keeps the group's order by itself.
    if (m_manager->m_numThreads == 1) task->schedule();
  } else if (task->m_state == ZrTask::kIdle) {
    m_manager->schedule(task);
  }
}

void ZrTaskGroup::start() {
  ZrTaskLockGuard guard(m_manager->m_lock);
  if (m_started) return;
  m_started = true;
  if (m_serial) {
    if (!m_queue.empty()) m_queue.first()->schedule();
    return;
  }
  for (ZrTask* task : m_queue.snapshot()) task->schedule();
}

void ZrTaskGroup::stop() {
  {
    ZrTaskLockGuard guard(m_manager->m_lock);
    if (!m_started) return;
  }
  shutdown();
}

void ZrTaskGroup::shutdown() {
  std::vector<ZrTask*> tasks;
  {
    ZrTaskLockGuard guard(m_manager->m_lock);
    m_started = false;
    m_stopping = true;
    tasks = m_queue.snapshot();
  }
  // Cancelling waits for a running task; while the group is stopping the
  // bookkeeping of a completed task leaves the group's queue alone, so every
  // task of the copy stays valid until released below.
  for (ZrTask* task : tasks) task->cancel();
  ZrTaskLockGuard guard(m_manager->m_lock);
  releaseQueued();
  m_stopping = false;
}

void ZrTaskGroup::releaseQueued() {
  std::vector<ZrTask*> tasks = m_queue.snapshot();
  m_queue.clear();
  for (ZrTask* task : tasks) {
    if (task->m_group == this) {
      // Not cancelled (added while the group stopped): detach it.
      if (task->m_state == ZrTask::kQueued) {
        m_manager->m_queue.erase(task);
        task->m_state = ZrTask::kIdle;
      }
      task->m_group = nullptr;
    }
    if (task->m_ownedByGroup) delete task;
  }
  m_drained.notifyAll();
}

void ZrTaskGroup::cancelAll(bool stop) {
  ZrTaskLockGuard guard(m_manager->m_lock);
  std::vector<ZrTask*> tasks = m_queue.snapshot();
  // The group must outlive the loop even when it is to be deleted once empty.
  const bool deleteWhenEmpty = m_deleteWhenEmpty;
  m_deleteWhenEmpty = false;
  for (ZrTask* task : tasks) {
    if (task->m_state != ZrTask::kRunning) task->cancel();
  }
  if (stop) m_started = false;
  m_deleteWhenEmpty = deleteWhenEmpty;
  if (m_deleteWhenEmpty && m_queue.empty()) delete this;
}

void ZrTaskGroup::waitForAllTasks() {
  ZR_LOG(zrtask::perfLog(), ZR_LOG_DEBUG3, L"waitForAllTasks");
  ZrTaskLockGuard guard(m_manager->m_lock);
  if (!m_started) return;
  ++m_waiters;
  while (!m_queue.empty()) m_drained.wait(m_manager->m_lock);
  --m_waiters;
}

size_t ZrTaskGroup::waiterCount() {
  ZrTaskLockGuard guard(m_manager->m_lock);
  return m_waiters;
}

size_t ZrTaskGroup::pendingCount() {
  ZrTaskLockGuard guard(m_manager->m_lock);
  return m_queue.size();
}

bool ZrTaskGroup::isStarted() {
  ZrTaskLockGuard guard(m_manager->m_lock);
  return m_started;
}

void ZrTaskGroup::destroyWhenEmpty() {
  ZrTaskLockGuard guard(m_manager->m_lock);
  m_deleteWhenEmpty = true;
  if (m_queue.empty()) delete this;
}

void ZrTaskGroup::invoke(std::unique_ptr<ZrInvokeTaskBase> task, int mode) {
  if ((mode & kInvokeInline) != 0 && m_manager->isPoolThread()) {
    try {
      task->execute();
    } catch (const ZrException& e) {
      ZR_LOG_LOC(zrtask::log(), ZR_LOG_CRITICAL, L"Unhandled Exception: " << e.text());
    } catch (...) {
      ZR_LOG_LOC(zrtask::log(), ZR_LOG_CRITICAL, L"Unhandled Exception (not an ZrException)");
    }
  } else if ((mode & kInvokeWait) != 0) {
    ZrCountdown latch(1);
    task->setCompletionLatch(&latch);
    addTask(std::move(task));
    latch.wait();
  } else {
    addTask(std::move(task));
  }
}

void ZrTaskGroup::setName(const std::wstring& name) {
  ZrTaskLockGuard guard(m_manager->m_lock);
  m_name = name;
}

std::wstring ZrTaskGroup::getName() {
  ZrTaskLockGuard guard(m_manager->m_lock);
  return m_name;
}
