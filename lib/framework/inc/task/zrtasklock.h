#pragma once
// ZrTaskLock: the recursive lock of a task manager. The same thread may take
// it again while holding it; a waiting thread first spins briefly (the lock
// is normally held for a few hundred nanoseconds around queue changes) and
// then sleeps in the kernel, instead of sleeping at once as a plain recursive
// mutex does, which under a steady stream of tasks turns every hand-over into
// two system calls.
//
// Thread safety: a lock, usable with std::lock_guard, std::unique_lock and
// std::condition_variable_any (which releases one level of holding).

#include <pthread.h>

#include <atomic>
#include <mutex>  // std::lock_guard and std::unique_lock over the lock

class ZrTaskLock {
 public:
  ZrTaskLock();
  ~ZrTaskLock();
  ZrTaskLock(const ZrTaskLock&) = delete;
  ZrTaskLock& operator=(const ZrTaskLock&) = delete;

  void lock() {
    const pthread_t self = pthread_self();
    if (m_owner.load(std::memory_order_relaxed) == self) {
      ++m_count;
      return;
    }
    pthread_mutex_lock(&m_mutex);
    m_owner.store(self, std::memory_order_relaxed);
    m_count = 1;
  }
  bool try_lock() {
    const pthread_t self = pthread_self();
    if (m_owner.load(std::memory_order_relaxed) == self) {
      ++m_count;
      return true;
    }
    if (pthread_mutex_trylock(&m_mutex) != 0) return false;
    m_owner.store(self, std::memory_order_relaxed);
    m_count = 1;
    return true;
  }
  void unlock() {
    if (--m_count == 0) {
      m_owner.store(pthread_t(), std::memory_order_relaxed);
      pthread_mutex_unlock(&m_mutex);
    }
  }

 private:
  pthread_mutex_t m_mutex;
  std::atomic<pthread_t> m_owner{};
  unsigned m_count = 0;
};
