#pragma once
// Pieces shared by the task sources; not part of the library's interface.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

class ZrLogger;
class ZrTask;

// Signalled by the thread that ran a task when a cancel waits for it; waited
// on with the manager's lock.
struct ZrTaskCompletion {
  std::condition_variable_any cond;
};

namespace zrtask {

// The monotonic clock in nanoseconds (never 0 on a running system).
inline int64_t monotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "framework.task_manager" and "perf.framework.task_manager".
ZrLogger* log();
ZrLogger* perfLog();

// Tasks whose deletion a pool worker puts off until it next runs without the
// manager's lock, so destructors never run under it on the hot path.
struct DeferredDeletes {
  bool active = false;
  std::vector<ZrTask*> tasks;
};
DeferredDeletes& deferredDeletes();
// Deletes the calling thread's deferred tasks; called without the lock.
void deleteDeferred();

// The readable name of a class ("ZrInvokeTask<void, int>").
std::wstring className(const std::type_info& type);

}  // namespace zrtask
