#pragma once
// ZrClosureTask: a task that runs a std::function once, with the delay and
// priority of any task. It stands for the small hand-written task classes
// whose execute only calls a stored function ("run this later on that
// pool"). Its function is copied in, so it must be copyable; what the
// function holds is freed when the task is destroyed, whether it ran or not
// (a group it was handed to deletes it after it ran or was cancelled).
//
// The short way to post one on a group is ZrClosureTask::post:
//
//   ZrClosureTask::post(group, [this] { syncSharedFolders(); });
//   ZrClosureTask::post(group, [this, path] { restart(path); }, ACE_Time_Value(delaySeconds));
//
// A task made directly (std::make_unique<ZrClosureTask>(fn, manager, delay))
// goes wherever a ZrTask goes: a group's addTask, a manager's schedule, or a
// ZrDueTaskTimer.
//
// Thread safety: as ZrTask. The function runs on a thread of the task's
// manager.

#include <cstdint>
#include <functional>

#include "task/zrtask.h"

class ZrTaskGroup;
class ZrTaskManager;

class ZrClosureTask final : public ZrTask {
 public:
  // The manager defaults to the process-wide default pool; a group the task
  // is added to makes its own manager the task's.
  explicit ZrClosureTask(std::function<void()> fn, ZrTaskManager* manager = nullptr,
                         const ACE_Time_Value& delay = ACE_Time_Value::zero, int32_t priority = 0);
  ~ZrClosureTask() override;

  // Adds a task running fn to the group (on the group's manager), due after
  // the delay; the group deletes it after it ran or was cancelled.
  static void post(ZrTaskGroup* group, std::function<void()> fn, const ACE_Time_Value& delay = ACE_Time_Value::zero,
                   int32_t priority = 0);

  void execute() override;

 private:
  std::function<void()> m_fn;
};
