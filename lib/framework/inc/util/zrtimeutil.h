#pragma once
// Wall-clock time, sleeping and ending the process at once.
//
// The wall-clock readings come from ZrClock::current(), so a test's manual
// clock sets them too; sleepMillis always sleeps in real time.
//
// Free functions without state; any thread may call them.

#include <cstdint>

namespace zr {

// Exit code of a process ended by a fatal unhandled exception (the thread
// pools use it). The older client ended such a process with 0, which told the
// caller a crash was a success.
constexpr int kFatalExitCode = 70;

// Wall clock, whole seconds since 1970-01-01 UTC.
int64_t currentTimeSeconds();
// Wall clock, milliseconds since 1970-01-01 UTC.
int64_t currentTimeMillis();
// Sleeps the calling thread for ms milliseconds (resumed after signals).
void sleepMillis(uint32_t ms);
// Ends the process at once with the exit code (_exit): no destructors, no
// atexit handlers, no stream flushing.
[[noreturn]] void terminateProcess(int exitCode = 0);

}  // namespace zr

using zr::currentTimeMillis;
using zr::currentTimeSeconds;
using zr::sleepMillis;
using zr::terminateProcess;
