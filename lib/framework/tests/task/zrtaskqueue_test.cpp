#include "task/zrtaskqueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "task/zrmanualtaskmanager.h"
#include "test_support/zrthreadedsuite.h"
#include "zrtasktestutil.h"

namespace zrtaskqueue_test {
namespace {

using zrtest::FnTask;

// A manual manager never runs anything by itself: its queue is the one under
// test, driven through schedule, cancel and executeTask and compared with a
// plain ordered set. Tasks without delay order by priority, then by the order
// they were posted; delayed tasks by their due time, which grows with the
// order they were made in.
class NoOwner : public ZrManualTaskHelper {
 public:
  bool isOwnerThread() override { return true; }
  void wakeOwner() override {}
};

ZR_THREADED_SUITE(ZrTaskQueueTest);

TEST(ZrTaskQueueTest, KeepsTaskOrderUnderRandomScheduleCancelAndRun) {
  NoOwner owner;
  ZrManualTaskManager manager(&owner);
  std::mt19937 random(12345);
  // Few distinct delays and priorities, so runs of equal keys form and split.
  const ACE_Time_Value delays[] = {ACE_Time_Value::zero, ACE_Time_Value(3600), ACE_Time_Value(7200)};
  std::vector<std::unique_ptr<FnTask>> tasks;
  std::vector<int> ranIndex;
  using Key = std::tuple<int, int, uint64_t, size_t>;  // delay rank, -priority, order, index
  std::set<Key> model;
  std::vector<Key> keyOf;
  uint64_t posted = 0;

  for (int step = 0; step < 4000; ++step) {
    const int action = static_cast<int>(random() % 10);
    if (action < 5 || model.empty()) {
      // Mostly without delay, so runs without delay are often the last ones.
      const int delay = random() % 4 == 0 ? 1 + static_cast<int>(random() % 2) : 0;
      const int priority = static_cast<int>(random() % 3);
      const size_t index = tasks.size();
      tasks.push_back(std::make_unique<FnTask>([&ranIndex, index] { ranIndex.push_back(static_cast<int>(index)); },
                                               priority, &manager, delays[delay]));
      keyOf.emplace_back(delay, delay == 0 ? -priority : 0, index, index);
      // Re-post an idle earlier task now and then: it goes behind its equals.
      size_t toPost = index;
      if (action == 0 && index > 0) {
        const size_t other = random() % index;
        if (tasks[other]->getState() == ZrTask::kIdle) toPost = other;
      }
      if (std::get<0>(keyOf[toPost]) == 0) std::get<2>(keyOf[toPost]) = ++posted + 1000000;
      tasks[toPost]->schedule();
      model.insert(keyOf[toPost]);
    } else if (action < 8) {
      // Cancel a random queued task, or the last one, which makes runs
      // without delay the last runs again.
      auto it = model.begin();
      std::advance(it, action == 7 ? model.size() - 1 : random() % model.size());
      tasks[std::get<3>(*it)]->cancel();
      model.erase(it);
    } else {
      // Only tasks without delay are due: run the first one when it is.
      std::lock_guard<ZrTaskLock> guard(manager.getLock());
      ASSERT_EQ(manager.queueSize(), model.size());
      ASSERT_EQ(manager.firstTask(), tasks[std::get<3>(*model.begin())].get());
      if (std::get<0>(*model.begin()) == 0) {
        const size_t expected = std::get<3>(*model.begin());
        model.erase(model.begin());
        manager.executeTask();
        ASSERT_EQ(ranIndex.back(), static_cast<int>(expected));
      }
    }
  }
  // Drain: the remaining order is the model's order.
  std::vector<ZrTask*> expected;
  for (const Key& key : model) expected.push_back(tasks[std::get<3>(key)].get());
  std::vector<ZrTask*> actual;
  {
    std::lock_guard<ZrTaskLock> guard(manager.getLock());
    while (ZrTask* first = manager.firstTask()) {
      actual.push_back(first);
      first->cancel();
    }
  }
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace zrtaskqueue_test
