#pragma once
// ZrEventLoop: the process-wide reactor that drives every socket and every
// connection timer of the core.
//
// start creates a thread-pool reactor over epoll (no limit of 1,024
// descriptors, as select would have), installs it as
// ACE's process-wide reactor (ACE_Reactor::instance) and runs its event loop
// on a small pool of reactor threads (one unless "event_loop"/"num_threads"
// says otherwise); stop ends the loop, joins every reactor thread and
// uninstalls the reactor. Users register their handlers and timers with
// ACE_Reactor::instance() while the loop runs and never run the loop
// themselves. The thread-pool reactor lets one thread at a time wait for
// events and hands over after each dispatch, so one handler is never
// dispatched twice at the same time.
//
// Signals: a reactor thread masks the signals that could interrupt a
// handler once, when it starts (maskReactorThreadSignals), and keeps that
// mask for its life; the reactor itself does not mask and restore them
// around every wait for events, which would cost two system calls per event.
//
// Thread-safety: configure, start and stop are called from one thread (the
// configuration load and the lifecycle thread) and never concurrently;
// instance() may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "lifecycle/zrlifecyclelistener.h"

class ACE_Reactor;
class ACE_Reactor_Impl;
class ZrConfigElement;

class ZrEventLoop : public ZrConfigListener, public ZrValidatorFactory, public ZrLifecycleListener {
 public:
  // The event loop, created on first use.
  static ZrEventLoop* instance();

  ~ZrEventLoop() override;
  ZrEventLoop(const ZrEventLoop&) = delete;
  ZrEventLoop& operator=(const ZrEventLoop&) = delete;

  // Reads "event_loop"/"num_threads" (default 1) from the first configuration
  // only; later configurations change nothing. A count below 1 is taken as 1.
  void configure(ZrConfigElement* root) override;

  void initialize() override {}
  // Creates and installs the reactor and spawns the reactor threads. Throws
  // ZrSysException when a thread cannot be spawned (the threads already
  // spawned keep running until stop). Does nothing while running; after a
  // stop it starts again with the configured thread count.
  void start() override;
  // Ends the event loop, joins every reactor thread and uninstalls the
  // reactor. Does nothing when not running.
  void stop() override;
  void cleanup() override {}

  // The entry of every reactor thread: the first one takes ownership of the
  // reactor; each runs the process-wide reactor's event loop until it is
  // deactivated. Returns 0; throws ZrSysException on failure.
  static int runOneReactorThread(bool first);

  // A thread-pool reactor of the kind start installs: over epoll, sized for
  // reactorHandleCount() descriptors, FIFO hand-over between its threads,
  // and no signal mask of its own around each wait (its threads mask
  // signals once). Tests and benchmarks run such reactors on threads of
  // their own; the caller wraps it in an ACE_Reactor. Throws ZrSysException
  // when epoll cannot be opened.
  static std::unique_ptr<ACE_Reactor_Impl> makeReactorImpl();
  // The descriptors a reactor made now can serve: the process's open-file
  // limit (RLIMIT_NOFILE, soft) at most 131,072. A process that raises its
  // limit does so before its reactor is made.
  static size_t reactorHandleCount();
  // Blocks, for the rest of the calling thread's life, every signal but
  // those a thread raises by its own action (faults, abort, a write to a
  // closed socket), which must still reach their handlers or end the
  // process at once. Every thread that runs a reactor's event loop calls it
  // before its first event; process-directed signals go to other threads.
  static void maskReactorThreadSignals();

  // Reactor threads spawned by the current run (0 when stopped).
  size_t runningThreadCount() const { return m_threadIds.size(); }
  // The thread count the next start uses.
  int32_t configuredThreadCount() const { return m_configuredThreads; }
  bool isRunning() const { return m_running; }

 protected:
  // Only instance() creates the process-wide loop; tests make their own.
  ZrEventLoop();

 private:
  // A reactor that was uninstalled by stop. It is kept, not deleted, because
  // handlers that were registered with it may still refer to it.
  struct RetiredReactor;

  std::vector<pthread_t> m_threadIds;
  int32_t m_threadCount = 1;
  int32_t m_configuredThreads = 1;
  bool m_configured = false;
  bool m_running = false;

  std::unique_ptr<ACE_Reactor_Impl> m_reactorImpl;
  std::unique_ptr<ACE_Reactor> m_reactor;
  std::vector<std::unique_ptr<RetiredReactor>> m_retired;
};
