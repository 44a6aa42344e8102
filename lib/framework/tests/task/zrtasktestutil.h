#pragma once
// Small helpers for the task tests: a task that runs a function, and a
// thread-safe record of what ran in which order.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrtask.h"

namespace zrtest {

class FnTask : public ZrTask {
 public:
  explicit FnTask(std::function<void()> fn, int32_t priority = 0, ZrTaskManager* manager = nullptr,
                  const ACE_Time_Value& delay = ACE_Time_Value::zero, std::atomic<int>* destroyed = nullptr)
      : ZrTask(priority, manager, delay), m_fn(std::move(fn)), m_destroyed(destroyed) {}
  ~FnTask() override {
    cancelForDestruction();
    if (m_destroyed) ++*m_destroyed;
  }
  void execute() override { m_fn(); }

 private:
  std::function<void()> m_fn;
  std::atomic<int>* m_destroyed;
};

class Recorder {
 public:
  void add(const std::string& entry) {
    ZrMutexLock lock(m_lock);
    m_entries.push_back(entry);
  }
  std::vector<std::string> entries() {
    ZrMutexLock lock(m_lock);
    return m_entries;
  }

 private:
  ZrMutex m_lock;
  std::vector<std::string> m_entries ZR_GUARDED_BY(m_lock);
};

}  // namespace zrtest
