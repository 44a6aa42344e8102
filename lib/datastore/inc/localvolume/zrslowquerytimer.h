#pragma once
// ZrSlowQueryTimer: puts tasks into task groups once the project clock
// (ZrClock) reaches their due time. The local volume's query executions use
// it for their slow-query reporters: an execution registers its reporter
// group (watch), the reporters schedule their successors one second ahead,
// and the end of the execution drops the group (unwatch) before it stops
// it. A task scheduled for a group that is not watched is deleted at once,
// so nothing reaches a group after unwatch has returned.
//
// One thread of its own waits for the earliest due time; it starts with the
// first task and ends with the timer. A manual clock moved past a due time
// wakes it through an alarm.
//
// Thread safety: every operation may be called from any thread. The timer's
// lock is taken after the clock's (alarms) and before a task manager's
// (adding a task); the clock is never read under it.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/zrclock.h"

class ZrTask;
class ZrTaskGroup;

class ZrSlowQueryTimer {
 public:
  // Reads the clock current at construction.
  ZrSlowQueryTimer();
  ZrSlowQueryTimer(const ZrSlowQueryTimer&) = delete;
  ZrSlowQueryTimer& operator=(const ZrSlowQueryTimer&) = delete;
  // Ends the thread and deletes the tasks not yet due.
  ~ZrSlowQueryTimer();

  ZrClock& clock() const { return m_clock; }

  // Lets tasks reach the group until unwatch.
  void watch(ZrTaskGroup* group);
  // Deletes the group's pending tasks; later ones are deleted as they come.
  void unwatch(ZrTaskGroup* group);
  // Adds the task to the group at due; deleted when the group is not watched.
  void schedule(ZrTaskGroup* group, std::unique_ptr<ZrTask> task, ZrClock::TimePoint due);

 private:
  struct Pending {
    ZrClock::TimePoint due;
    ZrTaskGroup* group;
    std::unique_ptr<ZrTask> task;
  };

  void run();

  ZrClock& m_clock;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::set<ZrTaskGroup*> m_watched;
  std::vector<Pending> m_pending;
  // Bumped whenever the earliest due time may have moved or an alarm rang.
  uint64_t m_generation = 0;
  bool m_stop = false;
  std::thread m_thread;
};
