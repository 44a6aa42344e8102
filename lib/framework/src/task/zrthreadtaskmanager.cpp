#include "task/zrthreadtaskmanager.h"

#include <execinfo.h>
#include <pthread.h>

#include <chrono>
#include <mutex>

#include "config/zrconfigelement.h"
#include "log/zrlog.h"
#include "platform/zrthread.h"
#include "zrtaskinternal.h"

namespace {

constexpr size_t kWorkerStackSize = 256000;
constexpr const wchar_t* kDefaultPoolName = L"ZrThreadTaskManager";

// The pool whose worker the calling thread is.
thread_local const ZrThreadTaskManager* t_pool = nullptr;

std::mutex& workerCountLock() {
  static std::mutex lock;
  return lock;
}
int s_workerCount = 0;

void changeWorkerCount(int delta) {
  std::lock_guard<std::mutex> guard(workerCountLock());
  s_workerCount += delta;
  if (delta > 0) {
    ZR_LOG(zrtask::log(), ZR_LOG_DEBUG1, L"Thread count incremented, now at: " << s_workerCount);
  } else {
    ZR_LOG(zrtask::log(), ZR_LOG_DEBUG1, L"Thread count decremented, now at: " << s_workerCount);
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

}  // namespace

struct ZrThreadTaskManager::Worker {
  ZrThreadTaskManager* manager = nullptr;
  uint64_t generation = 0;
  pthread_t thread{};
};

ZrThreadTaskManager::ZrThreadTaskManager()
    : ZrTaskManager(kDefaultPoolName), ZrConfigListener(kDefaultPoolName, true), m_configured(false) {
  m_numThreads = initialThreadCount(zr::processorCount(), true);
}

ZrThreadTaskManager::ZrThreadTaskManager(const std::wstring& name, bool registerWithConfig,
                                         ZrTaskThreadInitializer* init)
    : ZrTaskManager(name), ZrConfigListener(name, registerWithConfig), m_initializer(init) {
  m_numThreads = initialThreadCount(zr::processorCount(), false);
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
  std::lock_guard<std::mutex> guard(workerCountLock());
  return s_workerCount;
}

void ZrThreadTaskManager::setNumThreads(int count) {
  std::lock_guard<ZrTaskLock> guard(m_lock);
  m_numThreads = count;
}

int ZrThreadTaskManager::getNumRemoteVolumeThreads() const {
  std::lock_guard<ZrTaskLock> guard(m_lock);
  return m_remoteVolumeThreads != 0 ? m_remoteVolumeThreads : m_numThreads;
}

int ZrThreadTaskManager::getNumSearchVolumeThreads() const {
  std::lock_guard<ZrTaskLock> guard(m_lock);
  return m_searchVolumeThreads;
}

bool ZrThreadTaskManager::isStarted() const {
  std::lock_guard<ZrTaskLock> guard(m_lock);
  return m_started;
}

bool ZrThreadTaskManager::isConfigured() const {
  std::lock_guard<ZrTaskLock> guard(m_lock);
  return m_configured;
}

bool ZrThreadTaskManager::isPoolThread() { return t_pool == this; }

void ZrThreadTaskManager::configure(ZrConfigElement* root) {
  std::lock_guard<ZrTaskLock> guard(m_lock);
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
  ZR_LOG(zrtask::log(), ZR_LOG_DEBUG2, getName() << L" - schedule task: " << static_cast<const void*>(task));
  std::lock_guard<ZrTaskLock> guard(m_lock);
  if (!enqueue(task)) return;
  // Only a waiting worker needs the signal; a busy one looks at the queue
  // before it waits again.
  if (m_waiting > 0) m_wakeup.notify_one();
}

void ZrThreadTaskManager::start() {
  ZR_LOG(zrtask::perfLog(), ZR_LOG_DEBUG2, L"start task manager " << getName());
  std::unique_lock<ZrTaskLock> lock(m_lock);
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
    pthread_attr_setstacksize(&attr, kWorkerStackSize);
    const int rc = pthread_create(&worker->thread, &attr, &ZrThreadTaskManager::workerMain, worker.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      ZR_LOG(zrtask::log(), ZR_LOG_INFO,
             L"Task Manager Name" << getName() << L" spawn return value = " << rc << L" i: " << i
                                  << L" m_cThreads size:" << m_numThreads);
      ZR_LOG(zrtask::log(), ZR_LOG_INFO, L"Stack Trace:" << stackTrace());
      // The workers already running are ended: the pool is not started.
      m_started = false;
      m_wakeup.notify_all();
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
    std::lock_guard<ZrTaskLock> guard(m_lock);
    if (!m_started) return;
    m_started = false;
    m_wakeup.notify_all();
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
  zrtask::DeferredDeletes& deferred = zrtask::deferredDeletes();
  deferred.active = true;
  std::unique_lock<ZrTaskLock> lock(m_lock);
  if (m_initializer) m_initializer->initializeThread();
  for (;;) {
    int64_t wakeNs = 0;
    while (!m_queue.empty()) {
      const ZrTask* first = m_queue.first();
      if (!first->isDue()) {
        wakeNs = first->m_dueNs;
        break;
      }
      executeTask();
    }
    if (!deferred.tasks.empty()) {
      // Completed owned tasks are deleted without the lock, then the queue
      // is looked at again.
      lock.unlock();
      zrtask::deleteDeferred();
      lock.lock();
      continue;
    }
    if (!m_started || m_generation != generation) break;
    ++m_waiting;
    if (wakeNs != 0) {
      m_wakeup.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wakeNs)));
    } else {
      m_wakeup.wait(lock);
    }
    --m_waiting;
  }
  lock.unlock();
  zrtask::deleteDeferred();
  deferred.active = false;
}
