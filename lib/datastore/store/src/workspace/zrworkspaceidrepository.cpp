#include "workspace/zrworkspaceidrepository.h"

#include <utility>

#include "platform/zrmutex.h"
#include "task/zrtaskmanager.h"

ZrWorkspaceIdRepository::NotifyListenersTask::NotifyListenersTask(ZrWorkspaceIdRepository& repository,
                                                                  ListenerSet listeners, ZrDsId workspaceId,
                                                                  ZrTaskManager* manager)
    : ZrTask(0, manager),
      m_repository(repository),
      m_listeners(std::move(listeners)),
      m_workspaceId(std::move(workspaceId)) {}

ZrWorkspaceIdRepository::NotifyListenersTask::~NotifyListenersTask() {
  // No worker may run the task while its copies are taken apart.
  cancelForDestruction();
}

void ZrWorkspaceIdRepository::NotifyListenersTask::execute() {
  // The copied set may be older than a removal: a task that was replaced
  // runs on while its successor is the one a removal cancels, so each
  // listener is looked up again before it is told.
  for (ZrWorkspaceIdRepositoryListener* listener : m_listeners) {
    if (!m_repository.beginTelling(listener)) continue;
    struct EndTelling {
      ZrWorkspaceIdRepository& repository;
      ZrWorkspaceIdRepositoryListener* listener;
      ~EndTelling() { repository.endTelling(listener); }
    } told{m_repository, listener};
    listener->onWorkspaceId(m_workspaceId);
  }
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
    // No task tells it from now on; one that is telling it is waited for.
    while (m_beingTold.count(listener) != 0) m_toldChanged.wait(guard.unique());
    if (!m_notifyTask || !m_notifyTask->holds(listener)) return;
    pending = std::move(m_notifyTask);
  }
  // Waits while the notification runs; one not run yet is taken off its
  // queue and made again without the listener.
  pending->cancel();
  if (pending->hasRun()) return;
  ZrMutexLock guard(m_mutex);
  if (!m_notifyTask)
    m_notifyTask = std::make_unique<NotifyListenersTask>(*this, m_listeners, m_workspaceId, m_notificationManager);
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
  m_notifyTask = std::make_unique<NotifyListenersTask>(*this, m_listeners, m_workspaceId, m_notificationManager);
  m_notifyTask->schedule();
  return previous;
}

bool ZrWorkspaceIdRepository::beginTelling(ZrWorkspaceIdRepositoryListener* listener) {
  ZrMutexLock guard(m_mutex);
  if (m_listeners.count(listener) == 0) return false;
  ++m_beingTold[listener];
  return true;
}

void ZrWorkspaceIdRepository::endTelling(ZrWorkspaceIdRepositoryListener* listener) {
  // Woken with the mutex held: a remover that returns may let the
  // repository go at once.
  ZrMutexLock guard(m_mutex);
  const auto it = m_beingTold.find(listener);
  if (it != m_beingTold.end() && --it->second == 0) m_beingTold.erase(it);
  m_toldChanged.notify_all();
}
