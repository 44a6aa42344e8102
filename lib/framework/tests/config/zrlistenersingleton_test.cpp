// A process-wide listener made on first use: asked for at once from a
// configuration hook (with the configuration manager's lock held) and from
// another thread, it is made once and handed to both; and a listener that never joined the list can go while a lock
// that a hook takes is held. Run under ThreadSanitizer, a creation lock of the component's own, or a listener that took
// the manager's lock when it goes, shows up as a lock-order inversion.

#include "config/zrlistenersingleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "config/zrconfigelement.h"
#include "config/zrconfiglistener.h"
#include "config/zrconfigmanager.h"
#include "platform/zrmutex.h"
#include "test_support/zrthreadedsuite.h"
#include "zrconfigtestutil.h"

namespace zrlistenersingleton_test {
namespace {

// A component that asks to join the listener list when it is made.
class Component : public ZrConfigListener {
 public:
  explicit Component(std::atomic<int>& made) : ZrConfigListener(L"Component", true) { ++made; }
  void configure(ZrConfigElement*) override {}
};

// A listener whose hook runs a function (with the manager's lock held).
class HookListener : public ZrConfigListener {
 public:
  explicit HookListener(std::function<void()> hook) : ZrConfigListener(L"Hook", true), m_hook(std::move(hook)) {}
  void configure(ZrConfigElement*) override { m_hook(); }

 private:
  const std::function<void()> m_hook;
};

// Never joins the list.
class Unregistered : public ZrConfigListener {
 public:
  Unregistered() : ZrConfigListener(L"Unregistered", false) {}
  void configure(ZrConfigElement*) override {}
};

class ZrListenerSingletonTest : public ::testing::Test {
 protected:
  ZrConfigManager* m_mgr = ZrConfigManager::instance();
  zrtest::TempConfigDir m_dir;
};

ZR_THREADED_SUITE(ZrListenerSingletonTest);

TEST_F(ZrListenerSingletonTest, AskedFromAHookAndAnotherThreadItIsMadeOnce) {
  ZrListenerSingleton<Component> slot;
  std::atomic<int> made{0};
  const auto make = [&made] { return new Component(made); };
  Component* fromHook = nullptr;
  HookListener hook([&] { fromHook = slot.get(make); });
  const std::wstring file = m_dir.write(L"main.conf", "<conf/>");

  Component* fromThread = nullptr;
  std::thread asker([&] { fromThread = slot.get(make); });
  m_mgr->loadConfiguration(file.c_str(), false, false);
  asker.join();

  EXPECT_EQ(made.load(), 1);
  ASSERT_NE(fromHook, nullptr);
  EXPECT_EQ(fromThread, fromHook);
  // Emptied, the slot makes a new one; the one taken leaves the list.
  std::unique_ptr<Component> taken(slot.take());
  EXPECT_EQ(taken.get(), fromHook);
  taken.reset();
  Component* const again = slot.get(make);
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(slot.take(), again);
  delete again;
  EXPECT_EQ(slot.take(), nullptr);
}

TEST_F(ZrListenerSingletonTest, AListenerThatNeverJoinedGoesWithoutTheManagersLock) {
  // A hook takes a lock of its own under the manager's; the same lock is
  // held while an unregistered listener goes.
  ZrMutex componentLock;
  HookListener hook([&] { ZrMutexLock guard(componentLock); });
  const std::wstring file = m_dir.write(L"main.conf", "<conf/>");
  m_mgr->loadConfiguration(file.c_str(), false, false);

  auto unregistered = std::make_unique<Unregistered>();
  std::thread goer([&] {
    ZrMutexLock guard(componentLock);
    unregistered.reset();
  });
  goer.join();
  EXPECT_EQ(unregistered, nullptr);
}

}  // namespace
}  // namespace zrlistenersingleton_test
