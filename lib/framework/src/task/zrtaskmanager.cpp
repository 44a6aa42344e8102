#include "task/zrtaskmanager.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "exception/zrexception.h"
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

std::wstring className(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  const char* name = status == 0 && demangled ? demangled.get() : type.name();
  return std::wstring(name, name + std::char_traits<char>::length(name));
}

void logTask(ZrLogger* logger, int level, const std::wstring& manager, const wchar_t* what, const ZrTask* task) {
  ZR_LOG(logger, level, manager << what << static_cast<const void*>(task));
}

void logTaskClass(ZrLogger* logger, int level, const std::wstring& manager, const ZrTask* task) {
  ZR_LOG(logger, level, manager << L" - execute task " << className(typeid(*task)));
}

void logPending(ZrLogger* logger, size_t count) { ZR_LOG(logger, ZR_LOG_DEBUG1, L"Number of tasks pending=" << count); }

void logUnhandled(const wchar_t* prefix, std::wstring_view text) { ZR_LOG_LOC(log(), ZR_LOG_CRITICAL, prefix << text); }

void logUnhandled(const wchar_t* prefix, std::string_view text) { ZR_LOG_LOC(log(), ZR_LOG_CRITICAL, prefix << text); }

}  // namespace zrtask

ZrTaskManager::ZrTaskManager(const std::wstring& name)
    : ZrLifecycleListener(name), m_log(zrtask::log()), m_perfLog(zrtask::perfLog()), m_name(name) {}

ZrTaskManager::~ZrTaskManager() = default;

bool ZrTaskManager::isPoolThread() { return false; }

int ZrTaskManager::getNumThreads() const {
  ZrTaskLockGuard guard(m_lock);
  return m_numThreads;
}

bool ZrTaskManager::enqueue(ZrTask* task) {
  if (task->m_state != ZrTask::kIdle) return false;
  task->m_state = ZrTask::kQueued;
  m_queue.insert(task);
  return true;
}

void ZrTaskManager::executeTask() {
  // See isQueueEmpty: the pumping owner holds the lock.
  m_lock.assertHeld();
  ZrTask* task = m_queue.popFirst();
  if (m_perfLog->isEnabled(ZR_LOG_DEBUG3)) zrtask::logTaskClass(m_perfLog, ZR_LOG_DEBUG3, m_name, task);
  if (m_log->isEnabled(ZR_LOG_DEBUG2)) zrtask::logTask(m_log, ZR_LOG_DEBUG2, m_name, L" - execute task ", task);
  runTask(task);
}

void ZrTaskManager::runTask(ZrTask* task) {
  task->m_state = ZrTask::kRunning;
  task->m_runningThread = zr::currentThreadId();
  bool skip = false;
  if (ZrTaskGroup* const group = task->m_group) {
    // A group's tasks run on the group's manager: its lock is this one.
    group->m_manager->m_lock.assertHeld();
    skip = group->m_stopping;
  }
  m_lock.unlock();
  ZrTask::deleteDeferred();
  try {
    if (!skip) task->execute();
  } catch (const ZrException& e) {
    zrtask::logUnhandled(L"Unhandled Exception: ", e.text());
    zr::terminateProcess(zr::kFatalExitCode);
  } catch (const std::exception& e) {
    zrtask::logUnhandled(L"Unhandled Exception (STL) ", std::string_view(e.what()));
  } catch (...) {
    zrtask::logUnhandled(L"Unhandled Exception (not an ZrException)", std::wstring_view());
    zr::terminateProcess(zr::kFatalExitCode);
  }
  m_lock.lock();
  task->m_state = ZrTask::kIdle;
  task->m_runningThread = 0;
  if (task->m_cancelWaiting) {
    // The cancelling thread calls onComplete; the task may be gone once the
    // lock is released, so it is not touched again here.
    m_taskFinished.notifyAll();
  } else {
    task->onComplete();
  }
}
