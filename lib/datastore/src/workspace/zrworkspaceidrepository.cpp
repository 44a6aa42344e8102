#include "workspace/zrworkspaceidrepository.h"

#include <utility>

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
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  return m_workspaceId;
}

void ZrWorkspaceIdRepository::addListener(ZrWorkspaceIdRepositoryListener* listener) {
  if (listener == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  if (!m_workspaceId.isEmpty()) {
    listener->onWorkspaceId(m_workspaceId);
  } else {
    m_listeners.insert(listener);
  }
}

void ZrWorkspaceIdRepository::removeListener(ZrWorkspaceIdRepositoryListener* listener) {
  std::unique_ptr<NotifyListenersTask> pending;
  {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_listeners.erase(listener);
    if (!m_notifyTask || !m_notifyTask->holds(listener)) return;
    pending = std::move(m_notifyTask);
  }
  // Waits while the notification runs; one not run yet is taken off its
  // queue and made again without the listener.
  pending->cancel();
  if (pending->hasRun()) return;
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  if (!m_notifyTask)
    m_notifyTask = std::make_unique<NotifyListenersTask>(m_listeners, m_workspaceId, m_notificationManager);
  m_notifyTask->schedule();
}

bool ZrWorkspaceIdRepository::setWorkspaceId(const ZrDsId& workspaceId) {
  std::unique_ptr<NotifyListenersTask> previous;
  {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (!m_workspaceId.isEmpty() || workspaceId.isEmpty()) return false;
    m_workspaceId = workspaceId;
    previous = scheduleNotification();
  }
  return true;
}

void ZrWorkspaceIdRepository::notifyListeners() {
  std::unique_ptr<NotifyListenersTask> previous;
  {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    previous = scheduleNotification();
  }
}

std::unique_ptr<ZrWorkspaceIdRepository::NotifyListenersTask> ZrWorkspaceIdRepository::scheduleNotification() {
  std::unique_ptr<NotifyListenersTask> previous = std::move(m_notifyTask);
  m_notifyTask = std::make_unique<NotifyListenersTask>(m_listeners, m_workspaceId, m_notificationManager);
  m_notifyTask->schedule();
  return previous;
}
