#pragma once
// ZrWorkerThread: a single-thread task runner with a FIFO queue.
//
// Tasks are posted from any thread and run one after the other, in posting
// order, on the runner's own thread. A wake-up semaphore is released once per
// posted task and once per stop or abort request; the thread waits on it
// without a time limit. stop() lets every queued task run first, then ends
// the thread; requestAbort() ends it after the task in hand. The destructor
// stops the thread (queued tasks still run) and deletes whatever is left.
//
// Thread-safety: post, start, stop, requestAbort, join and pendingCount may be
// called from any thread; one lock guards the flags and the queue.
// Tasks run outside the lock, so a task may post to or abort its own runner;
// it must not join or stop it (that would wait for itself).
//
// A thread that cannot be started still counts as running: its tasks stay
// queued until the object is destroyed, and are then deleted without running.

#include <climits>
#include <cstddef>
#include <deque>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include "platform/zrmutex.h"

class ZrWorkerThreadBase {
 public:
  ZrWorkerThreadBase(const ZrWorkerThreadBase&) = delete;
  ZrWorkerThreadBase& operator=(const ZrWorkerThreadBase&) = delete;
  virtual ~ZrWorkerThreadBase();

  // Spawns the thread when none is running, clears the stop and abort flags
  // and wakes it once for every task already queued. True when it started one.
  bool start();
  // When running: the thread ends at its next wake-up, after the task in hand.
  void requestAbort();
  // When running: waits for the thread to end; it then no longer counts as running.
  void join();
  // When running: the thread ends once no task is pending; waits for it.
  void stop();

  bool isRunning() const;
  // Tasks queued and not yet finished (the one running counts).
  virtual size_t pendingCount() const = 0;

 protected:
  // name: the thread's name for debuggers and tools (at most 15 bytes are kept).
  explicit ZrWorkerThreadBase(std::wstring name);

  // Runs the front task, if any, and removes it from the queue.
  virtual void runOne() = 0;
  // pendingCount with the lock held.
  virtual size_t pendingCountLocked() const ZR_REQUIRES(m_lock) = 0;
  // Called with the lock held after a task was queued: wakes the thread once
  // when it runs.
  void wakeForNewTask() ZR_REQUIRES(m_lock);

  mutable ZrMutex m_lock;

 private:
  void threadMain();

  std::counting_semaphore<INT_MAX> m_wakeUp{0};
  std::thread m_thread;
  ZrMutex m_joinLock ZR_ACQUIRED_BEFORE(m_lock);  // one joiner at a time
  std::wstring m_name;
  bool m_running ZR_GUARDED_BY(m_lock) = false;
  bool m_abortRequested ZR_GUARDED_BY(m_lock) = false;
  bool m_stopRequested ZR_GUARDED_BY(m_lock) = false;
};

// T is a task class with a run() operation. The runner owns posted tasks.
template <typename T>
class ZrWorkerThread : public ZrWorkerThreadBase {
 public:
  explicit ZrWorkerThread(std::wstring name = L"ZrWorker") : ZrWorkerThreadBase(std::move(name)) {}

  ~ZrWorkerThread() override {
    // Stop here, while runOne is still this class's: queued tasks run first.
    stop();
    ZrMutexLock guard(m_lock);
    m_queue.clear();
  }

  // Queues a task; a null task is ignored.
  void post(std::unique_ptr<T> task) {
    if (!task) return;
    ZrMutexLock guard(m_lock);
    m_queue.push_back(std::move(task));
    wakeForNewTask();
  }

  size_t pendingCount() const override {
    ZrMutexLock guard(m_lock);
    return pendingCountLocked();
  }

 protected:
  size_t pendingCountLocked() const override ZR_REQUIRES(m_lock) { return m_queue.size(); }

  void runOne() override {
    T* front = nullptr;
    {
      ZrMutexLock guard(m_lock);
      if (m_queue.empty()) return;
      front = m_queue.front().get();
    }
    // Only this thread removes tasks, so the front stays put while it runs.
    front->run();
    std::unique_ptr<T> done;
    {
      ZrMutexLock guard(m_lock);
      done = std::move(m_queue.front());
      m_queue.pop_front();
    }
  }

 private:
  std::deque<std::unique_ptr<T>> m_queue ZR_GUARDED_BY(m_lock);
};
