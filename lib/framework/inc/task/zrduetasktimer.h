#pragma once
// ZrDueTaskTimer: puts tasks into task groups once the project clock
// (ZrClock) reaches their due time. Users: the local volume's slow-query
// reporters (an execution watches its reporter group, the reporters
// schedule their successors one second ahead, and the end of the execution
// unwatches the group before it stops it), the upload queue's retries and
// the client file quota manager's recalculations and retries.
//
// A task scheduled for a group that is not watched is deleted at once, so
// nothing reaches a group after unwatch has returned. Tasks due at the same
// time reach their groups in the order they were scheduled.
//
// One thread of its own ("ZrDueTaskTimer") waits for the earliest due time;
// it starts with the first task and ends with the timer. A manual clock
// moved past a due time wakes it through an alarm; a real clock rings none,
// so the wait is also bounded by the real time left.
//
// Thread safety: every operation may be called from any thread. The timer's
// lock is taken after the clock's (alarms) and before a task manager's
// (adding a task); the clock is never read under it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "util/zrclock.h"

class ZrTask;
class ZrTaskGroup;

class ZrDueTaskTimer {
 public:
  // Reads the clock current at construction.
  ZrDueTaskTimer();
  explicit ZrDueTaskTimer(ZrClock& clock);
  ZrDueTaskTimer(const ZrDueTaskTimer&) = delete;
  ZrDueTaskTimer& operator=(const ZrDueTaskTimer&) = delete;
  // Ends the thread and deletes the tasks not yet due.
  ~ZrDueTaskTimer();

  // The name of the timer's thread.
  static constexpr wchar_t kThreadName[] = L"ZrDueTaskTimer";

  ZrClock& clock() const { return m_clock; }

  // Lets tasks reach the group until unwatch.
  void watch(ZrTaskGroup* group) ZR_EXCLUDES(m_lock);
  // Deletes the group's pending tasks; later ones are deleted as they come.
  void unwatch(ZrTaskGroup* group) ZR_EXCLUDES(m_lock);
  // Deletes the group's pending tasks; the group stays watched.
  void cancel(ZrTaskGroup* group) ZR_EXCLUDES(m_lock);
  // Adds the task to the group at due; deleted when the group is not watched.
  void schedule(ZrTaskGroup* group, std::unique_ptr<ZrTask> task, ZrClock::TimePoint due) ZR_EXCLUDES(m_lock);
  // The group's tasks not yet due.
  size_t pendingCount(const ZrTaskGroup* group) ZR_EXCLUDES(m_lock);

 private:
  struct Entry {
    ZrTaskGroup* group;
    std::unique_ptr<ZrTask> task;
  };
  using PendingMap = std::multimap<ZrClock::TimePoint, Entry>;

  void run() ZR_EXCLUDES(m_lock);
  // Moves the group's pending tasks into dropped (deleted by the caller,
  // outside the lock).
  void takePending(const ZrTaskGroup* group, PendingMap& dropped) ZR_REQUIRES(m_lock);

  ZrClock& m_clock;
  ZrMutex m_lock;
  std::condition_variable m_wake;
  std::set<const ZrTaskGroup*> m_watched ZR_GUARDED_BY(m_lock);
  PendingMap m_pending ZR_GUARDED_BY(m_lock);
  // Bumped whenever the earliest due time may have moved or an alarm rang.
  uint64_t m_generation ZR_GUARDED_BY(m_lock) = 0;
  bool m_stop ZR_GUARDED_BY(m_lock) = false;
  std::thread m_thread ZR_GUARDED_BY(m_lock);
};
