#pragma once
// ZrLifecycleManager: brings the core's long-lived components up and down
// together. Components register in a fixed order; initialize and start run
// over them in that order, stop in reverse, cleanup in order again. The whole
// set moves as one state machine: the first component that throws ends the
// phase and leaves the set FAILED (the exception is logged, not passed on).
// A set that was cleaned up may be initialised again (the next client of the
// process brings the components up once more).
//
// registerCoreComponents creates and registers the core's singletons in the
// order of a step table; libraries add their steps with addCoreComponent
// before it runs.
//
// Thread safety: addListener may be called from any thread. The four phases
// are run by one thread (the one that opens or closes the datastore) after
// registration has finished.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/zrmutex.h"

class ZrLifecycleListener;

class ZrLifecycleManager {
 public:
  // States.
  static constexpr int32_t UNINITIALIZED = 0;
  static constexpr int32_t FAILED = 1;
  static constexpr int32_t INITIALIZED = 2;
  static constexpr int32_t STARTED = 3;
  static constexpr int32_t STOPPED = 4;
  static constexpr int32_t CLEANED_UP = 5;

  // Results of the phases.
  static constexpr int kSuccess = 0;
  static constexpr int kWrongState = 1;
  static constexpr int kListenerFailed = 2;

  // The process-wide manager, created on first use.
  static ZrLifecycleManager* instance();

  // A manager of its own (tests, tools); the core uses instance().
  ZrLifecycleManager() = default;
  ZrLifecycleManager(const ZrLifecycleManager&) = delete;
  ZrLifecycleManager& operator=(const ZrLifecycleManager&) = delete;

  // Appends a listener (not owned; duplicates are not detected).
  void addListener(ZrLifecycleListener* listener);
  void registerListener(ZrLifecycleListener* listener) { addListener(listener); }

  int initialize();
  int start();
  int stop();
  int cleanup();

  int32_t getState() const { return m_state; }
  // The message of the ZrException that failed the last phase; empty when
  // none did or the listener threw something else. Read by the thread that
  // runs the phases.
  const std::wstring& failure() const { return m_failure; }
  // The listeners in registration order (read after registration is over).
  const std::vector<ZrLifecycleListener*>& getListeners() const { return m_listeners; }
  // Forgets every listener (process exit).
  void clear();

 private:
  template <typename Phase>
  int runPhase(const wchar_t* phaseName, bool reverse, Phase phase);

  std::vector<ZrLifecycleListener*> m_listeners;
  ZrMutex m_lock;
  int32_t m_state = UNINITIALIZED;
  std::wstring m_failure;
};
