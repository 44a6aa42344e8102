#pragma once
// ZrMutex and ZrMutexLock: a plain (non-recursive) mutex and its scoped
// holder, annotated so clang's -Wthread-safety checks the members marked
// ZR_GUARDED_BY and the functions marked ZR_REQUIRES (see
// platform/zrthreadannotations.h). A condition variable waits through the
// holder's unique():
//
//   ZrMutexLock lock(m_mutex);
//   m_changed.wait(lock.unique(), [&] { return m_ready; });
//
// Thread safety: any thread; the mutex is not recursive, so a thread that
// holds it must not take it again.

#include <mutex>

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
