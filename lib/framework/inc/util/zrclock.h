#pragma once
// ZrClock: the one source of time for code whose behaviour depends on it
// (time-outs, deadlines, time stamps). Such code asks ZrClock::current()
// instead of std::chrono or the C library, so that a test can put a
// ZrManualClock in its place for the test's scope and move time by hand
// instead of sleeping.
//
// A clock gives two readings: now(), monotonic (never goes back, unrelated
// to the calendar) for intervals and deadlines, and wallMillis(),
// milliseconds since 1970-01-01 UTC, for time stamps. Time points of
// different clocks must not be mixed: code that works with a deadline keeps
// the clock it took the deadline from.
//
// Code that waits for a deadline inside another blocking call (poll, a
// condition variable, libcurl) waits with a real time limit as usual and
// holds a ZrClock::Alarm for the wait: the real clock ignores it, a manual
// clock calls the alarm's wake function once its time reaches the deadline,
// so that the waiting code looks at the clock again at once.
//
// Thread safety: every operation may be called from any thread. current()
// and ScopedOverride use an atomic pointer; the clock set must outlive its
// override and every use of it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/zrmutex.h"

class ZrClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  ZrClock() = default;
  ZrClock(const ZrClock&) = delete;
  ZrClock& operator=(const ZrClock&) = delete;
  virtual ~ZrClock() = default;

  // The clock in use: the real clock unless a ScopedOverride is in force.
  static ZrClock& current();
  // The system's clocks; never destroyed.
  static ZrClock& real();

  // Monotonic time.
  virtual TimePoint now() const = 0;
  // Wall-clock time, milliseconds since 1970-01-01 UTC.
  virtual int64_t wallMillis() const = 0;
  // Blocks the calling thread until now() reaches deadline.
  virtual void sleepUntil(TimePoint deadline) = 0;

  // Makes clock the current clock until destruction, which restores the one
  // before. Overrides nest; they end in the reverse order of their start.
  class ScopedOverride {
   public:
    explicit ScopedOverride(ZrClock& clock);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

   private:
    ZrClock* m_previous;
  };

  // Set for the time of one wait: a clock moved by hand calls wake each time
  // it is moved to or past the deadline while the alarm exists. wake runs on
  // the moving thread with the clock's lock held: it must be quick (set a
  // flag, wake a poll) and must not call the clock. Once the destructor has
  // returned, wake is no longer called.
  class Alarm {
   public:
    Alarm(ZrClock& clock, TimePoint deadline, std::function<void()> wake);
    ~Alarm();
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    TimePoint deadline() const { return m_deadline; }

   private:
    friend class ZrManualClock;

    ZrClock& m_clock;
    TimePoint m_deadline;
    std::function<void()> m_wake;
  };

 protected:
  // Keep or forget an alarm; the real clock does neither.
  virtual void arm(Alarm& /*alarm*/) {}
  virtual void disarm(Alarm& /*alarm*/) {}
};

// ZrManualClock: a clock for tests that stands still until advanced. It
// starts at a fixed monotonic time and at wall time kDefaultWallMillis (or
// the one given). advance moves both readings; sleepers and alarms whose
// deadline it reaches wake. awaitWaiters lets a test move time only once
// the code under test waits for it.
//
// Thread safety: any thread may read, advance or wait; one lock guards the
// time, the sleepers and the alarms.
class ZrManualClock : public ZrClock {
 public:
  // 2023-11-14 22:13:20 UTC.
  static constexpr int64_t kDefaultWallMillis = 1'700'000'000'000;

  explicit ZrManualClock(int64_t wallMillis = kDefaultWallMillis);
  ~ZrManualClock() override;

  TimePoint now() const override;
  int64_t wallMillis() const override;
  // Returns once another thread has advanced the clock to deadline.
  void sleepUntil(TimePoint deadline) override;

  // Moves time forward by step (a negative step does nothing) and wakes
  // the sleepers and alarms whose deadline has come.
  void advance(Duration step);
  // Sets the wall clock alone, as a system clock adjustment would; the
  // monotonic time does not move.
  void setWallMillis(int64_t wallMillis);
  // Blocks the caller for at most limit of real time until at least count
  // threads sleep on the clock or hold alarms with deadlines still ahead.
  // True when they do.
  bool awaitWaiters(size_t count, std::chrono::milliseconds limit);

 protected:
  void arm(Alarm& alarm) override;
  void disarm(Alarm& alarm) override;

 private:
  size_t waitersLocked() const ZR_REQUIRES(m_lock);

  mutable ZrMutex m_lock;
  // Woken when time moves (for sleepers) and when a wait starts (for
  // awaitWaiters).
  std::condition_variable m_changed;
  TimePoint m_now ZR_GUARDED_BY(m_lock);
  int64_t m_wallMillis ZR_GUARDED_BY(m_lock);
  std::vector<TimePoint> m_sleepers ZR_GUARDED_BY(m_lock);
  std::vector<Alarm*> m_alarms ZR_GUARDED_BY(m_lock);
};
