#include "dbmanager/zrdatabasecheckpointer.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "text/zrunicode.h"

ZrDatabaseCheckpointer::ZrDatabaseCheckpointer(std::function<void()> pass)
    : m_log(zrGetLogger(L"datastore.database_manager")), m_clock(ZrClock::current()), m_pass(std::move(pass)) {
  try {
    m_thread = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    ZR_THROW(m_log, ZrSysException(e.code().value()));
  }
}

ZrDatabaseCheckpointer::~ZrDatabaseCheckpointer() {
  {
    ZrMutexLock guard(m_mutex);
    m_stopRequested = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void ZrDatabaseCheckpointer::run() {
  ::pthread_setname_np(::pthread_self(), kThreadName);
  for (;;) {
    const ZrClock::TimePoint deadline = m_clock.now() + std::chrono::seconds(kIntervalSeconds);
    if (waitForStop(deadline)) return;
    try {
      m_pass();
    } catch (const ZrException& e) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"checkpoint pass failed: " << e);
    } catch (const std::exception& e) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"checkpoint pass failed: " << zr::fromNarrow(e.what()));
    } catch (...) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"checkpoint pass failed with an unknown exception");
    }
  }
}

bool ZrDatabaseCheckpointer::waitForStop(ZrClock::TimePoint deadline) {
  for (;;) {
    {
      ZrMutexLock guard(m_mutex);
      if (m_stopRequested) return true;
      m_alarmRang = false;
    }
    // The alarm's wake runs under the clock's lock and takes m_mutex, so the
    // clock is never read while m_mutex is held.
    const ZrClock::Alarm alarm(m_clock, deadline, [this] {
      ZrMutexLock guard(m_mutex);
      m_alarmRang = true;
      m_wake.notify_all();
    });
    // Read after arming: a clock moved from here on rings the alarm.
    const ZrClock::TimePoint now = m_clock.now();
    // Declared after the alarm, so released before it is disarmed.
    ZrMutexLock lock(m_mutex);
    if (m_stopRequested) return true;
    if (now >= deadline) return false;
    // A real clock never rings alarms: the real time limit ends the wait.
    m_wake.wait_for(lock.unique(), deadline - now, [this] {
      m_mutex.assertHeld();  // the predicate runs under the wait's lock
      return m_stopRequested || m_alarmRang;
    });
    if (m_stopRequested) return true;
  }
}
