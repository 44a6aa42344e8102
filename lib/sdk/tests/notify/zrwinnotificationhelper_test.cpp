// The on-demand policy: a manual policy whose helper's hidden window drains
// it on the thread that made it, posting itself again while notices remain;
// other threads are not its owner.

#include "notify/zrwinnotificationhelper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "notify/zrmanualnotificationpolicy.h"
#include "notify/zrmessagewindow.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "test_support/zrthreadedsuite.h"
#include "util/zrclock.h"

namespace zrwinnotificationhelper_test {
namespace {

using ZRIMPL::ZrWinNotificationHelper;

ZR_THREADED_SUITE(ZrWinNotificationHelperTest);

TEST(ZrWinNotificationHelperTest, WindowDrainsThePolicyOnItsThreadAndRearmsItself) {
  ZrManualClock clock;
  ZrClock::ScopedOverride useClock(clock);
  auto* helper = new ZrWinNotificationHelper();
  ZRIMPL::ZrManualNotificationPolicy policy(helper);
  ZrMessageWindow* window = helper->getWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->getTitle(), L"NotificationWindow");

  std::vector<int> ran;
  {
    ZrTaskGroup group(policy.getTaskManager(), false);
    group.start();
    for (int i = 1; i <= 3; ++i) {
      ZrClosureTask::post(&group, [&ran, &clock, i] {
        ran.push_back(i);
        clock.advance(std::chrono::milliseconds(60));
      });
    }
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(window->pendingCount(), 1u);  // one message for the first notice
    EXPECT_EQ(window->getProperty(ZrWinNotificationHelper::kPolicyProperty), &policy);

    // The owner's message loop: the budget stops the first drain after two,
    // the window posts itself again, the next drain runs the rest.
    EXPECT_EQ(ZrMessageWindow::dispatchThreadMessages(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(window->pendingCount(), 1u);
    EXPECT_EQ(ZrMessageWindow::dispatchThreadMessages(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ZrMessageWindow::dispatchThreadMessages(), 0u);
  }

  // Another thread's loop does not touch this thread's window.
  ZrTaskGroup group(policy.getTaskManager(), false);
  group.start();
  ZrClosureTask::post(&group, [&ran] { ran.push_back(4); });
  size_t handledElsewhere = 1;
  bool ownerElsewhere = true;
  std::thread([&] {
    handledElsewhere = ZrMessageWindow::dispatchThreadMessages();
    ownerElsewhere = policy.isNotificationThread();
  }).join();
  EXPECT_EQ(handledElsewhere, 0u);
  EXPECT_FALSE(ownerElsewhere);
  EXPECT_TRUE(policy.isNotificationThread());
  EXPECT_EQ(ZrMessageWindow::dispatchThreadMessages(), 1u);
  EXPECT_EQ(ran.back(), 4);
}

TEST(ZrWinNotificationHelperTest, ClassNameKeepsItsFirstProcedure) {
  struct Procedures {
    static intptr_t first(ZrMessageWindow*, uint32_t, uintptr_t, intptr_t) { return 1; }
    static intptr_t second(ZrMessageWindow*, uint32_t, uintptr_t, intptr_t) { return 2; }
  };
  EXPECT_TRUE(ZrMessageWindow::registerClass(L"ZrMessageWindowTestClass", &Procedures::first));
  EXPECT_TRUE(ZrMessageWindow::registerClass(L"ZrMessageWindowTestClass", &Procedures::first));
  EXPECT_FALSE(ZrMessageWindow::registerClass(L"ZrMessageWindowTestClass", &Procedures::second));
  EXPECT_FALSE(ZrMessageWindow::registerClass(L"", &Procedures::first));
  EXPECT_EQ(ZrMessageWindow::create(L"NoSuchClass", L"title"), nullptr);
  EXPECT_NE(ZrMessageWindow::create(L"ZrMessageWindowTestClass", L"title"), nullptr);
}

}  // namespace
}  // namespace zrwinnotificationhelper_test
