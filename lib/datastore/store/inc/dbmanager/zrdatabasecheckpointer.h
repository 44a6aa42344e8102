#pragma once
// ZrDatabaseCheckpointer: the background thread that checkpoints the open
// databases. It runs one pass (the database manager's checkpointAll) every
// 15 seconds of the project clock, from the moment it is constructed until
// it is destroyed. The wait runs on the clock that was current at
// construction, so a test that overrides the clock with a ZrManualClock
// drives the passes by advancing it.
//
// A pass that throws is logged and the thread goes on with the next
// interval; nothing escapes the thread.
//
// Thread safety: construct and destroy on one thread (the database
// manager, under its lock); the destructor wakes the worker, waits for the
// pass in hand to end and joins it, so it must not run inside a pass.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/zrmutex.h"
#include "util/zrclock.h"

class ZrLogger;

class ZrDatabaseCheckpointer {
 public:
  static constexpr int32_t kIntervalSeconds = 15;
  // The worker's name for debuggers and tools (at most 15 bytes).
  static constexpr const char* kThreadName = "ZrDbCheckpoint";

  // Spawns the worker, which calls pass once per interval. Throws
  // ZrSysException when the thread cannot be spawned.
  explicit ZrDatabaseCheckpointer(std::function<void()> pass);
  // Stops the worker and joins it.
  ~ZrDatabaseCheckpointer();
  ZrDatabaseCheckpointer(const ZrDatabaseCheckpointer&) = delete;
  ZrDatabaseCheckpointer& operator=(const ZrDatabaseCheckpointer&) = delete;

  int32_t intervalSeconds() const { return kIntervalSeconds; }
  std::thread::id threadId() const { return m_thread.get_id(); }

 private:
  void run();
  // Waits until the clock reaches deadline (false) or a stop is asked for
  // (true).
  bool waitForStop(ZrClock::TimePoint deadline);

  ZrLogger* m_log;
  ZrClock& m_clock;
  std::function<void()> m_pass;
  // Guards m_stopRequested and m_alarmRang.
  ZrMutex m_mutex;
  std::condition_variable m_wake;
  // The stop latch: set once, by the destructor.
  bool m_stopRequested ZR_GUARDED_BY(m_mutex) = false;
  // Set by the clock's alarm when the current wait's deadline has come.
  bool m_alarmRang ZR_GUARDED_BY(m_mutex) = false;
  std::thread m_thread;
};
