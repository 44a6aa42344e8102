#pragma once
// ZrTaskManager: a named, time-ordered queue of tasks and the lock that
// guards it. Subclasses decide who runs the queue: ZrThreadTaskManager serves
// it with its own worker threads, ZrManualTaskManager leaves it to an owner
// thread that pumps it with executeTask.
//
// Thread safety: one recursive lock per manager guards the queue, the states
// of its tasks and every task group on the manager. Tasks run without it.
// The lock, the two ends of the queue and the fields that are mostly read
// lie on separate cache lines (see ZrTaskQueue).

#include <cstdint>
#include <string>

#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrthreadannotations.h"
#include "task/zrtask.h"
#include "task/zrtaskcondition.h"
#include "task/zrtasklock.h"
#include "task/zrtaskqueue.h"

class ZrLogger;

class ZrTaskManager : public ZrLifecycleListener {
 public:
  explicit ZrTaskManager(const std::wstring& name);
  ~ZrTaskManager() override;

  // Lifecycle: nothing to do here.
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}

  // Whether the calling thread is one of the threads that run this queue.
  virtual bool isPoolThread();
  // Queues a task (the task's state becomes queued). A task that is not
  // idle is left as it is.
  virtual void schedule(ZrTask* task) = 0;

  const std::wstring& getName() const { return m_name; }
  int getNumThreads() const;
  ZrTaskLock& getLock() const { return m_lock; }

  // For owners that pump the queue; the caller holds the lock, often through
  // std::unique_lock over getLock(), which the checker cannot see: these
  // assert it instead of requiring it.
  bool isQueueEmpty() const {
    m_lock.assertHeld();
    return m_queue.empty();
  }
  size_t queueSize() const {
    m_lock.assertHeld();
    return m_queue.size();
  }
  ZrTask* firstTask() const {
    m_lock.assertHeld();
    return m_queue.first();
  }
  // Takes the first task out of the queue and runs it. The caller holds the
  // lock once; it is released while the task runs and held again on return.
  void executeTask();

 protected:
  // Gives the task the next manager sequence and inserts it; lock held.
  // Returns false when the task was not idle (then nothing changes).
  bool enqueue(ZrTask* task) ZR_REQUIRES(m_lock);
  // Runs a task already taken out of the queue; lock held once on entry and exit.
  void runTask(ZrTask* task) ZR_REQUIRES(m_lock);

  mutable ZrTaskLock m_lock;
  ZrTaskQueue<&ZrTask::m_managerLinks, &ZrTask::m_managerSequence> m_queue ZR_GUARDED_BY(m_lock);
  int m_numThreads ZR_GUARDED_BY(m_lock) = 1;
  // "framework.task_manager" and "perf.framework.task_manager", kept at hand
  // for the hot paths.
  ZrLogger* const m_log;
  ZrLogger* const m_perfLog;

 private:
  friend class ZrTask;
  friend class ZrTaskGroup;

  // Signalled when a task that a cancel waits for has finished running.
  ZrTaskCondition m_taskFinished;
  std::wstring m_name;
};
