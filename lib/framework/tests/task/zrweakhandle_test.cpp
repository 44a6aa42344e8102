/*
 * Checks the contract between a ZrWeakAnchor and its handles: callbacks and scopes get in only
 * while the anchor is alive, and invalidate() returns only after a running callback has ended.
 * Handles may be copied freely and may outlive the anchor. Countdowns hold the threads at known
 * points in the last test.
 */
#include "task/zrweakhandle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "task/zrcountdown.h"
#include "test_support/zrthreadedsuite.h"
#include "zrtasktestutil.h"

namespace zrweakhandle_test {
namespace {

ZR_THREADED_SUITE(ZrWeakHandleTest);

TEST(ZrWeakHandleTest, CallbacksRunOnlyWhileTheAnchorIsAlive) {
  ZrWeakAnchor anchor;
  const ZrWeakHandle handle = anchor.handle();
  const ZrWeakHandle copy = handle;
  int runs = 0;
  EXPECT_TRUE(handle.isAlive());
  EXPECT_TRUE(copy.runIfAlive([&] { ++runs; }));
  {
    ZrWeakHandle::Scope scope(handle);
    EXPECT_TRUE(scope);
  }

  anchor.invalidate();
  anchor.invalidate();  // idempotent
  EXPECT_FALSE(anchor.isAlive());
  EXPECT_FALSE(handle.isAlive());
  EXPECT_FALSE(copy.runIfAlive([&] { ++runs; }));
  ZrWeakHandle::Scope scope(copy);
  EXPECT_FALSE(scope);
  EXPECT_EQ(runs, 1);

  // A handle of no anchor is never alive.
  const ZrWeakHandle none;
  EXPECT_FALSE(none.isAlive());
  EXPECT_FALSE(none.runIfAlive([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

TEST(ZrWeakHandleTest, HandlesOutliveTheirAnchor) {
  auto anchor = std::make_unique<ZrWeakAnchor>();
  ZrWeakHandle handle = anchor->handle();
  // Kept on the heap so that it can be destroyed while a scope made from it is still open.
  auto early = std::make_unique<ZrWeakHandle>(handle);
  {
    // A handle destroyed inside its scope leaves the scope sound.
    ZrWeakHandle::Scope scope(*early);
    early.reset();
    EXPECT_TRUE(scope);
  }
  anchor.reset();  // destruction invalidates
  // Copying a handle whose anchor is gone is allowed and gives another dead handle.
  ZrWeakHandle late = handle;
  EXPECT_FALSE(late.isAlive());
  EXPECT_FALSE(late.runIfAlive([] { ADD_FAILURE() << "ran after the anchor went"; }));
}

TEST(ZrWeakHandleTest, InvalidationWaitsForARunningCallback) {
  ZrWeakAnchor anchor;
  const ZrWeakHandle handle = anchor.handle();
  zrtest::Recorder log;
  ZrCountdown entered(1);
  ZrCountdown release(1);
  ZrCountdown invalidating(1);

  std::thread callback([&] {
    handle.runIfAlive([&] {
      entered.decrement();
      release.wait();
      log.add("callback done");
    });
  });
  entered.wait();
  // A second callback runs beside the first.
  EXPECT_TRUE(handle.runIfAlive([&] { log.add("second callback"); }));

  std::thread owner([&] {
    // Counted down before the call, so the main thread may look before or during invalidate();
    // isAlive() must be true in both cases, as the first callback is still held.
    invalidating.decrement();
    anchor.invalidate();
    log.add("invalidated");
  });
  invalidating.wait();
  EXPECT_TRUE(handle.isAlive());  // not before the running callback ends
  release.decrement();
  owner.join();
  callback.join();

  // The second callback ended before the release, so it comes first. "invalidated" after "callback
  // done" proves the wait.
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"second callback", "callback done", "invalidated"}));
  EXPECT_FALSE(handle.runIfAlive([&] { log.add("late callback"); }));
}

}  // namespace
}  // namespace zrweakhandle_test
