#pragma once
// The relay scheduling's one fatal rule: a full internal queue (which
// cannot happen while blocks count 0 bytes) means the process can no longer
// keep its promises to its peers. ZR_RELAY_FATAL logs the message at error
// level with the source file and line of the call, then ends the process at
// once with kFatalExitCode, a failure code: a process that gives up must
// not report success to whatever supervises it.
//
// Thread safety: any thread. setProcessStopper is for tests, set before the
// code under test runs.

#include <functional>

#include "log/zrlog.h"

namespace zr_relay_server {

inline constexpr int kFatalExitCode = 1;

// Called with the exit code before the process ends; a test's stopper
// throws to take the place of the end. Null restores the plain end.
using ProcessStopper = std::function<void(int exitCode)>;
void setProcessStopper(ProcessStopper stopper);

// Runs the stopper, then ends the process with kFatalExitCode.
[[noreturn]] void endProcess();

}  // namespace zr_relay_server

#define ZR_RELAY_FATAL(logger, expr)        \
  do {                                      \
    ZR_LOG_LOC(logger, ZR_LOG_ERROR, expr); \
    ::zr_relay_server::endProcess();        \
  } while (0)
