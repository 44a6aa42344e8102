// The manual notification policy: notices run only when the host drains the
// policy on its thread, in order and within the 100 ms budget; the host's
// helper hears when work waits, also once a notice posted for later is due;
// turning the policy on drains it; the background policy runs notices on
// its pool.

#include "notify/zrmanualnotificationpolicy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/zrthreadnotificationhelper.h"
#include "notify/zrbackgroundnotificationpolicy.h"
#include "platform/zrmutex.h"
#include "task/zrclosuretask.h"
#include "task/zrcountdown.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrrecorder.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"

namespace zrmanualnotificationpolicy_test {
namespace {

using ZRIMPL::ZrManualNotificationPolicy;

// The host's helper: counts the notices that work waits and remembers the
// policy they named; the thread that made it is the owner.
class CountingHelper : public ZR::ZrThreadNotificationHelper {
 public:
  explicit CountingHelper(bool* destroyed = nullptr) : m_destroyed(destroyed) {}
  ~CountingHelper() override {
    if (m_destroyed) *m_destroyed = true;
  }

  void notificationsPending(ZR::ZrThreadNotificationPolicy* policy) override {
    m_policy = policy;
    ++m_pending;
    m_woken.decrement();
  }
  bool isOwnerThread() override { return std::this_thread::get_id() == m_owner; }

  int pending() const { return m_pending.load(); }
  ZR::ZrThreadNotificationPolicy* policy() const { return m_policy.load(); }
  // The next notice releases waitForNotice.
  void expectNotice() { m_woken.setCount(1); }
  void waitForNotice() { m_woken.wait(); }

 private:
  bool* m_destroyed;
  const std::thread::id m_owner = std::this_thread::get_id();
  std::atomic<int> m_pending{0};
  std::atomic<ZR::ZrThreadNotificationPolicy*> m_policy{nullptr};
  ZrCountdown m_woken{0};
};

// A manual policy with its helper and a group posting notices on it, as
// library code posts them; the project clock is a manual one.
class ZrManualNotificationPolicyTest : public testing::Test {
 protected:
  ZrManualNotificationPolicyTest() : m_override(m_clock) {
    m_helper = new CountingHelper(&m_helperDestroyed);
    m_policy = std::make_unique<ZrManualNotificationPolicy>(m_helper);
    m_group = std::make_unique<ZrTaskGroup>(m_policy->getTaskManager(), false);
    m_group->start();
  }
  ~ZrManualNotificationPolicyTest() override {
    m_group.reset();
    m_policy.reset();
  }

  // A notice that journals its name and takes the given time of the clock.
  void post(const std::string& name, std::chrono::milliseconds takes = std::chrono::milliseconds(0),
            const ACE_Time_Value& delay = ACE_Time_Value::zero) {
    ZrClosureTask::post(
        m_group.get(),
        [this, name, takes] {
          m_journal.add(name);
          m_clock.advance(takes);
        },
        delay);
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_override;
  bool m_helperDestroyed = false;
  CountingHelper* m_helper;
  std::unique_ptr<ZrManualNotificationPolicy> m_policy;
  std::unique_ptr<ZrTaskGroup> m_group;
  zrtest::Recorder m_journal;  // what the notices did, in order
};

ZR_THREADED_SUITE(ZrManualNotificationPolicyTest);

TEST_F(ZrManualNotificationPolicyTest, RunsDueNoticesOnlyWhenDrainedAndTellsTheHelperOnce) {
  EXPECT_FALSE(m_policy->isBackground());
  post("a");
  EXPECT_EQ(m_helper->pending(), 1);  // the queue went from empty to one
  EXPECT_EQ(m_helper->policy(), m_policy.get());
  post("b");
  post("c");
  EXPECT_EQ(m_helper->pending(), 1);
  EXPECT_TRUE(m_journal.entries().empty());

  EXPECT_EQ(m_policy->processNotifications(), 0);
  EXPECT_EQ(m_journal.entries(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m_policy->processNotifications(), 0);

  // Whether a thread delivers notices is the helper's answer.
  EXPECT_TRUE(m_policy->isNotificationThread());
  bool otherThread = true;
  std::thread([&] { otherThread = m_policy->isNotificationThread(); }).join();
  EXPECT_FALSE(otherThread);
}

TEST_F(ZrManualNotificationPolicyTest, StopsStartingNoticesOnceTheBudgetIsSpent) {
  const auto kSixty = std::chrono::milliseconds(60);
  post("a", kSixty);
  post("b", kSixty);
  post("c", kSixty);
  // 60 ms after the first is within the budget, 120 ms after the second not.
  EXPECT_EQ(m_policy->processNotifications(), 1);
  EXPECT_EQ(m_journal.entries(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m_policy->processNotifications(), 0);
  EXPECT_EQ(m_journal.entries(), (std::vector<std::string>{"a", "b", "c"}));

  // One long notice runs to its end and the next call still runs one.
  post("long", std::chrono::seconds(1));
  post("next", std::chrono::seconds(1));
  EXPECT_EQ(m_policy->processNotifications(), 1);
  EXPECT_EQ(m_policy->processNotifications(), 0);
  EXPECT_EQ(m_journal.entries().back(), "next");
}

TEST_F(ZrManualNotificationPolicyTest, NoticeNotYetDueWakesTheHelperOnceDue) {
  ZrThreadTaskManager::getDefault()->start();
  post("later", std::chrono::milliseconds(0), ACE_Time_Value(5));
  const int before = m_helper->pending();
  m_helper->expectNotice();
  EXPECT_EQ(m_policy->processNotifications(), 0);
  EXPECT_TRUE(m_journal.entries().empty());
  EXPECT_EQ(m_helper->pending(), before);

  m_clock.advance(std::chrono::seconds(5));
  m_helper->waitForNotice();  // the wake-up from the default pool
  EXPECT_EQ(m_helper->pending(), before + 1);
  EXPECT_EQ(m_helper->policy(), m_policy.get());
  // The notice itself is due by the tasks' own clock only in 5 s of real
  // time: drop it rather than wait.
  m_group->cancelAll(false);
}

TEST_F(ZrManualNotificationPolicyTest, TurningThePolicyOnDrainsIt) {
  EXPECT_TRUE(m_policy->isEnabled());
  m_policy->setEnabled(false);
  EXPECT_FALSE(m_policy->isEnabled());
  post("a");
  post("b");
  EXPECT_TRUE(m_journal.entries().empty());
  EXPECT_EQ(m_helper->pending(), 1);  // posted whatever the flag
  m_policy->setEnabled(true);
  EXPECT_EQ(m_journal.entries(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ZrManualNotificationPolicyTest, DeletingThePolicyDeletesTheHelperAndQueuedNotices) {
  post("never");
  m_group.reset();
  m_policy.reset();
  EXPECT_TRUE(m_helperDestroyed);
  EXPECT_TRUE(m_journal.entries().empty());
}

TEST(ZrManualNotificationPolicyWithoutHelperTest, QueuesAndDrainsWithoutTelling) {
  ZrManualNotificationPolicy policy(nullptr);
  EXPECT_FALSE(policy.isNotificationThread());
  std::vector<int> ran;
  {
    ZrTaskGroup group(policy.getTaskManager(), false);
    group.start();
    ZrClosureTask::post(&group, [&] { ran.push_back(1); });
    EXPECT_EQ(policy.processNotifications(), 0);
  }
  EXPECT_EQ(ran, std::vector<int>{1});
}

ZR_THREADED_SUITE(ZrBackgroundNotificationPolicyTest);

TEST(ZrBackgroundNotificationPolicyTest, RunsNoticesOnItsPool) {
  ZrThreadTaskManager pool(L"BackgroundPolicyTestPool");
  pool.setNumThreads(1);
  pool.start();
  {
    ZRIMPL::ZrBackgroundNotificationPolicy policy(&pool);
    EXPECT_EQ(policy.getTaskManager(), &pool);
    EXPECT_TRUE(policy.isBackground());
    EXPECT_TRUE(policy.isNotificationThread());

    std::atomic<bool> onPool{false};
    ZrCountdown done(1);
    ZrTaskGroup group(policy.getTaskManager(), false);
    group.start();
    ZrClosureTask::post(&group, [&] {
      onPool = pool.isPoolThread();
      done.decrement();
    });
    EXPECT_EQ(policy.processNotifications(), 0);
    done.wait();
    EXPECT_TRUE(onPool.load());
    group.waitForAllTasks();
  }
  pool.stop();
}

}  // namespace
}  // namespace zrmanualnotificationpolicy_test
