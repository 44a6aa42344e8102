#pragma once
// Bound-call tasks: a plain function and copies of its arguments, posted as
// a task so that any call can run on a pool. The function's result is
// ignored. Arguments are held by value and handed to the function when the
// task runs (moved, so an owning smart pointer passes its object on; a task
// destroyed unrun frees what it holds).
//
//   group->invoke(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke2Task(group, &onMount, listener, rootPath)), 0);
//   group->invoke(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke1Task(group, ACE_Time_Value(2), &retry, manager)), 0);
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
class ZrInvokeTask : public ZrInvokeTaskBase {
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

// The bound-call tasks by argument count: ZrInvoke1Task ... ZrInvoke10Task,
// each a ZrInvokeTask whose function takes that many arguments. They are
// classes of their own, with deduction guides, rather than alias templates,
// so that "new ZrInvoke2Task(group, &fn, a, b)" deduces the function's types
// with every compiler (deduction through alias templates is not universal).
#define ZR_DEFINE_INVOKE_TASK(Name, Count)                                                   \
  template <typename R, typename... A>                                                       \
  class Name final : public ZrInvokeTask<R, A...> {                                          \
    static_assert(sizeof...(A) == Count, #Name " binds a function of " #Count " arguments"); \
                                                                                             \
   public:                                                                                   \
    using ZrInvokeTask<R, A...>::ZrInvokeTask;                                               \
  };                                                                                         \
  template <typename R, typename... A, typename... X>                                        \
  Name(ZrTaskGroup*, R (*)(A...), X&&...) -> Name<R, A...>;                                  \
  template <typename R, typename... A, typename... X>                                        \
  Name(ZrTaskGroup*, const ACE_Time_Value&, R (*)(A...), X&&...) -> Name<R, A...>;           \
  template <typename R, typename... A, typename... X>                                        \
  Name(ZrTaskGroup*, const ACE_Time_Value&, int32_t, R (*)(A...), X&&...)->Name<R, A...>

ZR_DEFINE_INVOKE_TASK(ZrInvoke1Task, 1);
ZR_DEFINE_INVOKE_TASK(ZrInvoke2Task, 2);
ZR_DEFINE_INVOKE_TASK(ZrInvoke3Task, 3);
ZR_DEFINE_INVOKE_TASK(ZrInvoke4Task, 4);
ZR_DEFINE_INVOKE_TASK(ZrInvoke5Task, 5);
ZR_DEFINE_INVOKE_TASK(ZrInvoke6Task, 6);
ZR_DEFINE_INVOKE_TASK(ZrInvoke7Task, 7);
ZR_DEFINE_INVOKE_TASK(ZrInvoke8Task, 8);
ZR_DEFINE_INVOKE_TASK(ZrInvoke9Task, 9);
ZR_DEFINE_INVOKE_TASK(ZrInvoke10Task, 10);

#undef ZR_DEFINE_INVOKE_TASK
