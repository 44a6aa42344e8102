#include "task/zrmanualtaskmanager.h"

#include <memory>

#include "task/zrinvoketask.h"

namespace {

void wakeOwnerTask(ZrManualTaskHelper* owner) { owner->wakeOwner(); }

}  // namespace

ZrManualTaskManager::ZrManualTaskManager(ZrManualTaskHelper* owner)
    : ZrTaskManager(L"ZrManualTaskManager"), m_owner(owner), m_group(nullptr, true) {
  m_group.start();
}

ZrManualTaskManager::~ZrManualTaskManager() = default;

void ZrManualTaskManager::start() { m_owner->wakeOwner(); }

bool ZrManualTaskManager::isPoolThread() { return m_owner->isOwnerThread(); }

void ZrManualTaskManager::schedule(ZrTask* task) {
  ZrTaskLockGuard guard(m_lock);
  if (!enqueue(task)) return;
  if (m_queue.size() == 1) m_owner->wakeOwner();
}

void ZrManualTaskManager::postWakeup(ZrTaskGroup* group, const ACE_Time_Value& delay, ZrManualTaskHelper* owner) {
  group->invoke(std::make_unique<ZrInvoke1Task<void, ZrManualTaskHelper*>>(group, delay, &wakeOwnerTask, owner), 0);
}
