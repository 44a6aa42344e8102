#pragma once
// ZrThreadTaskManager: a named thread pool over a time-ordered task queue.
// start creates the workers (256000-byte stacks unless set, named after the
// pool); each worker runs every task that is due and otherwise sleeps until
// the earliest due time or until a task is scheduled. stop lets the workers run what is
// already due, then joins them; delayed tasks stay queued for the next start.
//
// The process-wide default pool, "ZrThreadTaskManager", is created on first
// use by getDefault and takes its thread counts from the "task_manager"
// configuration element once; other pools never read configuration.
//
// A worker that runs out of due tasks first watches for new ones for some
// microseconds without the lock, so that a steady stream of tasks does not
// put it to sleep and make the scheduling thread wake it through the kernel
// for every task; once tasks come it lets a few gather before it takes them.
// The watch lasts up to 20 microseconds and shortens, down to none, while
// watches end without a task (tasks posted one at a time, with pauses
// between them, cost no watching), and grows back once tasks come sooner
// than a watch would have lasted. At most one worker of a pool watches at a
// time, the others sleep; tasks
// scheduled meanwhile wake no sleeper, so a worker that takes a task and sees
// more queued wakes one.
//
// Thread safety: all members may be called from any thread; start and stop
// are meant for the thread that drives the lifecycle and must not be called
// from one of the pool's own workers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "task/zrtaskmanager.h"

class ZrConfigElement;

// Work done on each worker thread of a pool before it serves tasks.
class ZrTaskThreadInitializer {
 public:
  virtual ~ZrTaskThreadInitializer() = default;
  virtual void initializeThread() = 0;
};
using ZrThreadInitializer = ZrTaskThreadInitializer;

class ZrThreadTaskManager : public ZrTaskManager, public ZrConfigListener, public ZrValidatorFactory {
 public:
  // A pool configured as the default pool: named "ZrThreadTaskManager",
  // registered for configuration, reads "task_manager" once.
  ZrThreadTaskManager();
  // A named pool; it never reads configuration. The pool owns the initializer.
  explicit ZrThreadTaskManager(const std::wstring& name, bool registerWithConfig = false,
                               ZrTaskThreadInitializer* init = nullptr);
  // Stops the pool.
  ~ZrThreadTaskManager() override;

  // The process-wide default pool, created on first use.
  static ZrThreadTaskManager* getDefault();

  // Lifecycle: start creates the workers; stop ends and joins them.
  void start() override;
  void stop() override;
  bool isPoolThread() override;
  void schedule(ZrTask* task) override;

  // Reads "task_manager" (default pool only, once).
  void configure(ZrConfigElement* root) override;

  // Takes effect at the next start.
  void setNumThreads(int count);
  // Stack size of the workers made at the next start (kDefaultStackBytes
  // unless set); for pools whose tasks go deep (TLS handshakes).
  void setStackBytes(size_t bytes) { m_stackBytes = bytes; }
  static constexpr size_t kDefaultStackBytes = 256000;
  // "remote_volume_threads" when set (not 0), else the thread count.
  int getNumRemoteVolumeThreads() const;
  // "search_volume_threads" (0 when not set).
  int getNumSearchVolumeThreads() const;
  bool isStarted() const;
  bool isConfigured() const;

  // The initial thread count: processors + 1; a named pool gets 3 when fewer
  // than 2 processors are reported.
  static int initialThreadCount(int processors, bool defaultPool);
  // Worker threads running in the process, over all pools.
  static int processWorkerCount();

 private:
  struct Worker;
  static void* workerMain(void* arg);
  void workerLoop(uint64_t generation);
  // Watches for scheduled tasks without the lock for the current watch
  // length; true when tasks came. Called with the lock held once; holds it
  // again on return, and sets the next watch length.
  bool watchForTasks() ZR_REQUIRES(m_lock);
  // The queue's last sequence read without the lock, as a hint that tasks
  // came (the queue allows that read; the checker cannot tell it apart).
  uint64_t lastSequenceUnlocked() const ZR_NO_THREAD_SAFETY_ANALYSIS { return m_queue.lastSequence(); }
  void joinWorkers(std::vector<std::unique_ptr<Worker>>& workers);

  bool m_started ZR_GUARDED_BY(m_lock) = false;
  bool m_configured ZR_GUARDED_BY(m_lock) = true;
  int32_t m_remoteVolumeThreads ZR_GUARDED_BY(m_lock) = 0;
  int32_t m_searchVolumeThreads ZR_GUARDED_BY(m_lock) = 0;
  std::vector<std::unique_ptr<Worker>> m_workers ZR_GUARDED_BY(m_lock);
  std::unique_ptr<ZrTaskThreadInitializer> m_initializer;
  // Bumped by every start; workers of an earlier start leave their loop.
  uint64_t m_generation ZR_GUARDED_BY(m_lock) = 0;
  // Workers watching for tasks without the lock (0 or 1), and the flag that
  // schedule raises for the watcher; while one watches, schedule wakes no
  // sleeping worker.
  size_t m_stackBytes = kDefaultStackBytes;
  alignas(64) int m_watching ZR_GUARDED_BY(m_lock) = 0;
  // How long the next watch lasts (0: none), and the watches in a row that
  // ended without a task; see watchForTasks.
  int64_t m_watchNs ZR_GUARDED_BY(m_lock) = 0;
  int m_emptyWatches ZR_GUARDED_BY(m_lock) = 0;
  std::atomic<bool> m_tasksCame{false};
  // Signalled per scheduled task when a worker sleeps and none watches,
  // broadcast on stop; bound to m_lock.
  ZrTaskCondition m_wakeup;
};
