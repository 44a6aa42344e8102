#pragma once
// ZrCancellableWait: a wait for a time of the project clock that another
// thread may cut short. The failure reporters' tasks wait with it (for the
// user id, for the summary's due time) while they hold a thread of a pool,
// and their owners cancel it on the way to destruction. A manual clock
// ends the wait when it is moved to or past the deadline.
//
// Thread safety: waitUntil on one thread at a time; cancel and isCancelled
// from any thread. Once cancelled, every wait returns false at once.

#include <condition_variable>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "util/zrclock.h"

class ZrCancellableWait {
 public:
  explicit ZrCancellableWait(ZrClock& clock) : m_clock(clock) {}
  ZrCancellableWait(const ZrCancellableWait&) = delete;
  ZrCancellableWait& operator=(const ZrCancellableWait&) = delete;

  // True when the clock reached the deadline, false when cancelled.
  bool waitUntil(ZrClock::TimePoint deadline) ZR_EXCLUDES(m_lock);
  void cancel() ZR_EXCLUDES(m_lock);
  bool isCancelled() ZR_EXCLUDES(m_lock);

  ZrClock& clock() const { return m_clock; }

 private:
  ZrClock& m_clock;
  ZrMutex m_lock;
  std::condition_variable m_changed;
  bool m_cancelled ZR_GUARDED_BY(m_lock) = false;
  bool m_alarmRang ZR_GUARDED_BY(m_lock) = false;
};
