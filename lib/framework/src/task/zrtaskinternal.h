#pragma once
// Pieces shared by the task sources; not part of the library's interface.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

class ZrLogger;
class ZrTask;

namespace zrtask {

// The monotonic clock in nanoseconds (never 0 on a running system).
inline int64_t monotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "framework.task_manager" and "perf.framework.task_manager".
ZrLogger* log();
ZrLogger* perfLog();

// The readable name of a class ("ZrInvokeTask<void, int>").
std::wstring className(const std::type_info& type);

// Log lines of the paths every task takes, written out of line so that those
// paths keep small stack frames; callers test the logger's level first.
// "<manager><what><task address>", e.g. "Pool - schedule task: 0x...".
[[gnu::noinline]] void logTask(ZrLogger* logger, int level, const std::wstring& manager, const wchar_t* what,
                               const ZrTask* task);
// "<manager> - execute task <class name of the task>".
[[gnu::noinline]] void logTaskClass(ZrLogger* logger, int level, const std::wstring& manager, const ZrTask* task);
// "Number of tasks pending=<count>".
[[gnu::noinline]] void logPending(ZrLogger* logger, size_t count);
// A task's escaped exception at level 1 through "framework.task_manager",
// with this file's name and line in front: "<prefix><text>".
[[gnu::noinline]] void logUnhandled(const wchar_t* prefix, std::wstring_view text);
[[gnu::noinline]] void logUnhandled(const wchar_t* prefix, std::string_view text);

}  // namespace zrtask
