#pragma once
// ZrIdleMemoryRelease: decides when a client that has gone quiet gives back
// the memory its last burst of work left behind (the databases' caches, the
// heap's free pages). It is told at every status tick whether anything is
// under way; once nothing has been for kQuietPeriod without a break, the
// release is due, once for that quiet spell. Work that starts again arms it
// for the next spell. The first spell counts from the first tick told.
//
// Thread safety: none; the sync status manager asks it under its own lock.

#include <chrono>

#include "util/zrclock.h"

class ZrIdleMemoryRelease {
 public:
  // How long a client stays quiet before its memory goes back.
  static constexpr std::chrono::seconds kQuietPeriod{3};

  // The state at now: idle when nothing is under way. True when the
  // release is due now (the caller runs it, outside its locks).
  bool releaseDue(bool idle, ZrClock::TimePoint now);

 private:
  bool m_quiet = false;
  bool m_released = false;
  ZrClock::TimePoint m_quietSince{};
};
