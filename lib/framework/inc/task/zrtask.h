#pragma once
// ZrTask: one unit of work posted to a task manager (a thread pool or a
// manually pumped queue). A task is idle, queued in its manager, or running on
// one of the manager's threads. Tasks without delay have no due time and run
// before every delayed task; among tasks due at the same time a higher
// priority runs first, then the one queued earlier.
//
// A task may belong to one task group while it waits there; onComplete does
// the group's bookkeeping after the task ran or was cancelled and, when the
// group owns the task, deletes it.
//
// Thread safety: the task's state, group and sequence numbers are guarded by
// its manager's lock. cancel may be called from any thread but the one
// running the task; it waits for a running task to finish. Deleting a task
// cancels it first.

#include <ace/Time_Value.h>

#include <cstddef>
#include <cstdint>
#include <new>

class ZrTask;
class ZrTaskGroup;
class ZrTaskManager;

// Links a task into a queue (see ZrTaskQueue): the tasks without delay and
// priority in a plain list, the others in their run of equal due time and
// priority.
struct ZrTaskLinks {
  ZrTask* prev = nullptr;
  ZrTask* next = nullptr;
};
template <ZrTaskLinks ZrTask::*Links, uint64_t ZrTask::*Sequence>
class ZrTaskQueue;

// Tasks start on a cache line of their own and are kept small (a bound-call
// task with one argument fills two lines): a task is built on one thread and
// run on another, so every line it spans crosses between the two, and a line
// shared with a neighbour would be pulled to and fro.
class alignas(64) ZrTask {
 public:
  // States of a task.
  static constexpr int32_t kIdle = 0;
  static constexpr int32_t kQueued = 1;
  static constexpr int32_t kRunning = 2;

  // The manager defaults to the process-wide default pool. The due time is
  // now plus the delay, or none when the delay is zero.
  explicit ZrTask(int32_t priority = 0, ZrTaskManager* manager = nullptr,
                  const ACE_Time_Value& delay = ACE_Time_Value::zero);
  ZrTask(const ZrTask&) = delete;
  ZrTask& operator=(const ZrTask&) = delete;
  virtual ~ZrTask();

  // Task memory is recycled through per-thread caches: tasks are usually
  // made on one thread and deleted on a pool thread, which the general heap
  // handles poorly.
  static void* operator new(size_t size);
  static void* operator new(size_t size, std::align_val_t align);
  static void operator delete(void* block, size_t size) noexcept;
  static void operator delete(void* block, size_t size, std::align_val_t align) noexcept;

  // Takes the task out of its manager's queue, waits when it is running,
  // then calls onComplete.
  virtual void cancel();
  // The task's work.
  virtual void execute() = 0;
  // Group bookkeeping after the task ran or was cancelled; nothing for a
  // task without group. May delete the task (one its group owns): the caller
  // must not touch the task afterwards.
  virtual void onComplete();

  // Hands an idle task to its manager; does nothing otherwise.
  void schedule();
  // Gives the task the due time now plus the delay (none for a zero delay),
  // as the constructor does. Only for a task that no manager or group holds
  // yet: its creator calls it before handing the task on.
  void setDelay(const ACE_Time_Value& delay);

  ZrTaskManager* getTaskManager() const { return m_manager; }
  // The group the task waits in; read under the manager's lock.
  ZrTaskGroup* getTaskGroup() const { return m_group; }
  int32_t getPriority() const { return m_priority; }
  // Wall-clock time of construction.
  ACE_Time_Value getCreationTime() const;
  // The state (kIdle, kQueued, kRunning); read under the manager's lock.
  int32_t getState() const { return m_state; }
  // The kernel id of the thread running the task, 0 when not running.
  uint32_t getRunningThread() const { return m_runningThread; }

  // Whether the task has a due time (it was created with a delay).
  bool hasDueTime() const { return m_dueNs != 0; }
  // Whether the task may run now: no due time, or the due time has passed.
  bool isDue() const { return m_dueNs == 0 || dueTimePassed(); }
  // Time left until the due time; zero when the task is due.
  ACE_Time_Value timeUntilDue() const;

 protected:
  // Cancels the task on its way to destruction: like cancel, but the group
  // bookkeeping never deletes it. A subclass whose members the task's work
  // uses calls this first in its own destructor, so no worker can run the
  // task while it is being taken apart.
  void cancelForDestruction();

 private:
  friend class ZrTaskManager;
  friend class ZrThreadTaskManager;
  friend class ZrTaskGroup;
  template <ZrTaskLinks ZrTask::*, uint64_t ZrTask::*>
  friend class ZrTaskQueue;

  bool dueTimePassed() const;

  // Completed tasks owned by their group that a pool worker deletes only once
  // it no longer holds the manager's lock (see deleteDeferred).
  static void deferDeletes(bool on);
  static void deleteDeferred();

  ZrTaskManager* m_manager;
  ZrTaskGroup* m_group = nullptr;
  // Due time on the monotonic clock in nanoseconds; 0 means none.
  int64_t m_dueNs = 0;
  int32_t m_priority;
  int32_t m_state = kIdle;
  uint32_t m_runningThread = 0;
  bool m_destroying = false;
  // Whether the group the task was added to deletes it (addTask) or only
  // detaches it (addUnownedTask).
  bool m_ownedByGroup = false;
  // Set when the group's bookkeeping deletes the task: it is idle, in no
  // queue and in no group, so its destruction needs no lock.
  bool m_released = false;
  // Set while a cancel waits for the running task to finish; the thread
  // that ran it then signals the manager's task-finished condition.
  bool m_cancelWaiting = false;
  // Wall-clock creation time in microseconds since 1970.
  int64_t m_creationUs;
  uint64_t m_managerSequence = 0;
  uint64_t m_groupSequence = 0;
  // Queue links of the manager's and the group's queue.
  ZrTaskLinks m_managerLinks;
  ZrTaskLinks m_groupLinks;
};

namespace zrtask {

// Asks the processor to fetch a cache line that the calling thread is about
// to write, in the state that allows writing (a plain prefetch would fetch it
// shared and the write would have to ask the other cores again).
inline void prefetchForWrite(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address, 1, 3);
#endif
}

}  // namespace zrtask
