#pragma once
// ZrManualTaskManager: a task queue that no thread of its own serves. Its
// owner (a notification policy of the client library) is told through
// ZrManualTaskHelper::wakeOwner when the queue goes from empty to one task or
// when the manager starts, and then pumps the queue on its own thread with
// executeTask under the manager's lock. When the first task is not yet due
// the owner posts a delayed wake-up (postWakeup) on the embedded task group,
// which runs on the default pool.
//
// Thread safety: as ZrTaskManager; wakeOwner may be called on any thread.

#include "task/zrtaskgroup.h"
#include "task/zrtaskmanager.h"

// The owner of a manual task manager.
class ZrManualTaskHelper {
 public:
  virtual ~ZrManualTaskHelper() = default;
  // Whether the calling thread is the owner's thread.
  virtual bool isOwnerThread() = 0;
  // Asks the owner to come back and pump the queue.
  virtual void wakeOwner() = 0;
};

class ZrManualTaskManager : public ZrTaskManager {
 public:
  // The owner is not owned.
  explicit ZrManualTaskManager(ZrManualTaskHelper* owner);
  ~ZrManualTaskManager() override;

  // Wakes the owner.
  void start() override;
  // The owner's answer.
  bool isPoolThread() override;
  // Queues the task; wakes the owner when it is now the only one.
  void schedule(ZrTask* task) override;

  // The embedded owning, serial group on the default pool (started).
  ZrTaskGroup* getTaskGroup() { return &m_group; }
  ZrManualTaskHelper* getOwner() const { return m_owner; }

  // Posts on the group, after the delay, a task that calls owner->wakeOwner().
  static void postWakeup(ZrTaskGroup* group, const ACE_Time_Value& delay, ZrManualTaskHelper* owner);

 private:
  ZrManualTaskHelper* m_owner;
  ZrTaskGroup m_group;
};
