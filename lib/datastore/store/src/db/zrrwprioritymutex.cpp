/*
 * Grants shared or exclusive access by priority, with level 0 served first. One mutex guards the
 * state: m_refCount is -1 under a writer, 0 when free and otherwise the number of readers, and
 * each level counts its waiters. Acquirers loop until the count and the waiters ahead of them
 * allow entry, and the release that frees the lock wakes those whose turn it is.
 */
#include "db/zrrwprioritymutex.h"

#include "log/zrlog.h"
#include "platform/zrmutex.h"

ZrRWPriorityMutex::ZrRWPriorityMutex() : m_log(zrGetLogger(L"framework.rw_priority_mutex")) {}

ZrRWPriorityMutex::~ZrRWPriorityMutex() = default;

// Priorities past the last level share it, which keeps the array indexes in range.
unsigned ZrRWPriorityMutex::clampLevel(unsigned priority) { return priority < kLevels ? priority : kLevels - 1; }

void ZrRWPriorityMutex::acquireRead(unsigned priority) {
  const unsigned level = clampLevel(priority);
  ZrMutexLock lock(m_mutex);
  for (;;) {
    bool writerAhead = false;
    // The reader's own level is included, so a stream of new readers cannot hold off a writer of
    // equal priority. A reader at level 1 yields to writers waiting at 0 or 1, not at 2.
    for (unsigned l = 0; l <= level; ++l) {
      writerAhead = writerAhead || m_waitingWriters[l] != 0;
    }
    if (m_refCount != -1 && !writerAhead) {
      ++m_refCount;
      ZR_LOG(m_log, ZR_LOG_DEBUG1, L"acquireRead: refCount = " << m_refCount);
      return;
    }
    ++m_waitingReaders[level];
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"acquireRead: wait, priority = " << level << L", count = " << m_waitingReaders[level]);
    // Waking grants nothing: the loop tests the state again, which also covers spurious wakeups.
    m_readers[level].wait(lock.unique());
    --m_waitingReaders[level];
  }
}

void ZrRWPriorityMutex::acquireWrite(unsigned priority) {
  const unsigned level = clampLevel(priority);
  ZrMutexLock lock(m_mutex);
  for (;;) {
    bool waiterAhead = false;
    // The writer's own level is left out. Readers already yield to writers of their level, so
    // yielding in return would leave both waiting for each other.
    for (unsigned l = 0; l < level; ++l) {
      waiterAhead = waiterAhead || m_waitingReaders[l] != 0 || m_waitingWriters[l] != 0;
    }
    if (m_refCount == 0 && !waiterAhead) {
      m_refCount = -1;
      ZR_LOG(m_log, ZR_LOG_DEBUG1, L"acquireWrite: refCount = -1");
      return;
    }
    ++m_waitingWriters[level];
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"acquireWrite: wait, priority = " << level << L", count = " << m_waitingWriters[level]);
    m_writers[level].wait(lock.unique());
    --m_waitingWriters[level];
  }
}

void ZrRWPriorityMutex::release() {
  ZrMutexLock lock(m_mutex);
  if (m_refCount == 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Unable to release lock because nothing was locked");
    return;
  }
  // The count tells the mode, so readers and writers share this call: -1 becomes 0, and 3 readers
  // become 2 with nobody woken.
  m_refCount = m_refCount == -1 ? 0 : m_refCount - 1;
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"release: refCount = " << m_refCount);
  if (m_refCount != 0) {
    return;
  }
  // Readers are woken level by level up to the first level with a waiting writer, which is
  // signalled only if no readers were. With readers waiting at 0 and 2 and a writer at 1, the
  // level 0 readers wake and the scan stops; their last release then signals the writer.
  bool readersWoken = false;
  for (unsigned level = 0; level < kLevels; ++level) {
    if (m_waitingWriters[level] != 0) {
      if (!readersWoken) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2, L"release: signal write, priority = " << level);
        m_writers[level].notify_one();
      }
      break;
    }
    if (m_waitingReaders[level] != 0) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"release: signal read, priority = " << level);
      m_readers[level].notify_all();
      readersWoken = true;
    }
  }
}

int32_t ZrRWPriorityMutex::getRefCount() {
  ZrMutexLock lock(m_mutex);
  return m_refCount;
}

unsigned ZrRWPriorityMutex::getWaitingReaders(unsigned priority) {
  ZrMutexLock lock(m_mutex);
  return m_waitingReaders[clampLevel(priority)];
}

unsigned ZrRWPriorityMutex::getWaitingWriters(unsigned priority) {
  ZrMutexLock lock(m_mutex);
  return m_waitingWriters[clampLevel(priority)];
}
