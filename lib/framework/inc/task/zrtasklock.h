#pragma once
// ZrTaskLock: the recursive lock of a task manager. The same thread may take
// it again while holding it. Taking a free lock is one atomic instruction. A
// thread that finds the lock held looks at it again every microsecond or two
// (the lock is normally held for well under a microsecond around queue
// changes), reading the lock word without writing it, so the holder can take
// the lock back several times in a row while its cache line stays put; after
// some tens of microseconds it sleeps in the kernel. Releasing the lock
// enters the kernel only when a thread sleeps on it.
//
// The lock fills a cache line of its own, so the threads spinning on it do
// not pull the data it guards away from the thread that holds it.
//
// ZrTaskLockGuard holds it for a scope and can step out of it and back in.
// Both are annotated so clang's -Wthread-safety checks the fields marked
// ZR_GUARDED_BY(m_lock) (see platform/zrthreadannotations.h); the checker
// does not know about recursion, and std::lock_guard and std::unique_lock,
// which also work over the lock, are invisible to it.
//
// Thread safety: a lock; ZrTaskCondition waits on it.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>  // std::lock_guard and std::unique_lock over the lock

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZR_CAPABILITY("mutex") alignas(64) ZrTaskLock {
 public:
  ZrTaskLock() = default;
  ZrTaskLock(const ZrTaskLock&) = delete;
  ZrTaskLock& operator=(const ZrTaskLock&) = delete;

  void lock() ZR_ACQUIRE() {
    const pthread_t self = pthread_self();
    if (m_owner.load(std::memory_order_relaxed) == self) {
      ++m_count;
      return;
    }
    uint32_t expected = kFree;
    if (!m_word.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      lockContended();
    }
    m_owner.store(self, std::memory_order_relaxed);
    m_count = 1;
  }

  bool try_lock() ZR_TRY_ACQUIRE(true) {
    const pthread_t self = pthread_self();
    if (m_owner.load(std::memory_order_relaxed) == self) {
      ++m_count;
      return true;
    }
    uint32_t expected = kFree;
    if (!m_word.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      return false;
    }
    m_owner.store(self, std::memory_order_relaxed);
    m_count = 1;
    return true;
  }

  void unlock() ZR_RELEASE() {
    if (--m_count != 0) return;
    m_owner.store(pthread_t(), std::memory_order_relaxed);
    if (m_word.exchange(kFree, std::memory_order_release) == kLockedWithSleepers) wakeOne();
  }

  // Whether the calling thread holds the lock.
  bool isHeldByCurrentThread() const { return m_owner.load(std::memory_order_relaxed) == pthread_self(); }

  // Tells the checker the lock is held where it cannot see it.
  void assertHeld() const ZR_ASSERT_CAPABILITY(this) {}

 private:
  friend class ZrTaskCondition;

  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kLockedWithSleepers = 2;

  void lockContended();
  void wakeOne();

  // Releases every level the calling thread holds; relock takes the lock
  // again with that many levels.
  unsigned unlockAll() ZR_RELEASE() {
    const unsigned count = m_count;
    m_count = 1;
    unlock();
    return count;
  }
  void relock(unsigned count) ZR_ACQUIRE() {
    lock();
    m_count = count;
  }

  std::atomic<uint32_t> m_word{kFree};
  unsigned m_count = 0;
  std::atomic<pthread_t> m_owner{};
};

// Holds a ZrTaskLock for a scope; unlock and lock step out of the lock and
// back in.
using ZrTaskLockGuard = ZrUniqueLock<ZrTaskLock>;
