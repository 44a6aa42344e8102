#include "util/zrworkerthread.h"

#include <system_error>

#include "platform/zrthread.h"

ZrWorkerThreadBase::ZrWorkerThreadBase(std::wstring name) : m_name(std::move(name)) {}

ZrWorkerThreadBase::~ZrWorkerThreadBase() {
  // The subclass has stopped the thread already; this only covers a thread
  // that was started again in between.
  stop();
}

bool ZrWorkerThreadBase::start() {
  ZrMutexLock guard(m_lock);
  if (m_running) return false;
  m_running = true;
  m_abortRequested = false;
  m_stopRequested = false;
  bool started = false;
  try {
    m_thread = std::thread(&ZrWorkerThreadBase::threadMain, this);
    started = true;
  } catch (const std::system_error&) {
    // Still counts as running; the queued tasks wait for the destructor.
  }
  for (size_t n = pendingCountLocked(); n > 0; --n) m_wakeUp.release();
  return started;
}

void ZrWorkerThreadBase::requestAbort() {
  ZrMutexLock guard(m_lock);
  if (!m_running) return;
  m_abortRequested = true;
  m_wakeUp.release();
}

void ZrWorkerThreadBase::join() {
  ZrMutexLock joinGuard(m_joinLock);
  {
    ZrMutexLock guard(m_lock);
    if (!m_running) return;
  }
  // The thread needs m_lock to finish, so wait for it without holding it.
  if (m_thread.joinable()) m_thread.join();
  ZrMutexLock guard(m_lock);
  m_running = false;
}

void ZrWorkerThreadBase::stop() {
  {
    ZrMutexLock guard(m_lock);
    if (!m_running) return;
    m_stopRequested = true;
    m_wakeUp.release();
  }
  join();
}

bool ZrWorkerThreadBase::isRunning() const {
  ZrMutexLock guard(m_lock);
  return m_running;
}

void ZrWorkerThreadBase::wakeForNewTask() {
  if (m_running) m_wakeUp.release();
}

void ZrWorkerThreadBase::threadMain() {
  zr::setCurrentThreadName(m_name);
  for (;;) {
    m_wakeUp.acquire();
    {
      ZrMutexLock guard(m_lock);
      if (m_abortRequested) return;
      if (m_stopRequested && pendingCountLocked() == 0) return;
    }
    runOne();
  }
}
