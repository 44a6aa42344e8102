#include "task/zrtasklock.h"

ZrTaskLock::ZrTaskLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Spins a little before sleeping (glibc's adaptive mutex).
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

ZrTaskLock::~ZrTaskLock() { pthread_mutex_destroy(&m_mutex); }
