#pragma once
// ZrMutex and ZrMutexLock: a plain (non-recursive) mutex and its scoped
// holder; ZrSharedMutex with ZrWriterLock and ZrReaderLock: a reader/writer
// lock and its scoped holders; ZrRecursiveMutex and ZrRecursiveMutexLock: a
// lock a thread may take again while it holds it; ZrUniqueLock: a holder
// that can release its lock before it goes. All are annotated so clang's
// -Wthread-safety checks the members marked ZR_GUARDED_BY and the functions
// marked ZR_REQUIRES (see platform/zrthreadannotations.h). A condition
// variable waits through the holder's unique():
//
//   ZrMutexLock lock(m_mutex);
//   m_changed.wait(lock.unique(), [&] { return m_ready; });
//
// Thread safety: any thread. ZrMutex and ZrSharedMutex are not recursive,
// so a thread that holds one must not take it again. A ZrRecursiveMutex is
// only for a lock that a callback run under it takes again; its declaration
// says which. The checker does not know about recursion: a function that
// takes such a lock twice itself is refused, one that calls a function
// taking it is not.

#include <mutex>
#include <shared_mutex>

#include "platform/zrthreadannotations.h"

class ZR_CAPABILITY("mutex") ZrMutex {
 public:
  ZrMutex() = default;
  ZrMutex(const ZrMutex&) = delete;
  ZrMutex& operator=(const ZrMutex&) = delete;

  void lock() ZR_ACQUIRE() { m_mutex.lock(); }
  void unlock() ZR_RELEASE() { m_mutex.unlock(); }
  bool try_lock() ZR_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

  // Tells the checker the lock is held where it cannot see it (a callback
  // that its caller runs under the lock).
  void assertHeld() const ZR_ASSERT_CAPABILITY(this) {}

 private:
  friend class ZrMutexLock;
  std::mutex m_mutex;
};

class ZR_SCOPED_CAPABILITY ZrMutexLock {
 public:
  explicit ZrMutexLock(ZrMutex& mutex) ZR_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
  ~ZrMutexLock() ZR_RELEASE() {}
  ZrMutexLock(const ZrMutexLock&) = delete;
  ZrMutexLock& operator=(const ZrMutexLock&) = delete;

  // The held lock for std::condition_variable::wait; it is held again when
  // the wait returns.
  std::unique_lock<std::mutex>& unique() { return m_lock; }

 private:
  std::unique_lock<std::mutex> m_lock;
};

// ZrSharedMutex: a reader/writer lock (std::shared_mutex), held by one
// writer or by any number of readers; ZrWriterLock and ZrReaderLock hold a
// side for a scope. Not recursive on either side.
class ZR_CAPABILITY("shared_mutex") ZrSharedMutex {
 public:
  ZrSharedMutex() = default;
  ZrSharedMutex(const ZrSharedMutex&) = delete;
  ZrSharedMutex& operator=(const ZrSharedMutex&) = delete;

  void lock() ZR_ACQUIRE() { m_mutex.lock(); }
  void unlock() ZR_RELEASE() { m_mutex.unlock(); }
  bool try_lock() ZR_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
  void lock_shared() ZR_ACQUIRE_SHARED() { m_mutex.lock_shared(); }
  void unlock_shared() ZR_RELEASE_SHARED() { m_mutex.unlock_shared(); }
  bool try_lock_shared() ZR_TRY_ACQUIRE_SHARED(true) { return m_mutex.try_lock_shared(); }

  // Tell the checker that a side is held where it cannot see it (a scope
  // object kept beyond the function that made it).
  void assertHeld() const ZR_ASSERT_CAPABILITY(this) {}
  void assertReaderHeld() const ZR_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex m_mutex;
};

// Holds a lock (ZrMutex, ZrRecursiveMutex, the write side of a
// ZrSharedMutex, a ZrTaskLock) and may release it early and take it again
// (unlock, lock), or hold nothing (default-constructed); the destructor
// gives back only what is held. Movable, so a function can hand a held
// lock to its caller; the checker follows it only within one function.
template <typename Mutex>
class ZR_SCOPED_CAPABILITY ZrUniqueLock {
 public:
  ZrUniqueLock() = default;
  explicit ZrUniqueLock(Mutex& mutex) ZR_ACQUIRE(mutex) : m_mutex(&mutex), m_owns(true) { mutex.lock(); }
  ~ZrUniqueLock() ZR_RELEASE() {
    if (m_owns) m_mutex->unlock();
  }
  ZrUniqueLock(ZrUniqueLock&& other) noexcept : m_mutex(other.m_mutex), m_owns(other.m_owns) {
    other.m_mutex = nullptr;
    other.m_owns = false;
  }
  ZrUniqueLock& operator=(ZrUniqueLock&& other) = delete;
  ZrUniqueLock(const ZrUniqueLock&) = delete;
  ZrUniqueLock& operator=(const ZrUniqueLock&) = delete;

  // Takes the lock again after an unlock.
  void lock() ZR_ACQUIRE() {
    m_mutex->lock();
    m_owns = true;
  }
  void unlock() ZR_RELEASE() {
    m_owns = false;
    m_mutex->unlock();
  }
  bool owns_lock() const { return m_owns; }

 private:
  Mutex* m_mutex = nullptr;
  bool m_owns = false;
};

// The write side of a ZrSharedMutex for a scope; unlock and lock step out of
// the lock and back in.
using ZrWriterLock = ZrUniqueLock<ZrSharedMutex>;

// The read side of a ZrSharedMutex for a scope.
class ZR_SCOPED_CAPABILITY ZrReaderLock {
 public:
  explicit ZrReaderLock(ZrSharedMutex& mutex) ZR_ACQUIRE_SHARED(mutex) : m_mutex(mutex) { m_mutex.lock_shared(); }
  ~ZrReaderLock() ZR_RELEASE() { m_mutex.unlock_shared(); }
  ZrReaderLock(const ZrReaderLock&) = delete;
  ZrReaderLock& operator=(const ZrReaderLock&) = delete;

 private:
  ZrSharedMutex& m_mutex;
};

class ZR_CAPABILITY("mutex") ZrRecursiveMutex {
 public:
  ZrRecursiveMutex() = default;
  ZrRecursiveMutex(const ZrRecursiveMutex&) = delete;
  ZrRecursiveMutex& operator=(const ZrRecursiveMutex&) = delete;

  void lock() ZR_ACQUIRE() { m_mutex.lock(); }
  void unlock() ZR_RELEASE() { m_mutex.unlock(); }
  bool try_lock() ZR_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

  // Tells the checker the lock is held where it cannot see it.
  void assertHeld() const ZR_ASSERT_CAPABILITY(this) {}

 private:
  std::recursive_mutex m_mutex;
};

class ZR_SCOPED_CAPABILITY ZrRecursiveMutexLock {
 public:
  explicit ZrRecursiveMutexLock(ZrRecursiveMutex& mutex) ZR_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~ZrRecursiveMutexLock() ZR_RELEASE() { m_mutex.unlock(); }
  ZrRecursiveMutexLock(const ZrRecursiveMutexLock&) = delete;
  ZrRecursiveMutexLock& operator=(const ZrRecursiveMutexLock&) = delete;

 private:
  ZrRecursiveMutex& m_mutex;
};
