#include "task/zrtaskmanager.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "log/zrlog.h"
#include "platform/zrthread.h"
#include "task/zrtaskgroup.h"
#include "util/zrtimeutil.h"
#include "zrtaskinternal.h"

namespace zrtask {

ZrLogger* log() {
  static ZrLogger* const logger = zrGetLogger(L"framework.task_manager");
  return logger;
}

ZrLogger* perfLog() {
  static ZrLogger* const logger = zrGetLogger(L"perf.framework.task_manager");
  return logger;
}

DeferredDeletes& deferredDeletes() {
  thread_local DeferredDeletes deferred;
  return deferred;
}

void deleteDeferred() {
  std::vector<ZrTask*>& tasks = deferredDeletes().tasks;
  // Deleting may defer nothing further (the lock is not held here), but a
  // destructor could post and complete tasks; take the list first.
  while (!tasks.empty()) {
    ZrTask* task = tasks.back();
    tasks.pop_back();
    delete task;
  }
}

std::wstring className(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
  const char* name = status == 0 && demangled ? demangled.get() : type.name();
  return std::wstring(name, name + std::char_traits<char>::length(name));
}

}  // namespace zrtask

ZrTaskManager::ZrTaskManager(const std::wstring& name) : ZrLifecycleListener(name), m_name(name) {}

ZrTaskManager::~ZrTaskManager() = default;

bool ZrTaskManager::isPoolThread() { return false; }

int ZrTaskManager::getNumThreads() const {
  std::lock_guard<ZrTaskLock> guard(m_lock);
  return m_numThreads;
}

bool ZrTaskManager::enqueue(ZrTask* task) {
  if (task->m_state != ZrTask::kIdle) return false;
  task->m_managerSequence = m_nextSequence++;
  task->m_state = ZrTask::kQueued;
  m_queue.insert(task);
  return true;
}

void ZrTaskManager::executeTask() {
  ZrTask* task = m_queue.popFirst();
  ZR_LOG(zrtask::perfLog(), ZR_LOG_DEBUG3, m_name << L" - execute task " << zrtask::className(typeid(*task)));
  ZR_LOG(zrtask::log(), ZR_LOG_DEBUG2, m_name << L" - execute task " << static_cast<const void*>(task));
  runTask(task);
}

void ZrTaskManager::runTask(ZrTask* task) {
  task->m_state = ZrTask::kRunning;
  task->m_runningThread = zr::currentThreadId();
  const bool skip = task->m_group != nullptr && task->m_group->m_stopping;
  m_lock.unlock();
  zrtask::deleteDeferred();
  try {
    if (!skip) task->execute();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(zrtask::log(), ZR_LOG_CRITICAL, L"Unhandled Exception: " << e.text());
    zr::terminateProcess(zr::kFatalExitCode);
  } catch (const std::exception& e) {
    ZR_LOG_LOC(zrtask::log(), ZR_LOG_CRITICAL, L"Unhandled Exception (STL) " << std::string_view(e.what()));
  } catch (...) {
    ZR_LOG_LOC(zrtask::log(), ZR_LOG_CRITICAL, L"Unhandled Exception (not an ZrException)");
    zr::terminateProcess(zr::kFatalExitCode);
  }
  m_lock.lock();
  task->m_state = ZrTask::kIdle;
  task->m_runningThread = 0;
  if (task->m_completion) {
    // The cancelling thread calls onComplete; the task may be gone once the
    // lock is released, so it is not touched again here.
    task->m_completion->cond.notify_all();
  } else {
    task->onComplete();
  }
}
