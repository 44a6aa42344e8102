// Group commit of flushes: callers that come while a flush runs wait for
// the next one, which covers them all (one flush, not one each); a flush
// that started before a caller never answers it; a failed flush fails every
// caller it covered and only them; other keys are not held up.

#include "fs/zrsynccoalescer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "test_support/zrobserved.h"

namespace zrsynccoalescer_test {
namespace {

// A flush the test holds until it lets go, counting the flushes run.
class HeldFlush {
 public:
  // The first flush blocks until release; the later ones return result.
  explicit HeldFlush(int result) : m_result(result) {}

  int operator()() {
    int run = 0;
    observed.update([&] { run = ++m_runs; });
    if (run > 1) return m_result;
    observed.waitFor([&] { return m_released; });
    return 0;
  }
  void release() {
    observed.update([&] { m_released = true; });
  }
  bool waitForRuns(int runs) {
    return observed.waitFor([&] { return m_runs >= runs; });
  }
  int runs() {
    int runs = 0;
    observed.update([&] { runs = m_runs; });
    return runs;
  }

  zrtest::Observed observed;

 private:
  const int m_result;
  int m_runs = 0;
  bool m_released = false;
};

class ZrSyncCoalescerTest : public testing::TestWithParam<int> {};

TEST_P(ZrSyncCoalescerTest, CallersQueuedBehindARunningFlushShareTheNextOne) {
  const int laterResult = GetParam();
  ZrSyncCoalescer syncs;
  HeldFlush flush(laterResult);
  auto run = [&] { return flush(); };

  std::atomic<int> first{-1};
  std::thread leader([&] { first = syncs.sync("folder", run); });
  EXPECT_TRUE(flush.waitForRuns(1));

  // Come while the first flush runs: it may have started before their
  // changes, so it answers none of them.
  constexpr int kQueued = 3;
  std::vector<int> results(kQueued, -1);
  std::vector<std::thread> queued;
  for (int i = 0; i < kQueued; ++i) queued.emplace_back([&, i] { results[i] = syncs.sync("folder", run); });
  EXPECT_TRUE(flush.observed.waitUntil([&] { return syncs.waiting("folder") == kQueued; }));

  // Another key is flushed meanwhile, on its own.
  EXPECT_EQ(syncs.sync("other", [] { return 0; }), 0);
  EXPECT_EQ(results, std::vector<int>(kQueued, -1));

  flush.release();
  leader.join();
  for (std::thread& thread : queued) thread.join();

  EXPECT_EQ(first, 0);
  // One more flush covered the three.
  EXPECT_EQ(flush.runs(), 2);
  EXPECT_EQ(results, std::vector<int>(kQueued, laterResult));
  EXPECT_EQ(syncs.waiting("folder"), 0u);
}

// The second flush succeeds, or fails: then every caller it covered fails.
INSTANTIATE_TEST_SUITE_P(Outcomes, ZrSyncCoalescerTest, testing::Values(0, EIO));

TEST(ZrSyncCoalescerAloneTest, ACallerAloneRunsItsOwnFlushEachTime) {
  ZrSyncCoalescer syncs;
  int runs = 0;
  EXPECT_EQ(syncs.sync("folder", [&] { return ++runs, 0; }), 0);
  EXPECT_EQ(syncs.sync("folder", [&] { return ++runs, ENOSPC; }), ENOSPC);
  // An earlier failure is not this caller's.
  EXPECT_EQ(syncs.sync("folder", [&] { return ++runs, 0; }), 0);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace zrsynccoalescer_test
