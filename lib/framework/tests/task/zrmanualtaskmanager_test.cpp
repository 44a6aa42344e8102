#include "task/zrmanualtaskmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "task/zrcountdown.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrthreadedsuite.h"
#include "zrtasktestutil.h"

namespace zrmanualtaskmanager_test {
namespace {

using zrtest::FnTask;
using zrtest::Recorder;

// The owner side of a manual task manager, as a notification policy of the
// client library would build it: its thread pumps the queue when woken.
class Owner : public ZrManualTaskHelper {
 public:
  bool isOwnerThread() override { return std::this_thread::get_id() == m_thread; }
  void wakeOwner() override {
    ++m_wakes;
    m_woken.decrement();
  }

  // Runs what is due for at most 100 ms; returns the number of tasks left,
  // or 0 after posting a wake-up for a first task that is not yet due.
  size_t pump(ZrManualTaskManager& manager) {
    const auto begin = std::chrono::steady_clock::now();
    std::unique_lock<ZrTaskLock> lock(manager.getLock());
    while (!manager.isQueueEmpty()) {
      ZrTask* first = manager.firstTask();
      if (!first->isDue()) {
        ZrManualTaskManager::postWakeup(manager.getTaskGroup(), first->timeUntilDue(), this);
        return 0;
      }
      manager.executeTask();
      if (std::chrono::steady_clock::now() - begin > std::chrono::milliseconds(100)) break;
    }
    return manager.queueSize();
  }

  int wakes() const { return m_wakes.load(); }
  void expectWake() { m_woken.setCount(1); }
  void waitForWake() { m_woken.wait(); }

 private:
  std::thread::id m_thread = std::this_thread::get_id();
  std::atomic<int> m_wakes{0};
  ZrCountdown m_woken{0};
};

ZR_THREADED_SUITE(ZrManualTaskManagerTest);

TEST(ZrManualTaskManagerTest, RunsOnlyWhenPumpedAndWakesItsOwner) {
  Owner owner;
  ZrManualTaskManager manager(&owner);
  EXPECT_TRUE(manager.isPoolThread());
  manager.start();
  EXPECT_EQ(owner.wakes(), 1);

  Recorder order;
  FnTask a([&] { order.add("a"); }, 0, &manager);
  FnTask b([&] { order.add("b"); }, 0, &manager);
  FnTask urgent([&] { order.add("urgent"); }, 5, &manager);
  a.schedule();
  EXPECT_EQ(owner.wakes(), 2);  // the queue went from empty to one task
  b.schedule();
  urgent.schedule();
  EXPECT_EQ(owner.wakes(), 2);
  EXPECT_TRUE(order.entries().empty());

  bool otherThreadIsOwner = true;
  std::thread([&] { otherThreadIsOwner = manager.isPoolThread(); }).join();
  EXPECT_FALSE(otherThreadIsOwner);

  EXPECT_EQ(owner.pump(manager), 0u);
  EXPECT_EQ(order.entries(), (std::vector<std::string>{"urgent", "a", "b"}));
}

TEST(ZrManualTaskManagerTest, FirstTaskNotYetDueGetsAWakeUpFromTheDefaultPool) {
  ZrThreadTaskManager* pool = ZrThreadTaskManager::getDefault();
  pool->start();
  {
    Owner owner;
    ZrManualTaskManager manager(&owner);
    std::atomic<bool> ran{false};
    FnTask later([&] { ran = true; }, 0, &manager, ACE_Time_Value(0, 100000));
    later.schedule();
    owner.expectWake();
    EXPECT_EQ(owner.pump(manager), 0u);
    EXPECT_FALSE(ran.load());
    owner.waitForWake();  // the wake-up task calls the owner back once the task is due
    EXPECT_TRUE(later.isDue());
    EXPECT_EQ(owner.pump(manager), 0u);
    EXPECT_TRUE(ran.load());
  }
  pool->stop();
}

}  // namespace
}  // namespace zrmanualtaskmanager_test
