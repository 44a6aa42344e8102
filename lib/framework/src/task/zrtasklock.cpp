#include "task/zrtasklock.h"

#include <sched.h>

#include "zrfutex.h"

namespace {

// A thread that finds the lock held looks again only after about as long as
// a few holds of the lock last (64 pauses, 1 to 3 microseconds), so that the
// holder can take the lock back several times in a row without the lock's
// cache line moving between the cores; under a steady stream of tasks the
// poster and a worker then take turns in runs of tasks instead of handing
// the lock over for every one.
constexpr int kPausesPerRound = 64;
// Rounds of polling before the thread sleeps in the kernel; the later ones
// yield the processor instead of pausing, in case the holder waits for it.
constexpr int kSpinRounds = 16;
constexpr int kPausingRounds = 8;

}  // namespace

void ZrTaskLock::lockContended() {
  // A thread that has slept must leave the lock marked as having sleepers
  // when it takes it: it cannot know whether others still sleep.
  uint32_t taken = kLocked;
  for (;;) {
    for (int round = 0; round < kSpinRounds; ++round) {
      if (round < kPausingRounds) {
        for (int i = 0; i < kPausesPerRound; ++i) zrtask::cpuRelax();
      } else {
        sched_yield();
      }
      if (m_word.load(std::memory_order_relaxed) == kFree) {
        uint32_t expected = kFree;
        if (m_word.compare_exchange_weak(expected, taken, std::memory_order_acquire, std::memory_order_relaxed)) {
          return;
        }
      }
    }
    // Mark the lock as having sleepers, so the holder wakes one on release.
    if (m_word.exchange(kLockedWithSleepers, std::memory_order_acquire) == kFree) return;
    zrtask::futexWait(&m_word, kLockedWithSleepers, 0);
    // Woken: poll again before sleeping again, as the lock is often taken
    // back by a running thread before a woken one gets to it.
    taken = kLockedWithSleepers;
  }
}

void ZrTaskLock::wakeOne() { zrtask::futexWake(&m_word, 1); }
