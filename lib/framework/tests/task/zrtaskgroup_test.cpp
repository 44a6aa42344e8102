/*
 * Exercises task groups, mostly on a real thread pool: ordering, starting, stopping, cancelling,
 * waiting, ownership and bound-call tasks. Several tests hold the only worker inside a task with a
 * pair of countdowns, so that whatever is added behind it is known to be still queued when the
 * group is stopped or cancelled. Many tasks report their deletion through a counter, and where a
 * worker may still be deleting one, the pool is stopped before the counter is read. A group that
 * has not been started just holds its tasks, which some tests use to check ownership without
 * running anything.
 */
#include "task/zrtaskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "task/zrinvoketask.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "zrtasktestutil.h"

namespace zrtaskgroup_test {
namespace {

using zrtest::FnTask;
using zrtest::Recorder;

// A pool started for one test and stopped at its end.
class ZrTaskGroupTest : public testing::Test {
 protected:
  void startPool(int threads) {
    m_pool = std::make_unique<ZrThreadTaskManager>(L"GroupPool");
    m_pool->setNumThreads(threads);
    m_pool->start();
  }
  // Comes after the test body, so the local groups are gone before the pool they were built on.
  // Some tests have stopped the pool themselves, which makes this a second stop, and others never
  // create one and leave the pointer null.
  void TearDown() override {
    if (m_pool) m_pool->stop();
  }
  std::unique_ptr<ZrThreadTaskManager> m_pool;
};

ZR_THREADED_SUITE(ZrTaskGroupTest);

TEST_F(ZrTaskGroupTest, SerialOwningGroupRunsOneTaskAtATimeInOrderAndDeletesThem) {
  startPool(4);
  ZrTaskGroup group(m_pool.get(), true);
  group.start();
  constexpr int kTasks = 40;
  std::atomic<int> inFlight{0}, maxInFlight{0}, destroyed{0};
  Recorder order;
  for (int i = 0; i < kTasks; ++i) {
    group.addTask(std::make_unique<FnTask>(
        [&, i] {
          const int now = ++inFlight;
          // Keeps the highest number of tasks seen in flight. A failed exchange reloads seen, so
          // the loop ends once this value is stored or another thread has stored one at least as
          // high: with now at 2 and seen at 1, it stores 2.
          int seen = maxInFlight.load();
          while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
          }
          order.add(std::to_string(i));
          // Yielding while the task still counts as in flight gives the other three workers a
          // chance to overlap with it, should the group let them.
          std::this_thread::yield();
          --inFlight;
        },
        0, nullptr, ACE_Time_Value::zero, &destroyed));
  }
  group.waitForAllTasks();
  EXPECT_EQ(maxInFlight.load(), 1);
  std::vector<std::string> expected;
  for (int i = 0; i < kTasks; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(order.entries(), expected);
  EXPECT_EQ(group.pendingCount(), 0u);
  m_pool->stop();  // a worker may still be deleting the last task
  EXPECT_EQ(destroyed.load(), kTasks);
}

TEST_F(ZrTaskGroupTest, TasksWaitUntilTheGroupStarts) {
  startPool(2);
  ZrTaskGroup group(m_pool.get(), false);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) group.addTask(std::make_unique<FnTask>([&] { ++ran; }));
  group.waitForAllTasks();  // not started: returns at once
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(group.pendingCount(), 3u);
  group.start();
  group.waitForAllTasks();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(group.pendingCount(), 0u);
}

TEST_F(ZrTaskGroupTest, StopWaitsForTheRunningTaskAndDeletesTheQueuedOnes) {
  startPool(1);
  ZrTaskGroup group(m_pool.get(), false);
  group.start();
  // The first countdown reports that the worker has entered the task, the second keeps it there.
  // As the pool has one thread, the four tasks added later cannot start meanwhile.
  ZrCountdown running(1), gate(1);
  std::atomic<int> destroyed{0}, ran{0};
  group.addTask(std::make_unique<FnTask>(
      [&] {
        running.decrement();
        gate.wait();
        ++ran;
      },
      0, nullptr, ACE_Time_Value::zero, &destroyed));
  running.wait();
  for (int i = 0; i < 4; ++i)
    group.addTask(std::make_unique<FnTask>([&] { ++ran; }, 0, nullptr, ACE_Time_Value::zero, &destroyed));

  // The stop blocks until the running task ends, so it needs a thread of its own. The gate opens
  // only after isStarted has turned false; opened sooner, the worker could take a queued task
  // before the stop began, and ran would exceed 1.
  std::thread stopper([&] { group.stop(); });
  while (group.isStarted()) std::this_thread::yield();  // the stop has begun
  gate.decrement();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);
  // The task that ran and the four that were dropped from the queue make 5.
  EXPECT_EQ(destroyed.load(), 5);
  EXPECT_EQ(group.pendingCount(), 0u);
  EXPECT_FALSE(group.isStarted());

  // A stopped group can start again.
  group.start();
  group.addTask(std::make_unique<FnTask>([&] { ++ran; }));
  group.waitForAllTasks();
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(ZrTaskGroupTest, CancelAllSparesTheRunningTask) {
  startPool(1);
  ZrTaskGroup group(m_pool.get(), true);
  group.start();
  ZrCountdown running(1), gate(1);
  std::atomic<int> ran{0}, destroyed{0};
  // This task gets no destroyed counter, so the 3 expected below stands for the queued tasks
  // alone.
  group.addTask(std::make_unique<FnTask>([&] {
    running.decrement();
    gate.wait();
    ++ran;
  }));
  running.wait();
  for (int i = 0; i < 3; ++i)
    group.addTask(std::make_unique<FnTask>([&] { ++ran; }, 0, nullptr, ACE_Time_Value::zero, &destroyed));
  // With false the call returns although the first task is still held at the gate; that task is
  // the 1 left pending.
  group.cancelAll(false);
  EXPECT_EQ(destroyed.load(), 3);
  EXPECT_EQ(group.pendingCount(), 1u);
  gate.decrement();
  group.waitForAllTasks();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(group.isStarted());
}

TEST_F(ZrTaskGroupTest, SharedGroupIsDestroyedAfterItsLastTask) {
  startPool(1);
  ZrCountdown gate(1), lastRan(1);
  std::atomic<int> destroyed{0};
  {
    ZrTaskGroupPtr group = ZrTaskGroup::create(m_pool.get(), true);
    group->start();
    // The closed gate keeps this task from finishing before the scope ends, so the group has to
    // outlive its only pointer until both tasks have run.
    group->addTask(std::make_unique<FnTask>([&] { gate.wait(); }, 0, nullptr, ACE_Time_Value::zero, &destroyed));
    group->addTask(
        std::make_unique<FnTask>([&] { lastRan.decrement(); }, 0, nullptr, ACE_Time_Value::zero, &destroyed));
  }  // the last holder lets go while tasks are pending
  gate.decrement();
  // The test has no pointer to the group any more and cannot call waitForAllTasks, so the last
  // task itself signals that it ran.
  lastRan.wait();
  m_pool->stop();  // the group went away with its last task (the leak checker sees the rest)
  EXPECT_EQ(destroyed.load(), 2);
}

TEST_F(ZrTaskGroupTest, CancelAllEmptyingAGroupDueForDeletionDeletesItAfterwards) {
  std::atomic<int> destroyed{0};
  ZrTaskGroupPtr shared = ZrTaskGroup::create(nullptr, true);
  // Stays valid after the reset only because three tasks are still in the group. Once cancelAll
  // has returned, the pointer dangles and must not be used.
  ZrTaskGroup* group = shared.get();
  for (int i = 0; i < 3; ++i)
    group->addTask(std::make_unique<FnTask>([] {}, 0, nullptr, ACE_Time_Value::zero, &destroyed));
  shared.reset();           // not started and not empty: the group stays for now
  group->cancelAll(false);  // empties it; the group goes only after the loop
  EXPECT_EQ(destroyed.load(), 3);
}

TEST_F(ZrTaskGroupTest, DestroyingAnUnstartedGroupFreesItsTasks) {
  std::atomic<int> destroyed{0};
  {
    ZrTaskGroup group(nullptr, false);
    // A null manager selects the default pool.
    EXPECT_EQ(group.getTaskManager(), ZrThreadTaskManager::getDefault());
    for (int i = 0; i < 2; ++i)
      group.addTask(std::make_unique<FnTask>([] {}, 0, nullptr, ACE_Time_Value::zero, &destroyed));
  }
  EXPECT_EQ(destroyed.load(), 2);

  // A task of a group that does not own it is only detached.
  FnTask kept([] {});
  {
    ZrTaskGroup group(nullptr, false);
    // The task lives on this stack, so the group must not delete it, and it must clear the task's
    // pointer to the group when it goes.
    group.addUnownedTask(kept);
    EXPECT_EQ(kept.getTaskGroup(), &group);
  }
  EXPECT_EQ(kept.getTaskGroup(), nullptr);
}

// One group may hold tasks it was handed and tasks their callers keep: only
// the former are deleted, after they ran or when the group goes first.
TEST_F(ZrTaskGroupTest, AGroupDeletesOnlyTheTasksItWasHanded) {
  startPool(2);
  std::atomic<int> ran{0}, destroyed{0};
  // Both kept tasks are declared outside the scopes of the groups, so they are still there to be
  // asked for their group afterwards.
  FnTask keptRun([&] { ++ran; });
  FnTask keptWaiting([&] { ++ran; });
  {
    ZrTaskGroup group(m_pool.get(), true);
    group.addTask(std::make_unique<FnTask>([&] { ++ran; }, 0, nullptr, ACE_Time_Value::zero, &destroyed));
    group.addUnownedTask(keptRun);
    group.addTask(std::make_unique<FnTask>([&] { ++ran; }, 0, nullptr, ACE_Time_Value::zero, &destroyed));
    group.start();
    group.waitForAllTasks();
  }
  m_pool->stop();  // a worker may still be deleting the last task
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(keptRun.getTaskGroup(), nullptr);

  {
    ZrTaskGroup idle(nullptr, false);  // never started: its tasks wait
    idle.addUnownedTask(keptWaiting);
    idle.addTask(std::make_unique<FnTask>([&] { ++ran; }, 0, nullptr, ACE_Time_Value::zero, &destroyed));
  }
  EXPECT_EQ(ran.load(), 3);
  // Rises from 2 to 3 for the one task handed to idle, while ran stays at 3 because that group was
  // never started.
  EXPECT_EQ(destroyed.load(), 3);
  EXPECT_EQ(keptWaiting.getTaskGroup(), nullptr);
}

TEST_F(ZrTaskGroupTest, EveryThousandthPendingTaskIsLogged) {
  zrtest::LogCapture capture(zrGetLogger(L"framework.task_manager"), ZR_LOG_DEBUG1);
  ZrTaskGroup group(nullptr, false);
  // The group is not started, so the count only grows: 2500 tasks pass 1000 and 2000 but not 3000,
  // which makes two lines.
  for (int i = 0; i < 2500; ++i) group.addTask(std::make_unique<FnTask>([] {}));
  std::vector<std::wstring> pendingLines;
  for (const auto& m : capture.messages()) {
    if (m.starts_with(L"Number of tasks pending=")) pendingLines.push_back(m);
  }
  EXPECT_EQ(pendingLines,
            (std::vector<std::wstring>{L"Number of tasks pending=1000", L"Number of tasks pending=2000"}));
}

TEST_F(ZrTaskGroupTest, WaitForAllTasksReturnsOnceAStopHasEmptiedTheGroup) {
  startPool(1);
  ZrTaskGroup group(m_pool.get(), false);
  group.start();
  ZrCountdown running(1), gate(1);
  std::atomic<int> destroyed{0};
  group.addTask(std::make_unique<FnTask>(
      [&] {
        running.decrement();
        gate.wait();
      },
      0, nullptr, ACE_Time_Value::zero, &destroyed));
  for (int i = 0; i < 3; ++i)
    group.addTask(std::make_unique<FnTask>([] {}, 0, nullptr, ACE_Time_Value::zero, &destroyed));
  running.wait();
  // Starts at a value no deletion count can have, so a reading that was never stored fails the
  // check.
  std::atomic<int> destroyedWhenWaitReturned{-1};
  // The waiter must be blocked inside waitForAllTasks before the stop begins, hence the spin on
  // waiterCount: on a group that is not started the call returns at once and would prove nothing.
  std::thread waiter([&] {
    group.waitForAllTasks();
    destroyedWhenWaitReturned = destroyed.load();
  });
  while (group.waiterCount() == 0) std::this_thread::yield();
  std::thread stopper([&] { group.stop(); });
  while (group.isStarted()) std::this_thread::yield();
  gate.decrement();
  stopper.join();
  waiter.join();
  // Everything the group held was released before the waiter returned.
  EXPECT_EQ(destroyedWhenWaitReturned.load(), 4);
  EXPECT_EQ(group.pendingCount(), 0u);
}

// A worker deletes the owned tasks completed under the manager's lock only
// after it let go of the lock; a task that cancels many of them at once
// leaves more than the worker keeps at hand.
TEST_F(ZrTaskGroupTest, TaskCancellingManyOwnedTasksOnAWorkerFreesThemAll) {
  startPool(1);
  std::atomic<int> destroyed{0};
  ZrTaskGroup idle(m_pool.get(), false);  // never started: its tasks wait
  for (int i = 0; i < 40; ++i)
    idle.addTask(std::make_unique<FnTask>([] {}, 0, nullptr, ACE_Time_Value::zero, &destroyed));
  ZrTaskGroup runner(m_pool.get(), false);
  runner.start();
  // The unary plus turns the captureless lambda into a plain function pointer. Using new lets the
  // class template deduce its arguments, which make_unique cannot do. The cancel runs on the
  // worker, but on the tasks of the other group.
  runner.invoke(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke1Task(
                    &runner, +[](ZrTaskGroup* group) { group->cancelAll(false); }, &idle)),
                ZrTaskGroup::kInvokeWait);
  runner.waitForAllTasks();
  m_pool->stop();  // the worker deletes what it put off before it ends
  EXPECT_EQ(destroyed.load(), 40);
  EXPECT_EQ(idle.pendingCount(), 0u);
}

// Task memory comes in whole cache lines from per-thread caches; tasks
// larger than the cached sizes or aligned more strictly take other paths.
struct alignas(128) AlignedTask : FnTask {
  using FnTask::FnTask;
  char payload[40] = {};
};
struct LargeTask : FnTask {
  using FnTask::FnTask;
  char payload[1000] = {};
};

TEST_F(ZrTaskGroupTest, TasksOfEverySizeAndAlignmentRunAndAreFreed) {
  startPool(2);
  std::atomic<int> ran{0}, destroyed{0};
  {
    ZrTaskGroup group(m_pool.get(), false);
    group.start();
    for (int i = 0; i < 300; ++i) {
      auto count = [&ran] { ++ran; };
      ZrTask* task;
      switch (i % 3) {
        case 0:
          task = new FnTask(count, 0, nullptr, ACE_Time_Value::zero, &destroyed);
          break;
        case 1:
          task = new AlignedTask(count, 0, nullptr, ACE_Time_Value::zero, &destroyed);
          EXPECT_EQ(reinterpret_cast<uintptr_t>(task) % 128, 0u);
          break;
        default:
          task = new LargeTask(count, 0, nullptr, ACE_Time_Value::zero, &destroyed);
          break;
      }
      // Holds for all three kinds; the stricter 128 above applies to AlignedTask alone.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(task) % 64, 0u);
      // From here on the object is held through its base type, so deleting it relies on the
      // virtual destructor of ZrTask.
      group.addTask(std::unique_ptr<ZrTask>(task));
    }
    group.waitForAllTasks();
  }
  m_pool->stop();
  EXPECT_EQ(ran.load(), 300);
  EXPECT_EQ(destroyed.load(), 300);
}

// Bound-call tasks.

struct Payload {
  explicit Payload(std::atomic<int>* freed) : freed(freed) {}
  // Makes the moment of release visible to the test; the counter has to outlive the payload.
  ~Payload() { ++*freed; }
  std::atomic<int>* freed;
  int value = 7;
};

// A unique_ptr taken by value can only be moved in, so the task must give up its stored argument
// instead of copying it, and the payload dies with the call.
void takePayload(std::unique_ptr<Payload> payload, std::atomic<int>* seen) { *seen = payload->value; }

// Returns a value, unlike the other bound functions here, so the task also has to cope with a
// result; the sum itself leaves through the pointer.
int sumTen(int a, int b, int c, int d, int e, int f, int g, int h, int i, std::atomic<int>* out) {
  *out = a + b + c + d + e + f + g + h + i;
  return 0;
}

void appendText(const std::wstring& text, std::wstring* out) { *out += text; }

TEST_F(ZrTaskGroupTest, BoundCallTasksPassTheirArgumentsOn) {
  startPool(2);
  ZrTaskGroup group(m_pool.get(), false);
  group.start();
  std::atomic<int> freed{0}, seen{0}, sum{0};
  std::wstring text;
  // Waiting is what allows the task to write to variables on this stack and the test to read them
  // right after the call.
  group.invoke(std::make_unique<ZrInvoke2Task<void, std::unique_ptr<Payload>, std::atomic<int>*>>(
                   &group, &takePayload, std::make_unique<Payload>(&freed), &seen),
               ZrTaskGroup::kInvokeWait);
  EXPECT_EQ(seen.load(), 7);
  EXPECT_EQ(freed.load(), 1);  // the function took the payload over
  group.invoke(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke10Task(&group, &sumTen, 1, 2, 3, 4, 5, 6, 7, 8, 9, &sum)),
               ZrTaskGroup::kInvokeWait);
  EXPECT_EQ(sum.load(), 45);
  group.invoke(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke2Task(&group, &appendText, std::wstring(L"abc"), &text)),
               ZrTaskGroup::kInvokeWait);
  EXPECT_EQ(text, L"abc");

  // A bound-call task that never runs frees what it holds.
  {
    ZrTaskGroup idle(m_pool.get(), false);
    idle.addTask(std::unique_ptr<ZrInvokeTaskBase>(
        new ZrInvoke2Task(&idle, &takePayload, std::make_unique<Payload>(&freed), &seen)));
    // The counter stands at 1 from the first call. Cancelling raises it to 2, and destroying the
    // group with another task still waiting raises it to 3.
    idle.cancelAll(false);
    EXPECT_EQ(freed.load(), 2);
    idle.addTask(std::unique_ptr<ZrInvokeTaskBase>(
        new ZrInvoke2Task(&idle, &takePayload, std::make_unique<Payload>(&freed), &seen)));
  }
  EXPECT_EQ(freed.load(), 3);
}

// Has to be called on a pool thread for the inline invokes to run in place. The flag is read
// straight after the first call to show that the task ran within it. The second task throws, and
// its invoke must still return normally for this function to finish.
void runNested(ZrTaskGroup* group, std::atomic<bool>* inlineRan, bool* ranBeforeReturn) {
  group->invoke(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke1Task(
                    group, +[](std::atomic<bool>* flag) { *flag = true; }, inlineRan)),
                ZrTaskGroup::kInvokeInline);
  *ranBeforeReturn = inlineRan->load();
  group->invoke(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke1Task(
                    group, +[](int) { ZR_THROW(zrGetLogger(L"test"), ZrIoException(L"nested")); }, 0)),
                ZrTaskGroup::kInvokeInline);
}

TEST_F(ZrTaskGroupTest, InlineInvokeRunsAtOnceOnAPoolThreadAndSurvivesExceptions) {
  zrtest::LogCapture capture(zrGetLogger(L"framework.task_manager"), ZR_LOG_CRITICAL);
  // With a single worker, itself busy in runNested, no other thread could run the nested task, so
  // a flag already set on return proves that it ran in place.
  startPool(1);
  ZrTaskGroup group(m_pool.get(), false);
  group.start();
  std::atomic<bool> inlineRan{false};
  bool ranBeforeReturn = false;
  group.invoke(
      std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke3Task(&group, &runNested, &group, &inlineRan, &ranBeforeReturn)),
      ZrTaskGroup::kInvokeWait);
  EXPECT_TRUE(ranBeforeReturn);
  bool found = false;
  // The exception of the nested task does not reach the caller of invoke; it ends up in the log
  // with its type and text.
  for (const auto& m : capture.messages())
    found |= m.find(L"Unhandled Exception: ZrIoException: nested") != std::wstring::npos;
  EXPECT_TRUE(found);
  group.waitForAllTasks();
  EXPECT_EQ(group.pendingCount(), 0u);

  // Not on a pool thread: the task is queued like any other.
  std::atomic<bool> queuedRan{false};
  // The wait flag is added because a queued task may not have run yet when invoke returns.
  group.invoke(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke1Task(
                   &group, +[](std::atomic<bool>* flag) { *flag = true; }, &queuedRan)),
               ZrTaskGroup::kInvokeInline | ZrTaskGroup::kInvokeWait);
  EXPECT_TRUE(queuedRan.load());
}

TEST_F(ZrTaskGroupTest, WaitingInvokeIsReleasedWhenTheTaskIsCancelled) {
  startPool(1);
  ZrTaskGroup group(m_pool.get(), false);
  group.start();
  ZrCountdown running(1), gate(1);
  group.addTask(std::make_unique<FnTask>([&] {
    running.decrement();
    gate.wait();
  }));
  running.wait();
  std::atomic<bool> ran{false}, returned{false};
  // This invoke blocks while the only worker is held at the gate, so it gets its own thread. A
  // pending count of 2, the held task and this one, shows that it is queued and can be cancelled.
  std::thread waiter([&] {
    group.invoke(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke1Task(
                     &group, +[](std::atomic<bool>* flag) { *flag = true; }, &ran)),
                 ZrTaskGroup::kInvokeWait);
    returned = true;
  });
  while (group.pendingCount() < 2) std::this_thread::yield();
  group.cancelAll(false);
  // Joined before the gate opens, so only the cancel can have released the waiter.
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(ran.load());
  gate.decrement();
  // The held task uses countdowns on this stack, so it must be over before they are destroyed.
  group.waitForAllTasks();
}

}  // namespace
}  // namespace zrtaskgroup_test
