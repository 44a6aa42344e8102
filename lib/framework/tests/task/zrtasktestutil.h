#pragma once
// Small helpers for the task tests: a task that runs a function, and
// (test_support/zrrecorder.h) a thread-safe record of what ran in which
// order.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrtask.h"
#include "test_support/zrrecorder.h"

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

}  // namespace zrtest
