#pragma once
// ZrWorkspaceIdRepository: the process-wide holder of this computer's
// workspace id (the DsId of the computer in the user's datastore). The id is
// written once, by the workspace manager when the workspace becomes known;
// until then listeners collect in a set, and writing the id hands a copy of
// that set to one task on the default pool, which tells each of them. A
// listener added after the id is known is told at once on the adding thread.
// The repository does not own its listeners.
//
// Thread safety: every member may be called from any thread. One mutex
// guards the id, the listener set and the notification task; a listener
// added after the id is known is called after it is released. The notification task
// works on its own copies without the mutex, but tells a listener only while
// the repository still holds it: a task that was replaced may still be
// running when a listener leaves. removeListener waits while the listener is
// being told and for a notification that is running, so it must not be
// called from a listener's own onWorkspaceId.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <set>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "task/zrtask.h"
#include "workspace/zrworkspaceidrepositorylistener.h"

class ZrTaskManager;

class ZrWorkspaceIdRepository {
 public:
  using ListenerSet = std::set<ZrWorkspaceIdRepositoryListener*>;

  // Tells each listener of its copied set the copied id, in set order,
  // skipping those that have left the repository meanwhile.
  class NotifyListenersTask : public ZrTask {
   public:
    NotifyListenersTask(ZrWorkspaceIdRepository& repository, ListenerSet listeners, ZrDsId workspaceId,
                        ZrTaskManager* manager);
    ~NotifyListenersTask() override;
    void execute() override;

    bool holds(ZrWorkspaceIdRepositoryListener* listener) const { return m_listeners.count(listener) != 0; }
    // Whether execute has finished.
    bool hasRun() const { return m_ran.load(std::memory_order_acquire); }

   private:
    ZrWorkspaceIdRepository& m_repository;
    ListenerSet m_listeners;
    std::atomic<bool> m_ran{false};
    ZrDsId m_workspaceId;
  };

  // The process-wide repository, created on first use and never destroyed
  // (a notification may still run on the default pool when the process ends).
  static ZrWorkspaceIdRepository* instance();

  // A repository whose notifications run on the given task manager (the
  // default pool when none is given).
  explicit ZrWorkspaceIdRepository(ZrTaskManager* notificationManager = nullptr);
  // Cancels and deletes a pending notification.
  ~ZrWorkspaceIdRepository();
  ZrWorkspaceIdRepository(const ZrWorkspaceIdRepository&) = delete;
  ZrWorkspaceIdRepository& operator=(const ZrWorkspaceIdRepository&) = delete;

  // A copy of the id; empty while it is not known.
  ZrDsId getWorkspaceId() const;

  // Calls the listener at once when the id is known, else keeps it (once)
  // until the id is written.
  void addListener(ZrWorkspaceIdRepositoryListener* listener);

  // Forgets the listener; once this returns it is not called again. A
  // notification still to come is made again for the other listeners; one
  // that is running is waited for.
  void removeListener(ZrWorkspaceIdRepositoryListener* listener);

  // Writes the id when none is known yet and notifies the listeners; returns
  // whether it did. An empty id, or any id once one is known, changes nothing.
  bool setWorkspaceId(const ZrDsId& workspaceId);

  // Schedules a new task that tells the current listeners the current id;
  // the previous task is deleted.
  void notifyListeners();

 private:
  // Replaces the notification task by a new, scheduled one (mutex held);
  // returns the previous task, for the caller to delete after releasing the
  // mutex (a running task is waited for, and its listeners may need the mutex).
  std::unique_ptr<NotifyListenersTask> scheduleNotification() ZR_REQUIRES(m_mutex);
  // A notification task is about to tell the listener: false when the
  // listener has left; otherwise it counts as being told until endTelling.
  bool beginTelling(ZrWorkspaceIdRepositoryListener* listener);
  void endTelling(ZrWorkspaceIdRepositoryListener* listener);

  ZrDsId m_workspaceId ZR_GUARDED_BY(m_mutex);
  ListenerSet m_listeners ZR_GUARDED_BY(m_mutex);
  mutable ZrMutex m_mutex;
  std::unique_ptr<NotifyListenersTask> m_notifyTask ZR_GUARDED_BY(m_mutex);
  // The listeners some notification task is telling right now, with the
  // number of tasks telling each; removeListener waits on m_toldChanged
  // until its listener is not among them.
  std::map<ZrWorkspaceIdRepositoryListener*, int> m_beingTold ZR_GUARDED_BY(m_mutex);
  std::condition_variable m_toldChanged;
  ZrTaskManager* m_notificationManager;
};
