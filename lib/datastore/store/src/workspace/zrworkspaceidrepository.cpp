#include "workspace/zrworkspaceidrepository.h"

#include <utility>

#include "platform/zrmutex.h"
#include "task/zrtaskmanager.h"

ZrWorkspaceIdRepository::NotifyListenersTask::NotifyListenersTask(ListenerSet listeners, ZrDsId workspaceId,
                                                                  ZrTaskManager* manager)
    : ZrTask(0, manager), m_listeners(std::move(listeners)), m_workspaceId(std::move(workspaceId)) {}

ZrWorkspaceIdRepository::NotifyListenersTask::~NotifyListenersTask() {
  // No worker may run the task while its copies are taken apart.
  cancelForDestruction();
}

void ZrWorkspaceIdRepository::NotifyListenersTask::execute() {
  for (ZrWorkspaceIdRepositoryListener* listener : m_listeners) listener->onWorkspaceId(m_workspaceId);
  m_ran.store(true, std::memory_order_release);
}

ZrWorkspaceIdRepository* ZrWorkspaceIdRepository::instance() {
  // Never destroyed: its notification may still be running on the default
  // pool, which outlives every static object.
  static ZrWorkspaceIdRepository* const repository = new ZrWorkspaceIdRepository();
  return repository;
}

ZrWorkspaceIdRepository::ZrWorkspaceIdRepository(ZrTaskManager* notificationManager)
    : m_notificationManager(notificationManager) {}

ZrWorkspaceIdRepository::~ZrWorkspaceIdRepository() {
  if (m_notifyTask) {
    m_notifyTask->cancel();
    m_notifyTask.reset();
  }
}

ZrDsId ZrWorkspaceIdRepository::getWorkspaceId() const {
  ZrMutexLock guard(m_mutex);
  return m_workspaceId;
}

void ZrWorkspaceIdRepository::addListener(ZrWorkspaceIdRepositoryListener* listener) {
  if (listener == nullptr) return;
  ZrDsId known;
  {
    ZrMutexLock guard(m_mutex);
    if (m_workspaceId.isEmpty()) {
      m_listeners.insert(listener);
      return;
    }
    known = m_workspaceId;
  }
  // Told outside the lock: the listener may read the id back. Once known
  // the id never changes, so the copy is what it would have read.
  listener->onWorkspaceId(known);
}

void ZrWorkspaceIdRepository::removeListener(ZrWorkspaceIdRepositoryListener* listener) {
  std::unique_ptr<NotifyListenersTask> pending;
  {
    ZrMutexLock guard(m_mutex);
    m_listeners.erase(listener);
    if (!m_notifyTask || !m_notifyTask->holds(listener)) return;
    pending = std::move(m_notifyTask);
  }
  // Waits while the notification runs; one not run yet is taken off its
  // queue and made again without the listener.
  pending->cancel();
  if (pending->hasRun()) return;
  ZrMutexLock guard(m_mutex);
  if (!m_notifyTask)
    m_notifyTask = std::make_unique<NotifyListenersTask>(m_listeners, m_workspaceId, m_notificationManager);
  m_notifyTask->schedule();
}

bool ZrWorkspaceIdRepository::setWorkspaceId(const ZrDsId& workspaceId) {
  std::unique_ptr<NotifyListenersTask> previous;
  {
    ZrMutexLock guard(m_mutex);
    if (!m_workspaceId.isEmpty() || workspaceId.isEmpty()) return false;
    m_workspaceId = workspaceId;
    previous = scheduleNotification();
  }
  return true;
}

void ZrWorkspaceIdRepository::notifyListeners() {
  std::unique_ptr<NotifyListenersTask> previous;
  {
    ZrMutexLock guard(m_mutex);
    previous = scheduleNotification();
  }
}

std::unique_ptr<ZrWorkspaceIdRepository::NotifyListenersTask> ZrWorkspaceIdRepository::scheduleNotification() {
  std::unique_ptr<NotifyListenersTask> previous = std::move(m_notifyTask);
  m_notifyTask = std::make_unique<NotifyListenersTask>(m_listeners, m_workspaceId, m_notificationManager);
  m_notifyTask->schedule();
  return previous;
}
