/*
 * Drives registered listeners through the phases initialize, start, stop and cleanup, and keeps
 * the state that says which phase may come next. Apart from stop(), each phase method first tests
 * the state; all four then hand a call to runPhase() and move the state on only if no listener
 * threw. Listeners are held as raw pointers and not deleted here, so they must outlive the phases
 * that call them.
 */
#include "lifecycle/zrlifecyclemanager.h"

#include <clocale>

#include "exception/zrexception.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"

namespace {

// The logger is looked up once, on first use; the function-local static makes that initialization
// thread-safe.
ZrLogger* lifecycleLog() {
  static ZrLogger* const logger = zrGetLogger(L"framework.lifecycle");
  return logger;
}

ZrLogger* lifecyclePerfLog() {
  static ZrLogger* const logger = zrGetLogger(L"perf.framework.lifecycle");
  return logger;
}

}  // namespace

ZrLifecycleManager* ZrLifecycleManager::instance() {
  // Never destroyed; process exit only forgets the listeners.
  static ZrLifecycleManager* const manager = [] {
    auto* m = new ZrLifecycleManager();
    // Drops the pointers at exit; the listeners get neither stop() nor cleanup() from here.
    std::atexit([] { ZrLifecycleManager::instance()->clear(); });
    return m;
  }();
  return manager;
}

void ZrLifecycleManager::addListener(ZrLifecycleListener* listener) {
  ZrMutexLock guard(m_lock);
  m_listeners.push_back(listener);
}

void ZrLifecycleManager::clear() {
  ZrMutexLock guard(m_lock);
  m_listeners.clear();
}

// Runs one phase over the listeners; the first that throws ends it. The list
// is read without the lock: registration is over before the phases run.
template <typename Phase>
int ZrLifecycleManager::runPhase(const wchar_t* phaseName, bool reverse, Phase phase) {
  const size_t count = m_listeners.size();
  // Cleared per phase, so m_failure does not show an earlier phase's text; it stays empty when
  // something other than a ZrException is thrown.
  m_failure.clear();
  for (size_t i = 0; i < count; ++i) {
    // With three listeners, reverse visits indexes 2, 1, 0.
    ZrLifecycleListener* listener = m_listeners[reverse ? count - 1 - i : i];
    try {
      phase(listener);
    } catch (const ZrException& e) {
      ZR_LOG_LOC(lifecycleLog(), ZR_LOG_ERROR, phaseName << L"(): ZrException exception thrown: " << e.text());
      m_failure = e.message();
      // Listeners after the failing one are not called, and earlier ones are not rolled back.
      // FAILED is refused by initialize(), start() and cleanup(); a successful stop() is the way
      // out of it.
      m_state = FAILED;
      return kListenerFailed;
    } catch (...) {
      ZR_LOG_LOC(lifecycleLog(), ZR_LOG_ERROR, phaseName << L"(): non-ZrException exception thrown");
      m_state = FAILED;
      return kListenerFailed;
    }
  }
  return kSuccess;
}

int ZrLifecycleManager::initialize() {
  ZR_LOG(lifecyclePerfLog(), ZR_LOG_DEBUG3, L"initialize");
  ZR_LOG(lifecycleLog(), ZR_LOG_INFO, L"initializing...");
  // A set that was taken down (a deleted client's) may be brought up again
  // by the next client of the process.
  if (m_state != UNINITIALIZED && m_state != CLEANED_UP) {
    ZR_LOG_LOC(lifecycleLog(), ZR_LOG_ERROR, L"initialize() called when not in UNINITIALIZED state");
    return kWrongState;
  }
  // Numbers and character classes follow English conventions from here on.
  std::setlocale(LC_ALL, "C");
  const int result = runPhase(L"initialize", false, [](ZrLifecycleListener* listener) {
    ZR_LOG(lifecyclePerfLog(), ZR_LOG_DEBUG3, L"initialize " << listener->lifecycleName());
    listener->initialize();
  });
  if (result != kSuccess) return result;
  m_state = INITIALIZED;
  ZR_LOG(lifecyclePerfLog(), ZR_LOG_DEBUG3, L"initialized");
  ZR_LOG(lifecycleLog(), ZR_LOG_INFO, L"initializing... done.");
  return kSuccess;
}

int ZrLifecycleManager::start() {
  ZR_LOG(lifecyclePerfLog(), ZR_LOG_DEBUG1, L"start");
  ZR_LOG(lifecycleLog(), ZR_LOG_INFO, L"starting...");
  // STOPPED is accepted, so a set can be restarted without another initialize().
  if (m_state != INITIALIZED && m_state != STOPPED) {
    ZR_LOG_LOC(lifecycleLog(), ZR_LOG_ERROR, L"start() called when not in INITIALIZED or STOPPED state");
    return kWrongState;
  }
  const int result = runPhase(L"start", false, [](ZrLifecycleListener* listener) {
    ZR_LOG(lifecyclePerfLog(), ZR_LOG_DEBUG2, L"start " << listener->lifecycleName());
    listener->start();
  });
  if (result != kSuccess) return result;
  ZR_LOG(lifecyclePerfLog(), ZR_LOG_DEBUG1, L"started");
  m_state = STARTED;
  ZR_LOG(lifecycleLog(), ZR_LOG_INFO, L"starting... done.");
  return kSuccess;
}

int ZrLifecycleManager::stop() {
  ZR_LOG(lifecycleLog(), ZR_LOG_INFO, L"stopping...");
  // Runs in reverse, so a listener stops before those registered ahead of it. No state is tested,
  // so stop() also reaches listeners whose start() never ran, for example after a failed start.
  const int result = runPhase(L"stop", true, [](ZrLifecycleListener* listener) { listener->stop(); });
  if (result != kSuccess) return result;
  m_state = STOPPED;
  ZR_LOG(lifecycleLog(), ZR_LOG_INFO, L"stopping... done.");
  return kSuccess;
}

int ZrLifecycleManager::cleanup() {
  ZR_LOG(lifecycleLog(), ZR_LOG_INFO, L"cleaning up...");
  if (m_state != STOPPED) {
    ZR_LOG_LOC(lifecycleLog(), ZR_LOG_ERROR, L"cleanup() called when not in STOPPED state");
    return kWrongState;
  }
  // Runs in registration order, unlike stop(). Success allows initialize() again.
  const int result = runPhase(L"cleanup", false, [](ZrLifecycleListener* listener) { listener->cleanup(); });
  if (result != kSuccess) return result;
  m_state = CLEANED_UP;
  ZR_LOG(lifecycleLog(), ZR_LOG_INFO, L"cleaning up... done.");
  return kSuccess;
}
