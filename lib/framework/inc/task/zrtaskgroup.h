#pragma once
// ZrTaskGroup: feeds its tasks to one task manager in the order they were
// added (due time, priority, then order of addition). A started group hands
// its tasks over as they come; a serial group hands over one at a time, so
// its tasks never run side by side. Tasks added before start wait in the
// group. The group deletes a task it was handed (addTask) after the task ran
// or was cancelled; a task the caller keeps (addUnownedTask) is only
// detached.
//
// Groups are shared through ZrTaskGroupPtr: when the last holder lets go the
// group is destroyed once its queue is empty (destroyWhenEmpty).
//
// Thread safety: every operation takes the manager's lock; waitForAllTasks
// and invoke with kInvokeWait block without it. Threads adding tasks and
// pool workers completing them write separate cache lines of the group.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/zrthreadannotations.h"
#include "task/zrcountdown.h"
#include "task/zrtask.h"
#include "task/zrtaskcondition.h"
#include "task/zrtaskmanager.h"  // the manager's lock guards the group
#include "task/zrtaskqueue.h"

class ZrInvokeTaskBase;
class ZrTaskManager;

class ZrTaskGroup;
using ZrTaskGroupPtr = std::shared_ptr<ZrTaskGroup>;

class ZrTaskGroup {
 public:
  // invoke modes (bits).
  static constexpr int kInvokeInline = 1;  // run at once when called on a thread of the manager
  static constexpr int kInvokeWait = 2;    // wait until the task has run

  // The manager defaults to the process-wide default pool.
  ZrTaskGroup(ZrTaskManager* manager, bool serial);
  ZrTaskGroup(const ZrTaskGroup&) = delete;
  ZrTaskGroup& operator=(const ZrTaskGroup&) = delete;
  // Stops a started group; tasks still waiting are detached (the group's own
  // deleted).
  ~ZrTaskGroup();

  // A shared group whose last holder calls destroyWhenEmpty.
  static ZrTaskGroupPtr create(ZrTaskManager* manager, bool serial);

  // Queues a task in the group (the group's manager becomes the task's);
  // hands it to the manager when the group is started. The group deletes
  // the task after it ran or was cancelled, or when the group stops or is
  // destroyed first.
  void addTask(std::unique_ptr<ZrTask> task);
  // The same for a task its caller keeps owning: the group only detaches it
  // (after it ran or was cancelled, or when the group stops). The caller
  // keeps it alive until then; destroying it earlier takes it out of the
  // group.
  void addUnownedTask(ZrTask& task);
  // Marks the group started and hands over the waiting tasks (only the
  // first when serial).
  void start();
  // Marks the group stopped and cancels every queued task (waiting for a
  // running one); deletes those the group owns.
  void stop();
  // Cancels every queued task that is not running; with stop set the group
  // is then marked not started.
  void cancelAll(bool stop);
  // Blocks until every task added has completed (the group's queue is
  // empty); returns at once when the group is not started.
  void waitForAllTasks();
  // Number of tasks added and not yet completed.
  size_t pendingCount();
  // Number of threads blocked in waitForAllTasks.
  size_t waiterCount();
  // Deletes the group as soon as its queue is empty (at once when it is).
  void destroyWhenEmpty();
  // Posts a bound-call task as addTask does. Mode bits: kInvokeInline runs
  // it on the calling thread when that is a thread of the manager (then
  // deletes it); kInvokeWait waits until it has run.
  void invoke(std::unique_ptr<ZrInvokeTaskBase> task, int mode);

  void setName(const std::wstring& name);
  std::wstring getName();
  ZrTaskManager* getTaskManager() const { return m_manager; }
  bool isStarted();
  bool isSerial() const { return m_serial; }

 private:
  friend class ZrTask;
  friend class ZrTaskManager;

  // Queues the task; the manager's lock is taken here.
  void enqueue(ZrTask* task, bool owned);
  // Marks the group not started and cancels and releases every queued task.
  void shutdown();
  // Detaches the tasks still queued (deleting the group's own); lock held.
  void releaseQueued() ZR_REQUIRES(m_manager->m_lock);

  // The tasks added and not yet completed, in group order; its size is the
  // group's pending count.
  ZrTaskQueue<&ZrTask::m_groupLinks, &ZrTask::m_groupSequence> m_queue ZR_GUARDED_BY(m_manager->m_lock);
  ZrTaskManager* const m_manager;
  const bool m_serial;
  bool m_started ZR_GUARDED_BY(m_manager->m_lock) = false;
  bool m_stopping ZR_GUARDED_BY(m_manager->m_lock) = false;
  bool m_deleteWhenEmpty ZR_GUARDED_BY(m_manager->m_lock) = false;
  // Signalled when the queue empties; waitForAllTasks waits on it.
  ZrTaskCondition m_drained;
  size_t m_waiters ZR_GUARDED_BY(m_manager->m_lock) = 0;  // threads waiting on m_drained
  std::wstring m_name ZR_GUARDED_BY(m_manager->m_lock);
};
