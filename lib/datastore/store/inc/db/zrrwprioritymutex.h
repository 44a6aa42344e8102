#pragma once
// ZrRWPriorityMutex: the reader/writer lock with which a local volume
// serialises use of a database that does not lock for itself. Any number of
// readers or one writer hold it; every acquire names a priority level, 0 the
// more urgent and 1 the background level, so that urgent work overtakes
// background work:
// - a writer waiting at a level holds back new readers of that level and of
//   every lower level, while readers of a higher level go ahead of it;
// - a writer also yields to readers and writers waiting at any higher level;
// - on the last release the readers of a level are woken together, the
//   writers of a level one at a time; a woken thread tests again, so a
//   wake-up never grants the lock by itself.
//
// Not re-entrant: a thread that holds the mutex must not acquire it again.
//
// Thread safety: every operation may be called from any thread; the inner
// mutex is held only inside the three operations.

#include <condition_variable>
#include <cstdint>

#include "platform/zrmutex.h"

class ZrLogger;

class ZrRWPriorityMutex {
 public:
  static constexpr unsigned kHighPriority = 0;
  static constexpr unsigned kLowPriority = 1;
  static constexpr unsigned kLevels = 2;

  ZrRWPriorityMutex();
  ZrRWPriorityMutex(const ZrRWPriorityMutex&) = delete;
  ZrRWPriorityMutex& operator=(const ZrRWPriorityMutex&) = delete;
  ~ZrRWPriorityMutex();

  // Block until the side is granted. A priority above the lowest level is
  // taken as the lowest level.
  void acquireRead(unsigned priority);
  void acquireWrite(unsigned priority);
  // Gives back whichever side the caller holds; logs and changes nothing
  // when the mutex is not held.
  void release();

  // For tests and diagnostics: 0 free, -1 one writer, n > 0 readers.
  int32_t getRefCount();
  // Threads waiting at a level.
  unsigned getWaitingReaders(unsigned priority);
  unsigned getWaitingWriters(unsigned priority);

 private:
  static unsigned clampLevel(unsigned priority);

  ZrLogger* const m_log;
  int32_t m_refCount ZR_GUARDED_BY(m_mutex) = 0;
  unsigned m_waitingReaders[kLevels] ZR_GUARDED_BY(m_mutex) = {0, 0};
  unsigned m_waitingWriters[kLevels] ZR_GUARDED_BY(m_mutex) = {0, 0};
  ZrMutex m_mutex;
  std::condition_variable m_readers[kLevels];
  std::condition_variable m_writers[kLevels];
};
