#pragma once
// ZrMutex and ZrMutexLock: a plain (non-recursive) mutex and its scoped
// holder; ZrSharedMutex with ZrWriterLock and ZrReaderLock: a reader/writer
// lock and its scoped holders. All are annotated so clang's -Wthread-safety
// checks the members marked ZR_GUARDED_BY and the functions marked
// ZR_REQUIRES (see platform/zrthreadannotations.h). A condition variable
// waits through the ZrMutexLock's unique():
//
//   ZrMutexLock lock(m_mutex);
//   m_changed.wait(lock.unique(), [&] { return m_ready; });
//
// Thread safety: any thread; no lock here is recursive, so a thread that
// holds one must not take it again.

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

// The write side of a ZrSharedMutex for a scope. unlock and lock let the
// scope step out of the lock and back in (held again when the scope ends,
// or not: the destructor gives back only what is held).
class ZR_SCOPED_CAPABILITY ZrWriterLock {
 public:
  explicit ZrWriterLock(ZrSharedMutex& mutex) ZR_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~ZrWriterLock() ZR_RELEASE() {
    if (m_held) m_mutex.unlock();
  }
  ZrWriterLock(const ZrWriterLock&) = delete;
  ZrWriterLock& operator=(const ZrWriterLock&) = delete;

  void unlock() ZR_RELEASE() {
    m_mutex.unlock();
    m_held = false;
  }
  void lock() ZR_ACQUIRE() {
    m_mutex.lock();
    m_held = true;
  }

 private:
  ZrSharedMutex& m_mutex;
  bool m_held = true;
};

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
