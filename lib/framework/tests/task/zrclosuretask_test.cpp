/*
 * Checks closure tasks on a group whose manager runs nothing until it is pumped, so the test
 * thread decides when a closure executes. ManualRig ties an owner, a manager and a started group
 * together; the tests post or schedule closures on them and call runDue to execute what is due.
 * Where a ZrDueTaskTimer takes part, a manual clock supplies the time: the test arms the owner's
 * countdown, advances the clock, waits for the handover and only then pumps.
 */
#include "task/zrclosuretask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "task/zrcountdown.h"
#include "task/zrduetasktimer.h"
#include "task/zrmanualtaskmanager.h"
#include "task/zrtaskgroup.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"

namespace zrclosuretask_test {
namespace {

// The owner of a manual task manager: counts its wake-ups down and runs
// what is due when the test pumps.
class PumpingOwner : public ZrManualTaskHelper {
 public:
  bool isOwnerThread() override { return true; }
  void wakeOwner() override { m_woken.decrement(); }

  // Must come before the step that causes the wake-up: setting the count to 1 afterwards would
  // wipe out a decrement already made and leave waitForWake blocked.
  void expectWake() { m_woken.setCount(1); }
  void waitForWake() { m_woken.wait(); }

  // Runs the due tasks; returns how many are left.
  static size_t runDue(ZrManualTaskManager& manager) {
    std::unique_lock<ZrTaskLock> lock(manager.getLock());
    while (!manager.isQueueEmpty() && manager.firstTask()->isDue()) manager.executeTask();
    return manager.queueSize();
  }

 private:
  ZrCountdown m_woken{0};
};

// A manual task manager with a started owning group on it.
struct ManualRig {
  ManualRig() : manager(&owner), group(&manager, false) {
    manager.start();
    group.start();
  }
  ~ManualRig() { group.stop(); }

  // The order of these members matters: the manager is built on the owner and the group on the
  // manager, and destruction runs the other way round.
  PumpingOwner owner;
  ZrManualTaskManager manager;
  ZrTaskGroup group;
};

ZR_THREADED_SUITE(ZrClosureTaskTest);

TEST(ZrClosureTaskTest, PostedFunctionsRunOnTheGroupByPriority) {
  ManualRig rig;
  std::vector<std::string> ran;
  ZrClosureTask::post(&rig.group, [&] { ran.push_back("first"); });
  ZrClosureTask::post(&rig.group, [&] { ran.push_back("second"); });
  // Priority 5 moves this task ahead of the two queued before it, which keep their posting order
  // because their priorities are equal.
  ZrClosureTask::post(
      &rig.group, [&] { ran.push_back("urgent"); }, ACE_Time_Value::zero, 5);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(rig.group.pendingCount(), 3u);

  EXPECT_EQ(PumpingOwner::runDue(rig.manager), 0u);
  EXPECT_EQ(ran, (std::vector<std::string>{"urgent", "first", "second"}));
  EXPECT_EQ(rig.group.pendingCount(), 0u);  // the owning group deleted them
}

TEST(ZrClosureTaskTest, DelayedTaskWaitsForItsDueTime) {
  ManualRig rig;
  bool ran = false;
  // An hour is far longer than the test takes, so the task cannot fall due between the post and
  // the checks.
  const ACE_Time_Value delay(3600);
  ZrClosureTask::post(
      &rig.group, [&] { ran = true; }, delay);
  EXPECT_EQ(PumpingOwner::runDue(rig.manager), 1u);
  EXPECT_FALSE(ran);
  {
    std::unique_lock<ZrTaskLock> lock(rig.manager.getLock());
    const ZrTask* task = rig.manager.firstTask();
    EXPECT_TRUE(task->hasDueTime());
    EXPECT_GT(task->timeUntilDue(), ACE_Time_Value::zero);
    EXPECT_LE(task->timeUntilDue(), delay);
  }
}

TEST(ZrClosureTaskTest, RunsWhenTheProjectClockReachesItsDueTimeThroughTheTimer) {
  ZrManualClock clock;
  ManualRig rig;
  bool ran = false;
  {
    ZrDueTaskTimer timer(clock);
    timer.watch(&rig.group);
    timer.schedule(&rig.group, std::make_unique<ZrClosureTask>([&] { ran = true; }, &rig.manager),
                   clock.now() + std::chrono::seconds(120));
    clock.advance(std::chrono::seconds(119));
    EXPECT_EQ(timer.pendingCount(&rig.group), 1u);
    EXPECT_EQ(rig.group.pendingCount(), 0u);

    // Armed only now, since starting the rig's manager wakes the owner too and would have used up
    // the count.
    rig.owner.expectWake();
    clock.advance(std::chrono::seconds(1));
    rig.owner.waitForWake();  // the timer handed the task to the group
    EXPECT_EQ(timer.pendingCount(&rig.group), 0u);
    timer.unwatch(&rig.group);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(PumpingOwner::runDue(rig.manager), 0u);
  EXPECT_TRUE(ran);
}

TEST(ZrClosureTaskTest, TheTimerHandsEachTaskOverAtItsTimeWhateverCameOrWentBefore) {
  // Tasks due after the earliest, and the earliest taken out again, wake
  // the timer's thread no more; each later task still comes at its time.
  ZrManualClock clock;
  ManualRig cancelled;
  ManualRig kept;
  std::vector<int> ran;
  {
    ZrDueTaskTimer timer(clock);
    timer.watch(&cancelled.group);
    timer.watch(&kept.group);
    const ZrClock::TimePoint start = clock.now();
    for (int seconds : {10, 20}) {
      timer.schedule(&kept.group,
                     std::make_unique<ZrClosureTask>([&ran, seconds] { ran.push_back(seconds); }, &kept.manager),
                     start + std::chrono::seconds(seconds));
    }
    timer.schedule(&cancelled.group, std::make_unique<ZrClosureTask>([&ran] { ran.push_back(5); }, &cancelled.manager),
                   start + std::chrono::seconds(5));
    timer.cancel(&cancelled.group);
    EXPECT_EQ(timer.pendingCount(&kept.group), 2u);

    for (int seconds : {10, 20}) {
      kept.owner.expectWake();
      // The clock stands at 10 seconds after the first round and at 20 after the second, so one
      // task falls due per round, and each round has to arm the countdown anew.
      clock.advance(std::chrono::seconds(10));
      kept.owner.waitForWake();
      EXPECT_EQ(PumpingOwner::runDue(kept.manager), 0u);
      EXPECT_EQ(ran.back(), seconds);
    }
    EXPECT_EQ(timer.pendingCount(&kept.group), 0u);
    timer.unwatch(&cancelled.group);
    timer.unwatch(&kept.group);
  }
  // Pumped as well, so that a 5 which had slipped past the cancel would show up in ran.
  EXPECT_EQ(PumpingOwner::runDue(cancelled.manager), 0u);
  EXPECT_EQ(ran, (std::vector<int>{10, 20}));
}

TEST(ZrClosureTaskTest, TaskThatNeverRunsFreesWhatItsFunctionHolds) {
  enum class End { kGroupStopped, kTaskDestroyed, kTimerUnwatched };
  for (End end : {End::kGroupStopped, End::kTaskDestroyed, End::kTimerUnwatched}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto held = std::make_shared<int>(7);
    // Expires once the last copy of the closure is gone, because held is moved into fn and only
    // copies of fn share the int.
    std::weak_ptr<int> watch = held;
    bool ran = false;
    std::function<void()> fn = [&ran, held = std::move(held)] { ran = *held == 7; };
    ZrManualClock clock;
    ManualRig rig;
    switch (end) {
      case End::kGroupStopped:
        ZrClosureTask::post(&rig.group, fn);
        EXPECT_FALSE(watch.expired());
        rig.group.stop();
        break;
      case End::kTaskDestroyed: {
        auto task = std::make_unique<ZrClosureTask>(fn, &rig.manager);
        task->schedule();
        EXPECT_FALSE(watch.expired());
        // Leaving this block destroys the task while it is still scheduled; the empty queue
        // checked below shows that it left no entry behind.
        break;
      }
      case End::kTimerUnwatched: {
        ZrDueTaskTimer timer(clock);
        timer.watch(&rig.group);
        timer.schedule(&rig.group, std::make_unique<ZrClosureTask>(fn, &rig.manager),
                       clock.now() + std::chrono::seconds(1));
        EXPECT_FALSE(watch.expired());
        timer.unwatch(&rig.group);
        break;
      }
    }
    // The tasks were given copies, so the test's own closure has to go before the weak pointer can
    // expire.
    fn = nullptr;
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(PumpingOwner::runDue(rig.manager), 0u);
    EXPECT_FALSE(ran);
  }
}

}  // namespace
}  // namespace zrclosuretask_test
