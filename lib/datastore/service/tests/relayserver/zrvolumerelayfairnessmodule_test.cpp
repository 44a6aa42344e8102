// Relay request scheduling, driven by hand: a fairness module without a
// thread of its own dispatches to manual task managers, so each test decides
// when the module drains its queue and when a dispatched task runs. Covered:
// one task in flight per channel key (searches apart), round-robin across
// buckets with the pool's limit, a flood of one channel not starving
// another, a close dropping a channel's waiting tasks, the added delay, the
// unfair scheduler, and the fatal full queue.

#include "relayserver/zrvolumerelayfairnessmodule.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "relayserver/zrrelayfatal.h"
#include "relayserver/zrvolumerelayscheduler.h"
#include "relayserver/zrvolumerelaytaskmessageblock.h"
#include "task/zrmanualtaskmanager.h"
#include "task/zrtaskgroup.h"
#include "test_support/zrcapturingappender.h"

namespace zrvolumerelayfairnessmodule_test {
namespace {

// Nobody to wake: the tests pump by hand.
class Pumper : public ZrManualTaskHelper {
 public:
  bool isOwnerThread() override { return true; }
  void wakeOwner() override {}
};

// Journals its label when it runs, and counts how many of its kind are
// deleted.
class LabelTask : public ZrVolumeRelayTask {
 public:
  LabelTask(std::string label, int32_t bucket, bool search, ZrTaskManager* pool, std::vector<std::string>& ran,
            int& destroyed)
      : ZrVolumeRelayTask(bucket, search, pool, nullptr),
        m_label(std::move(label)),
        m_ran(ran),
        m_destroyed(destroyed) {}
  ~LabelTask() override {
    cancelForDestruction();
    ++m_destroyed;
  }
  void execute() override {
    m_ran.push_back(m_label);
    (void)notifyFinished();
  }

 private:
  std::string m_label;
  std::vector<std::string>& m_ran;
  int& m_destroyed;
};

class ZrVolumeRelayFairnessModuleTest : public testing::Test {
 protected:
  void makeModule(uint32_t limit, size_t highWater = ZrVolumeRelayFairnessModule::kHighWaterBytes) {
    ZrVolumeRelayFairnessModule::Options options;
    options.normalPool = &m_pool;
    options.normalLimit = limit;
    options.searchPool = &m_searchPool;
    options.searchLimit = limit;
    options.highWaterBytes = highWater;
    options.ownThread = false;
    m_module = std::make_unique<ZrVolumeRelayFairnessModule>(options);
  }

  ZrVolumeRelayFairScheduler& channel(uint32_t serial, int32_t delay = 0) {
    m_schedulers.push_back(
        std::make_unique<ZrVolumeRelayFairScheduler>(ZrRelayChannelKey{serial, 7}, delay, m_module.get()));
    return *m_schedulers.back();
  }

  LabelTask* schedule(ZrVolumeRelayFairScheduler& scheduler, const std::string& label, int32_t bucket,
                      bool search = false) {
    auto task =
        std::make_unique<LabelTask>(label, bucket, search, search ? &m_searchPool : &m_pool, m_ran, m_destroyed);
    LabelTask* raw = task.get();
    scheduler.schedule(std::move(task));
    return raw;
  }

  // Runs the first dispatched task of the pool; false when none is queued.
  bool runOne(ZrManualTaskManager& pool) {
    std::unique_lock<ZrTaskLock> lock(pool.getLock());
    if (pool.isQueueEmpty()) return false;
    pool.executeTask();
    return true;
  }

  // Runs tasks one at a time, letting the module handle each finished
  // report before the next, until nothing is dispatched.
  void runAll() {
    m_module->handleInput();
    while (runOne(m_pool) || runOne(m_searchPool)) m_module->handleInput();
  }

  Pumper m_pumper;
  ZrManualTaskManager m_pool{&m_pumper};
  ZrManualTaskManager m_searchPool{&m_pumper};
  std::vector<std::string> m_ran;
  int m_destroyed = 0;
  std::unique_ptr<ZrVolumeRelayFairnessModule> m_module;
  std::vector<std::unique_ptr<ZrVolumeRelayFairScheduler>> m_schedulers;
};

TEST_F(ZrVolumeRelayFairnessModuleTest, OneTaskOfAKeyInFlightAndSearchesApart) {
  makeModule(8);
  ZrVolumeRelayFairScheduler& ch = channel(1);
  schedule(ch, "first", 5);
  schedule(ch, "second", 5);
  schedule(ch, "search", 5, true);
  m_module->handleInput();
  // The second waits for the first's finished report; the search does not.
  EXPECT_EQ(m_module->normalManager().getOutstanding(), 1u);
  EXPECT_EQ(m_module->searchManager().getOutstanding(), 1u);
  EXPECT_EQ(m_module->waitingInChannel(ch.getChannelKey()), 1);
  EXPECT_EQ(m_module->waitingInChannel(ch.getChannelKey().searchKey()), 0);
  ASSERT_TRUE(runOne(m_pool));
  EXPECT_EQ(m_module->normalManager().getOutstanding(), 1u);  // the report is not drained yet
  m_module->handleInput();
  EXPECT_EQ(m_module->waitingInChannel(ch.getChannelKey()), 0);
  runAll();
  EXPECT_EQ(m_ran, (std::vector<std::string>{"first", "second", "search"}));
  EXPECT_EQ(m_module->normalManager().getOutstanding(), 0u);
  EXPECT_EQ(m_module->searchManager().getOutstanding(), 0u);
  EXPECT_EQ(m_module->tasksHeldGauge().getValue(), 0);
}

TEST_F(ZrVolumeRelayFairnessModuleTest, BucketsTakeTurnsWithinTheLimit) {
  makeModule(1);
  // Six channels; buckets 10, 20 and 30 hold 3, 1 and 2 tasks.
  const std::vector<std::pair<std::string, int32_t>> arrivals = {{"a1", 10}, {"b1", 20}, {"c1", 30},
                                                                 {"a2", 10}, {"c2", 30}, {"a3", 10}};
  uint32_t serial = 1;
  for (const auto& [label, bucket] : arrivals) schedule(channel(serial++), label, bucket);
  m_module->handleInput();
  // With outstanding at the limit new tasks only queue; each finished
  // report lets exactly one more go.
  EXPECT_EQ(m_module->normalManager().getOutstanding(), 1u);
  EXPECT_EQ(m_module->normalManager().waitingCount(), 5u);
  EXPECT_EQ(m_module->normalManager().largestBucketSizeGauge().getValue(), 2);  // bucket 10 after a1 left
  EXPECT_EQ(m_module->normalManager().largestBucketIdGauge().getValue(), 10);
  ASSERT_TRUE(runOne(m_pool));
  EXPECT_FALSE(runOne(m_pool));
  m_module->handleInput();
  EXPECT_EQ(m_module->normalManager().waitingCount(), 4u);
  runAll();
  EXPECT_EQ(m_ran, (std::vector<std::string>{"a1", "b1", "c1", "a2", "c2", "a3"}));
  EXPECT_EQ(m_module->normalManager().outstandingGauge().getValue(), 0);
}

TEST_F(ZrVolumeRelayFairnessModuleTest, AFloodDoesNotStarveAnotherChannel) {
  makeModule(1);
  ZrVolumeRelayFairScheduler& flood = channel(1);
  ZrVolumeRelayFairScheduler& single = channel(2);
  for (int i = 0; i < 50; ++i) schedule(flood, "flood", 5);
  schedule(single, "single", 5);
  runAll();
  ASSERT_EQ(m_ran.size(), 51u);
  EXPECT_EQ(m_ran[1], "single");
  // The flood was the largest channel queue seen.
  EXPECT_EQ(m_module->largestChannelIdGauge().getValue(), static_cast<int64_t>(flood.getChannelKey().gaugeValue()));
}

TEST_F(ZrVolumeRelayFairnessModuleTest, CloseDropsTheWaitingTasksOfItsChannel) {
  makeModule(8);
  ZrVolumeRelayFairScheduler& ch = channel(1);
  for (int i = 0; i < 5; ++i) schedule(ch, "task" + std::to_string(i), 5);
  m_module->handleInput();
  ASSERT_EQ(m_module->tasksHeldGauge().getValue(), 5);
  zrtest::LogCapture log(zrGetLogger(L"ZrVolumeRelayFairnessModule"), ZR_LOG_INFO);
  ch.close();
  m_module->handleInput();
  EXPECT_EQ(m_destroyed, 4);  // the waiting four; the one in flight still runs
  EXPECT_EQ(m_module->tasksHeldGauge().getValue(), 0);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Cancelling outstanding task initiated from fairness module"));
  EXPECT_EQ(m_module->waitingInChannel(ch.getChannelKey()), -1);
  // A task scheduled after the close is deleted unrun.
  schedule(ch, "late", 5);
  EXPECT_EQ(m_destroyed, 5);
  // The one in flight finishes and gives its slot back.
  runAll();
  EXPECT_EQ(m_ran, std::vector<std::string>{"task0"});
  EXPECT_EQ(m_module->normalManager().getOutstanding(), 0u);
}

TEST_F(ZrVolumeRelayFairnessModuleTest, BucketZeroIsKeptAsOneAndDelayGivesADueTime) {
  makeModule(8);
  LabelTask* plain = schedule(channel(1), "plain", 0);
  LabelTask* delayed = schedule(channel(2, 500), "delayed", 5);
  EXPECT_EQ(plain->getBucket(), 1);
  EXPECT_FALSE(plain->hasDueTime());
  EXPECT_TRUE(delayed->hasDueTime());
  EXPECT_LE(delayed->timeUntilDue().usec(), 500);
  EXPECT_EQ(delayed->getChannelKey(), (ZrRelayChannelKey{2, 7}));
}

TEST_F(ZrVolumeRelayFairnessModuleTest, AFullQueueEndsTheProcessWithAFailureCode) {
  struct Stopped {
    int code;
  };
  makeModule(8, 9999);
  zr_relay_server::setProcessStopper([](int code) { throw Stopped{code}; });
  zrtest::LogCapture log(zrGetLogger(L"ZrVolumeRelayFairnessModule"), ZR_LOG_ERROR);
  try {
    schedule(channel(1), "one", 5);
    ADD_FAILURE() << "the put went through";
  } catch (const Stopped& stopped) {
    EXPECT_EQ(stopped.code, zr_relay_server::kFatalExitCode);
    EXPECT_NE(stopped.code, 0);
  }
  zr_relay_server::setProcessStopper(nullptr);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"zrvolumerelayfairnessmodule.cpp:"));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Fairness Module Queue Full"));
}

TEST_F(ZrVolumeRelayFairnessModuleTest, UnfairSchedulerRunsInArrivalOrderWhileItsGroupIsStarted) {
  ZrTaskGroup group(&m_pool, true);
  ZrVolumeRelayUnfairScheduler scheduler(group);
  auto post = [&](const char* label) {
    scheduler.schedule(std::make_unique<LabelTask>(label, 5, false, &m_pool, m_ran, m_destroyed));
  };
  post("early");  // the group is not started: deleted unrun
  EXPECT_EQ(m_destroyed, 1);
  group.start();
  post("x");
  post("y");
  while (runOne(m_pool)) {
  }
  EXPECT_EQ(m_ran, (std::vector<std::string>{"x", "y"}));
  group.cancelAll(true);
  post("late");
  EXPECT_EQ(m_destroyed, 4);
  EXPECT_EQ(m_ran.size(), 2u);
}

}  // namespace
}  // namespace zrvolumerelayfairnessmodule_test
