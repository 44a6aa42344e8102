#include "task/zrthreadtaskmanager.h"

#include <execinfo.h>
#include <pthread.h>

#include <chrono>
#include <mutex>

#include "config/zrconfigelement.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "platform/zrsanitizedstack.h"
#include "platform/zrthread.h"
#include "platform/zrthreadannotations.h"
#include "record/zrvalue.h"
#include "validation/zrvalidation.h"
#include "zrfutex.h"
#include "zrtaskinternal.h"

namespace {

// A worker that ran out of due tasks watches for new ones at most this long
// before it sleeps, looking at the watch flag every 20 pauses (about half a
// microsecond).
constexpr int64_t kWatchNs = 20000;
constexpr int kPollPauses = 20;
// The pool's watch adapts to how tasks come: a watch that catches a task
// makes the next ones full length; every fourth watch in a row that ends
// empty halves the next ones, and below the shortest the workers go to
// sleep at once. A worker woken sooner after it went to sleep than a full
// watch doubles the watch again (from the shortest), so that a stream of
// tasks brings watching back.
constexpr int64_t kShortestWatchNs = kWatchNs / 16;
constexpr int kEmptyWatchesPerHalving = 4;
// Once tasks came, it lets more gather for at most this long, for as long as
// they keep coming between two looks at the queue 100 pauses apart.
constexpr int64_t kSettleNs = 20000;
constexpr int kSettlePauses = 100;
constexpr const wchar_t* kDefaultPoolName = L"ZrThreadTaskManager";

// The pool whose worker the calling thread is.
thread_local const ZrThreadTaskManager* t_pool = nullptr;

// The process's count of pool workers.
struct WorkerCount {
  ZrMutex lock;
  int count ZR_GUARDED_BY(lock) = 0;
};
WorkerCount& workerCount() {
  static WorkerCount s_count;
  return s_count;
}

void changeWorkerCount(int delta) {
  WorkerCount& workers = workerCount();
  int now;
  {
    ZrMutexLock lock(workers.lock);
    workers.count += delta;
    now = workers.count;
  }
  if (delta > 0) {
    ZR_LOG(zrtask::log(), ZR_LOG_DEBUG1, L"Thread count incremented, now at: " << now);
  } else {
    ZR_LOG(zrtask::log(), ZR_LOG_DEBUG1, L"Thread count decremented, now at: " << now);
  }
}

// The calling thread's stack, one frame a line.
std::wstring stackTrace() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  std::wstring text;
  for (int i = 0; symbols && i < count; ++i) {
    text += L"\n";
    const char* s = symbols.get()[i];
    text.append(s, s + std::char_traits<char>::length(s));
  }
  return text;
}

// With validation on, a "task_manager" element (optional) must hold
// "num_threads" as an integer above 0.
ZrValidator* newThreadCountValidator() {
  return new ZrElementSelector(L"ZrThreadTaskManager", L"task_manager", false,
                               std::make_unique<ZrAttrValueValidator>(L"ZrThreadTaskManager", ZrValue(int32_t(0)),
                                                                      ZrAttrValueValidator::kMustBeGreater));
}

}  // namespace

struct ZrThreadTaskManager::Worker {
  ZrThreadTaskManager* manager = nullptr;
  uint64_t generation = 0;
  pthread_t thread{};
};

ZrThreadTaskManager::ZrThreadTaskManager()
    : ZrTaskManager(kDefaultPoolName), ZrConfigListener(kDefaultPoolName, true), m_configured(false) {
  m_numThreads = initialThreadCount(zr::processorCount(), true);
  m_watchNs = kWatchNs;
  addValidator(newThreadCountValidator());
}

ZrThreadTaskManager::ZrThreadTaskManager(const std::wstring& name, bool registerWithConfig,
                                         ZrTaskThreadInitializer* init)
    : ZrTaskManager(name), ZrConfigListener(name, registerWithConfig), m_initializer(init) {
  m_numThreads = initialThreadCount(zr::processorCount(), false);
  m_watchNs = kWatchNs;
  addValidator(newThreadCountValidator());
}

ZrThreadTaskManager::~ZrThreadTaskManager() { stop(); }

ZrThreadTaskManager* ZrThreadTaskManager::getDefault() {
  // Never destroyed: its workers may still be waiting when the process ends.
  static ZrThreadTaskManager* const pool = new ZrThreadTaskManager();
  return pool;
}

int ZrThreadTaskManager::initialThreadCount(int processors, bool defaultPool) {
  if (!defaultPool && processors < 2) return 3;
  return processors + 1;
}

int ZrThreadTaskManager::processWorkerCount() {
  WorkerCount& workers = workerCount();
  ZrMutexLock lock(workers.lock);
  return workers.count;
}

void ZrThreadTaskManager::setNumThreads(int count) {
  ZrTaskLockGuard guard(m_lock);
  m_numThreads = count;
}

int ZrThreadTaskManager::getNumRemoteVolumeThreads() const {
  ZrTaskLockGuard guard(m_lock);
  return m_remoteVolumeThreads != 0 ? m_remoteVolumeThreads : m_numThreads;
}

int ZrThreadTaskManager::getNumSearchVolumeThreads() const {
  ZrTaskLockGuard guard(m_lock);
  return m_searchVolumeThreads;
}

bool ZrThreadTaskManager::isStarted() const {
  ZrTaskLockGuard guard(m_lock);
  return m_started;
}

bool ZrThreadTaskManager::isConfigured() const {
  ZrTaskLockGuard guard(m_lock);
  return m_configured;
}

bool ZrThreadTaskManager::isPoolThread() { return t_pool == this; }

void ZrThreadTaskManager::configure(ZrConfigElement* root) {
  ZrTaskLockGuard guard(m_lock);
  if (m_configured || root == nullptr) return;
  ZrConfigElementPtr element = root->getChild(L"task_manager", false);
  if (!element) return;
  m_numThreads = element->getIntAttribute(L"num_threads", true, 0);
  ZR_LOG(zrtask::log(), ZR_LOG_DEBUG2, L"Configure: num_threads = " << m_numThreads);
  m_remoteVolumeThreads = element->getIntAttribute(L"remote_volume_threads", false, 0);
  m_searchVolumeThreads = element->getIntAttribute(L"search_volume_threads", false, 0);
  ZR_LOG(zrtask::log(), ZR_LOG_DEBUG2, L"Configure: remote_volume_threads = " << m_remoteVolumeThreads);
  m_configured = true;
}

void ZrThreadTaskManager::schedule(ZrTask* task) {
  if (m_log->isEnabled(ZR_LOG_DEBUG2)) zrtask::logTask(m_log, ZR_LOG_DEBUG2, getName(), L" - schedule task: ", task);
  ZrTaskLockGuard guard(m_lock);
  if (!enqueue(task)) return;
  // A watching worker is told through a flag it polls, raised once per watch;
  // otherwise only a sleeping worker needs the signal: a busy one looks at
  // the queue before it sleeps.
  if (m_watching != 0) {
    if (!m_tasksCame.load(std::memory_order_relaxed)) m_tasksCame.store(true, std::memory_order_relaxed);
  } else {
    m_wakeup.notifyOne();
  }
}

void ZrThreadTaskManager::start() {
  ZR_LOG(zrtask::perfLog(), ZR_LOG_DEBUG2, L"start task manager " << getName());
  ZrTaskLockGuard lock(m_lock);
  ZR_LOG(zrtask::log(), ZR_LOG_DEBUG2, getName() << L" - start");
  if (m_started) return;
  m_started = true;
  ++m_generation;
  for (int i = 0; i < m_numThreads; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->manager = this;
    worker->generation = m_generation;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, m_stackBytes * kThreadStackFactor);
    const int rc = pthread_create(&worker->thread, &attr, &ZrThreadTaskManager::workerMain, worker.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      ZR_LOG(zrtask::log(), ZR_LOG_INFO,
             L"Task Manager Name" << getName() << L" spawn return value = " << rc << L" i: " << i
                                  << L" m_cThreads size:" << m_numThreads);
      ZR_LOG(zrtask::log(), ZR_LOG_INFO, L"Stack Trace:" << stackTrace());
      // The workers already running are ended: the pool is not started.
      m_started = false;
      m_wakeup.notifyAll();
      std::vector<std::unique_ptr<Worker>> started;
      started.swap(m_workers);
      lock.unlock();
      joinWorkers(started);
      ZR_THROW(zrtask::log(), ZrSysException(rc));
    }
    changeWorkerCount(+1);
    m_workers.push_back(std::move(worker));
  }
}

void ZrThreadTaskManager::stop() {
  ZR_LOG(zrtask::log(), ZR_LOG_DEBUG2, getName() << L" - stop");
  std::vector<std::unique_ptr<Worker>> workers;
  {
    ZrTaskLockGuard guard(m_lock);
    if (!m_started) return;
    m_started = false;
    m_wakeup.notifyAll();
    workers.swap(m_workers);
  }
  joinWorkers(workers);
}

void ZrThreadTaskManager::joinWorkers(std::vector<std::unique_ptr<Worker>>& workers) {
  const pthread_t self = pthread_self();
  for (auto& worker : workers) {
    if (pthread_equal(worker->thread, self)) {
      pthread_detach(worker->thread);  // a worker stopping its own pool ends by itself
    } else {
      pthread_join(worker->thread, nullptr);
    }
    changeWorkerCount(-1);
  }
  workers.clear();
}

void* ZrThreadTaskManager::workerMain(void* arg) {
  Worker* worker = static_cast<Worker*>(arg);
  ZrThreadTaskManager* manager = worker->manager;
  const uint64_t generation = worker->generation;
  zr::setCurrentThreadName(manager->getName());
  t_pool = manager;
  manager->workerLoop(generation);
  t_pool = nullptr;
  return nullptr;
}

void ZrThreadTaskManager::workerLoop(uint64_t generation) {
  ZR_LOG(zrtask::log(), ZR_LOG_DEBUG2, getName() << L" - start worker thread");
  ZrTask::deferDeletes(true);
  ZrTaskLockGuard lock(m_lock);
  if (m_initializer) m_initializer->initializeThread();
  for (;;) {
    while (ZrTask* first = m_queue.first()) {
      if (!first->isDue()) break;
      // Tasks scheduled while a worker watched woke nobody: a worker that
      // takes one and sees more wakes a sleeping one, which does the same.
      if (m_wakeup.hasWaiters() && m_queue.size() > 1) m_wakeup.notifyOne();
      executeTask();
    }
    if (!m_started || m_generation != generation) break;
    // Completed owned tasks are deleted without the lock.
    if (m_watching == 0 && m_watchNs != 0) {
      if (watchForTasks()) continue;
    } else {
      lock.unlock();
      ZrTask::deleteDeferred();
      lock.lock();
    }
    // The queue may have changed while the lock was free.
    int64_t wakeNs = 0;
    if (ZrTask* first = m_queue.first()) {
      if (first->isDue()) continue;
      wakeNs = first->m_dueNs;
    }
    if (!m_started || m_generation != generation) break;
    const int64_t sleptAt = zrtask::monotonicNowNs();
    m_wakeup.wait(m_lock, wakeNs);
    if (m_watchNs < kWatchNs && zrtask::monotonicNowNs() - sleptAt < kWatchNs) {
      // Work came within a watch's length: watching would have caught it.
      m_watchNs = m_watchNs == 0 ? kShortestWatchNs : m_watchNs * 2;
    }
  }
  lock.unlock();
  ZrTask::deleteDeferred();
  ZrTask::deferDeletes(false);
}

bool ZrThreadTaskManager::watchForTasks() {
  ++m_watching;
  m_tasksCame.store(false, std::memory_order_relaxed);
  const int64_t watchNs = m_watchNs;
  m_lock.unlock();
  ZrTask::deleteDeferred();
  // The flag lies on a line of its own that a scheduling thread writes once
  // per watch, so polling it costs that thread nothing.
  const int64_t watchUntil = zrtask::monotonicNowNs() + watchNs;
  bool came = false;
  for (;;) {
    for (int i = 0; i < kPollPauses; ++i) zrtask::cpuRelax();
    if (m_tasksCame.load(std::memory_order_relaxed)) {
      came = true;
      break;
    }
    if (zrtask::monotonicNowNs() >= watchUntil) break;
  }
  if (came) {
    // Let more gather while they keep coming, so that this worker and the
    // scheduling thread do not hand the lock and the ends of the queue to
    // and fro for every task. The count of tasks lies on the line that
    // thread writes for every task, so it is looked at only now and then.
    uint64_t seen = lastSequenceUnlocked();
    const int64_t settleUntil = zrtask::monotonicNowNs() + kSettleNs;
    while (zrtask::monotonicNowNs() < settleUntil) {
      for (int i = 0; i < kSettlePauses; ++i) zrtask::cpuRelax();
      const uint64_t now = lastSequenceUnlocked();
      if (now == seen) break;
      seen = now;
    }
  }
  m_lock.lock();
  --m_watching;
  if (came) {
    m_watchNs = kWatchNs;
    m_emptyWatches = 0;
  } else if (++m_emptyWatches == kEmptyWatchesPerHalving) {
    m_watchNs = m_watchNs / 2 < kShortestWatchNs ? 0 : m_watchNs / 2;
    m_emptyWatches = 0;
  }
  return came;
}
