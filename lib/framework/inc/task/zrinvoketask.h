#pragma once
// Bound-call tasks: a plain function and copies of its arguments, posted as
// a task so that any call can run on a pool. The function's result is
// ignored. Arguments are held by value and handed to the function when the
// task runs (moved, so an owning smart pointer passes its object on; a task
// destroyed unrun frees what it holds).
//
//   group->invoke(new ZrInvoke2Task(group, &onMount, listener, rootPath), 0);
//   group->invoke(new ZrInvoke1Task(group, ACE_Time_Value(2), &retry, manager), 0);
//
// ZrInvokeTaskBase may carry a completion latch, counted down once the task
// has run or, when it never runs, once it is cancelled or destroyed, so a
// caller waiting for the task is always released.
//
// Thread safety: as ZrTask.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "task/zrtask.h"

class ZrCountdown;
class ZrTaskGroup;

class ZrInvokeTaskBase : public ZrTask {
 public:
  // The task runs on the group's manager (the default pool without group).
  explicit ZrInvokeTaskBase(ZrTaskGroup* group, const ACE_Time_Value& delay = ACE_Time_Value::zero,
                            int32_t priority = 0);
  ~ZrInvokeTaskBase() override;

  // Calls invokeFunction, then counts the latch down.
  void execute() override;
  void onComplete() override;

  // The latch to count down when the task has run (not owned; may be null).
  void setCompletionLatch(ZrCountdown* latch) { m_latch = latch; }

 protected:
  virtual void invokeFunction() = 0;

 private:
  void releaseLatch();

  ZrCountdown* m_latch = nullptr;
};

template <typename Result, typename... Params>
class ZrInvokeTask final : public ZrInvokeTaskBase {
 public:
  using Function = Result (*)(Params...);

  ZrInvokeTask(ZrTaskGroup* group, Function fn, std::decay_t<Params>... args)
      : ZrInvokeTaskBase(group), m_fn(fn), m_args(std::move(args)...) {}
  ZrInvokeTask(ZrTaskGroup* group, const ACE_Time_Value& delay, Function fn, std::decay_t<Params>... args)
      : ZrInvokeTaskBase(group, delay), m_fn(fn), m_args(std::move(args)...) {}
  ZrInvokeTask(ZrTaskGroup* group, const ACE_Time_Value& delay, int32_t priority, Function fn,
               std::decay_t<Params>... args)
      : ZrInvokeTaskBase(group, delay, priority), m_fn(fn), m_args(std::move(args)...) {}
  ~ZrInvokeTask() override { cancelForDestruction(); }

 protected:
  void invokeFunction() override { call(std::index_sequence_for<Params...>{}); }

 private:
  // Lvalue-reference parameters get the stored copy; all others take it over.
  template <typename P>
  using Pass = std::conditional_t<std::is_lvalue_reference_v<P>, P, std::decay_t<P>&&>;

  template <size_t... I>
  void call(std::index_sequence<I...>) {
    (void)m_fn(static_cast<Pass<Params>>(std::get<I>(m_args))...);
  }

  Function m_fn;
  std::tuple<std::decay_t<Params>...> m_args;
};

// The bound-call tasks by argument count.
template <typename R, typename A1>
using ZrInvoke1Task = ZrInvokeTask<R, A1>;
template <typename R, typename A1, typename A2>
using ZrInvoke2Task = ZrInvokeTask<R, A1, A2>;
template <typename R, typename A1, typename A2, typename A3>
using ZrInvoke3Task = ZrInvokeTask<R, A1, A2, A3>;
template <typename R, typename A1, typename A2, typename A3, typename A4>
using ZrInvoke4Task = ZrInvokeTask<R, A1, A2, A3, A4>;
template <typename R, typename A1, typename A2, typename A3, typename A4, typename A5>
using ZrInvoke5Task = ZrInvokeTask<R, A1, A2, A3, A4, A5>;
template <typename R, typename A1, typename A2, typename A3, typename A4, typename A5, typename A6>
using ZrInvoke6Task = ZrInvokeTask<R, A1, A2, A3, A4, A5, A6>;
template <typename R, typename A1, typename A2, typename A3, typename A4, typename A5, typename A6, typename A7>
using ZrInvoke7Task = ZrInvokeTask<R, A1, A2, A3, A4, A5, A6, A7>;
template <typename R, typename A1, typename A2, typename A3, typename A4, typename A5, typename A6, typename A7,
          typename A8>
using ZrInvoke8Task = ZrInvokeTask<R, A1, A2, A3, A4, A5, A6, A7, A8>;
template <typename R, typename A1, typename A2, typename A3, typename A4, typename A5, typename A6, typename A7,
          typename A8, typename A9>
using ZrInvoke9Task = ZrInvokeTask<R, A1, A2, A3, A4, A5, A6, A7, A8, A9>;
template <typename R, typename A1, typename A2, typename A3, typename A4, typename A5, typename A6, typename A7,
          typename A8, typename A9, typename A10>
using ZrInvoke10Task = ZrInvokeTask<R, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10>;
