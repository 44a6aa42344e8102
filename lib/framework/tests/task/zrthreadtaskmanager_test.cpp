/*
 * Runs a ZrThreadTaskManager with real workers and checks running order, start and stop,
 * cancelling, waking, exceptions and configuration. Tests steer the workers with ZrCountdown: a
 * task counts down to say that it has begun, then blocks until the test opens a gate, so the queue
 * can be filled or a cancel started at a known moment. Results are written before the countdown
 * that announces them and read after the wait on it. Tasks are declared after their pool, so they
 * are destroyed while their manager still exists. The config fixture instead feeds XML through the
 * shared ZrConfigManager to managers that it never starts.
 */
#include "task/zrthreadtaskmanager.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <ace/OS_NS_sys_time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "config/zrconfigmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "log/zrlogappender.h"
#include "log/zrlogger.h"
#include "platform/zrmutex.h"
#include "platform/zrthread.h"
#include "task/zrcountdown.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "zrtasktestutil.h"

namespace zrthreadtaskmanager_test {
namespace {

using zrtest::FnTask;
using zrtest::Recorder;

// Lets a test wait until a logger has written a line that holds a text. The
// logger hands each line to its appenders under its own lock, on whichever
// thread logs it.
class LineWaiter {
 public:
  // The old level is saved before the body overwrites it. The appender goes in before the level
  // changes, so no line that the new level lets through is missed.
  LineWaiter(ZrLogger* logger, int level) : m_logger(logger), m_oldLevel(logger->getLevel()) {
    m_logger->addAppender(std::make_unique<Appender>(m_state));
    m_logger->setLevel(level);
  }
  // This takes every appender off the logger, not just the one added here, so do not let it
  // overlap with another capture on the same logger.
  ~LineWaiter() {
    m_logger->removeAllAppenders();
    m_logger->setLevel(m_oldLevel);
  }
  LineWaiter(const LineWaiter&) = delete;
  LineWaiter& operator=(const LineWaiter&) = delete;

  // False when no such line came within ten seconds.
  bool waitFor(const std::wstring& text) {
    // The predicate is tested before the first sleep and lines are never dropped, so a line
    // written before this call counts too. The mutex is released during the sleep, which lets
    // write() add lines.
    ZrMutexLock lock(m_state->mutex);
    return m_state->added.wait_for(lock.unique(), std::chrono::seconds(10),
                                   [&] { return zrtest::anyLineContains(m_state->lines, text); });
  }

 private:
  // Shared by the waiter and its appender through a shared_ptr, so it lives until the later of the
  // two lets go. The mutex guards the lines.
  struct State {
    ZrMutex mutex;
    std::condition_variable added;
    std::vector<std::wstring> lines;
  };
  class Appender : public ZrLogAppender {
   public:
    explicit Appender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    // Stores a copy, since the view need not stay valid after the call.
    void write(std::wstring_view line) override {
      ZrMutexLock lock(m_state->mutex);
      m_state->lines.emplace_back(line);
      m_state->added.notify_all();
    }

   private:
    std::shared_ptr<State> m_state;
  };

  ZrLogger* m_logger;
  int m_oldLevel;
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

ZR_THREADED_SUITE(ZrThreadTaskManagerTest);

TEST(ZrThreadTaskManagerTest, RunsTasksByDueTimeThenPriorityThenOrderPosted) {
  ZrThreadTaskManager pool(L"OrderPool");
  // With one worker, the order in which tasks run is the order in which the queue hands them out.
  pool.setNumThreads(1);
  pool.start();
  // Five is the number of recorded tasks; the blocker is not among them.
  ZrCountdown running(1), gate(1), done(5);
  Recorder order;
  FnTask blocker(
      [&] {
        running.decrement();
        gate.wait();
      },
      0, &pool);
  blocker.schedule();
  running.wait();  // the only worker is busy while the queue fills

  // The name is captured by value because the parameter is gone when the task runs. It is recorded
  // before the countdown, so all five entries are there once done.wait() returns.
  auto record = [&](const char* name) {
    return [&order, &done, name] {
      order.add(name);
      done.decrement();
    };
  };
  FnTask delayed(record("delayed"), 0, &pool, ACE_Time_Value(0, 100000));
  FnTask a(record("a"), 0, &pool), b(record("b"), 0, &pool), c(record("c"), 0, &pool);
  FnTask urgent(record("urgent"), 2, &pool);
  // The delayed task is posted first, so the order of posting alone would run it first. The
  // expected order has urgent ahead by priority 2, then a, b and c as posted.
  for (ZrTask* t : std::initializer_list<ZrTask*>{&delayed, &a, &b, &c, &urgent}) t->schedule();
  // A delayed task stays behind every task without delay even once it is due.
  while (!delayed.isDue()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  gate.decrement();
  done.wait();
  EXPECT_EQ(order.entries(), (std::vector<std::string>{"urgent", "a", "b", "c", "delayed"}));
  pool.stop();
}

TEST(ZrThreadTaskManagerTest, WorkersCarryThePoolNameAndAreCountedUntilStopped) {
  struct CountingInit : ZrTaskThreadInitializer {
    std::atomic<int>* calls;
    explicit CountingInit(std::atomic<int>* c) : calls(c) {}
    void initializeThread() override { ++*calls; }
  };
  // Declared before the pool, so the counter outlives the initializer's use of it and can still be
  // read after the stop.
  std::atomic<int> initCalls{0};
  ZrThreadTaskManager pool(L"NamedPoolWithLongName", false, new CountingInit(&initCalls));
  pool.setNumThreads(3);
  // The count covers the whole process, so the test compares against the value from before the
  // start instead of assuming zero.
  const int before = ZrThreadTaskManager::processWorkerCount();
  pool.start();
  EXPECT_EQ(ZrThreadTaskManager::processWorkerCount(), before + 3);

  ZrCountdown ran(1);
  char name[32] = {};
  bool onPool = false;
  FnTask probe(
      [&] {
        pthread_getname_np(pthread_self(), name, sizeof name);
        onPool = pool.isPoolThread();
        ran.decrement();
      },
      0, &pool);
  probe.schedule();
  ran.wait();
  EXPECT_STREQ(name, "NamedPoolWithLo");  // the kernel keeps 15 bytes
  EXPECT_TRUE(onPool);
  EXPECT_FALSE(pool.isPoolThread());

  pool.stop();
  EXPECT_EQ(ZrThreadTaskManager::processWorkerCount(), before);
  // One call for each of the three workers, read after the stop.
  EXPECT_EQ(initCalls.load(), 3);
}

TEST(ZrThreadTaskManagerTest, StopLeavesDelayedTasksQueuedForTheNextStart) {
  ZrThreadTaskManager pool(L"StopPool");
  pool.setNumThreads(2);
  pool.start();
  ZrCountdown soonRan(1);
  FnTask inAnHour([] { ADD_FAILURE() << "ran an hour early"; }, 0, &pool, ACE_Time_Value(3600));
  // The delay of 100 ms leaves time for the stop below to come first: both tasks must still be
  // queued when the size is read.
  FnTask soon([&] { soonRan.decrement(); }, 0, &pool, ACE_Time_Value(0, 100000));
  inAnHour.schedule();
  soon.schedule();
  pool.stop();
  {
    // The guard's block ends before the restart, because the test then waits for a worker to run a
    // task and must not hold the manager's lock meanwhile.
    std::lock_guard<ZrTaskLock> guard(pool.getLock());
    EXPECT_EQ(pool.queueSize(), 2u);
    EXPECT_EQ(inAnHour.getState(), ZrTask::kQueued);
  }
  pool.start();
  soonRan.wait();
  pool.stop();
  inAnHour.cancel();
  std::lock_guard<ZrTaskLock> guard(pool.getLock());
  EXPECT_TRUE(pool.isQueueEmpty());
  EXPECT_EQ(inAnHour.getState(), ZrTask::kIdle);
}

TEST(ZrThreadTaskManagerTest, CancelRemovesAQueuedTaskAndWaitsForARunningOne) {
  ZrThreadTaskManager pool(L"CancelPool");
  pool.setNumThreads(1);
  pool.start();
  ZrCountdown running(1), gate(1);
  std::atomic<bool> finished{false};
  FnTask slow(
      [&] {
        running.decrement();
        gate.wait();
        finished = true;
      },
      0, &pool);
  // The only worker sits in slow until the gate opens, so this task cannot start between its
  // schedule and its cancel.
  FnTask queued([] { ADD_FAILURE() << "a cancelled task ran"; }, 0, &pool);
  slow.schedule();
  running.wait();
  queued.schedule();
  queued.cancel();
  EXPECT_EQ(queued.getState(), ZrTask::kIdle);

  // A cancel logs its line while it holds the manager's lock and, the task
  // still running, goes on to wait without letting go of it: once the line
  // is there, the cancel waits.
  LineWaiter taskLog(zrGetLogger(L"framework.task_manager"), ZR_LOG_DEBUG2);
  // Copied from finished as soon as the cancel returns. A cancel that did not wait would return
  // while the gate is still closed and leave false here.
  std::atomic<bool> finishedWhenCancelReturned{false};
  std::thread canceller([&] {
    slow.cancel();
    finishedWhenCancelReturned = finished.load();
  });
  // The gate opens only after this line is seen. Opened earlier, it could let the task end before
  // the cancel began, and the test would pass without any waiting. The address in the text singles
  // out this task.
  EXPECT_TRUE(taskLog.waitFor(L"CancelPool - cancel task " + ZR_MSG(static_cast<const void*>(&slow))));
  gate.decrement();
  canceller.join();
  EXPECT_TRUE(finishedWhenCancelReturned.load());
  EXPECT_EQ(slow.getState(), ZrTask::kIdle);
  pool.stop();
}

// Right after a burst an idle worker watches for tasks without waking the
// sleeping ones; tasks that block until all of them run must still get a
// worker each.
TEST(ZrThreadTaskManagerTest, TasksPostedWhileAWorkerWatchesRunSideBySide) {
  ZrThreadTaskManager pool(L"SpreadPool");
  pool.setNumThreads(4);
  pool.start();
  for (int round = 0; round < 10; ++round) {
    ZrCountdown warm(1), together(4), finished(4);
    std::atomic<int> metTheOthers{0};
    FnTask first([&] { warm.decrement(); }, 0, &pool);
    first.schedule();
    warm.wait();
    std::vector<std::unique_ptr<FnTask>> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(std::make_unique<FnTask>(
          [&] {
            together.decrement();
            // Each task needs the other three to arrive within five seconds. If one worker had to
            // run two of them in turn, the first would wait for a task that cannot start, time out
            // and leave the count below 4.
            if (together.waitUntil(ACE_OS::gettimeofday() + ACE_Time_Value(5))) ++metTheOthers;
            finished.decrement();
          },
          0, &pool));
      tasks.back()->schedule();
    }
    finished.wait();
    ASSERT_EQ(metTheOthers.load(), 4) << "round " << round << ": the tasks did not run side by side";
  }
  pool.stop();
}

// Bursts separated by pauses of every length take the worker through
// watching, gathering, sleeping and waking; nothing is lost on the way.
TEST(ZrThreadTaskManagerTest, BurstsAfterPausesOfAnyLengthAllRun) {
  for (int threads : {1, 3}) {
    ZrThreadTaskManager pool(L"BurstPool");
    pool.setNumThreads(threads);
    pool.start();
    const int pausesUs[] = {0, 2, 15, 40, 300, 3000, 0, 25};
    constexpr int kBurst = 50;
    // Eight pauses of 50 tasks each make 400 countdowns.
    ZrCountdown unfinished(static_cast<int32_t>(std::size(pausesUs)) * kBurst);
    std::vector<std::unique_ptr<FnTask>> tasks;
    for (int pauseUs : pausesUs) {
      std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
      for (int i = 0; i < kBurst; ++i) {
        // The vector may move its pointers as it grows, but the tasks stay at their addresses,
        // which the queue relies on.
        tasks.push_back(std::make_unique<FnTask>([&] { unfinished.decrement(); }, 0, &pool));
        tasks.back()->schedule();
      }
    }
    EXPECT_TRUE(unfinished.waitUntil(ACE_OS::gettimeofday() + ACE_Time_Value(10))) << threads << " threads";
    EXPECT_EQ(unfinished.getCount(), 0) << threads << " threads";  // each ran once
    pool.stop();
  }
}

TEST(ZrThreadTaskManagerTest, StandardExceptionIsLoggedAndThePoolGoesOn) {
  zrtest::LogCapture capture(zrGetLogger(L"framework.task_manager"), ZR_LOG_CRITICAL);
  ZrThreadTaskManager pool(L"StlPool");
  pool.setNumThreads(1);
  pool.start();
  ZrCountdown secondRan(1);
  FnTask thrower([] { throw std::runtime_error("bad input"); }, 0, &pool);
  // Queued behind the thrower, so its run shows that the pool still works after the exception.
  FnTask second([&] { secondRan.decrement(); }, 0, &pool);
  thrower.schedule();
  second.schedule();
  secondRan.wait();
  pool.stop();
  EXPECT_TRUE(zrtest::anyLineContains(capture.messages(), L"Unhandled Exception (STL) bad input"));
}

ZR_THREADED_SUITE(ZrThreadTaskManagerDeathTest);

TEST(ZrThreadTaskManagerDeathTest, CoreOrForeignExceptionEndsTheProcessWithFailure) {
  // In this style the child process runs the test binary afresh, so the pool's threads are started
  // inside the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto runThrowing = [](std::function<void()> fn) {
    ZrThreadTaskManager pool(L"DeathPool");
    pool.setNumThreads(1);
    pool.start();
    FnTask task(std::move(fn), 0, &pool);
    task.schedule();
    // Nothing counts this down, so the main thread stays blocked and only the worker's handling of
    // the exception can end the process.
    ZrCountdown never(1);
    never.wait();
  };
  EXPECT_EXIT(runThrowing([] { ZR_THROW(zrGetLogger(L"test"), ZrIoException(L"disk gone")); }),
              testing::ExitedWithCode(70), "Unhandled Exception: ZrIoException: disk gone");
  // An int is no std::exception, so it takes another path than the runtime_error above. The
  // parentheses are escaped because the expected text is a regular expression.
  EXPECT_EXIT(runThrowing([] { throw 42; }), testing::ExitedWithCode(70),
              "Unhandled Exception \\(not an ZrException\\)");
}

TEST(ZrThreadTaskManagerTest, InitialThreadCountFollowsTheProcessorCount) {
  struct Case {
    int processors;
    bool defaultPool;
    int threads;
  };
  // The default pool flag matters with one processor, 2 threads against 3, but not with four,
  // where both get 5.
  for (const Case& c : {Case{1, false, 3}, Case{1, true, 2}, Case{2, false, 3}, Case{4, false, 5}, Case{4, true, 5}}) {
    EXPECT_EQ(ZrThreadTaskManager::initialThreadCount(c.processors, c.defaultPool), c.threads)
        << c.processors << " processors, default pool " << c.defaultPool;
  }
  // This pool is never started: the constructor alone sets the count.
  EXPECT_EQ(ZrThreadTaskManager(L"Sized").getNumThreads(),
            ZrThreadTaskManager::initialThreadCount(zr::processorCount(), false));
}

class ZrThreadTaskManagerConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "zrtaskconf-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  void load(const std::string& xml) {
    const std::filesystem::path file = m_dir / "sdk.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is loaded. A later call overwrites it. Exceptions from the load pass through to the test.
    std::ofstream(file, std::ios::binary) << xml;
    const std::wstring path = zr::fromNarrow(file.string());
    ZrConfigManager::instance()->loadConfiguration(path.c_str(), false, false);
  }

  std::filesystem::path m_dir;
};

ZR_THREADED_SUITE(ZrThreadTaskManagerConfigTest);

TEST_F(ZrThreadTaskManagerConfigTest, DefaultPoolTakesTaskManagerElementOnce) {
  ZrThreadTaskManager defaultLike;  // configured as the default pool
  ZrThreadTaskManager named(L"NamedConfigPool", true);
  named.setNumThreads(4);
  EXPECT_FALSE(defaultLike.isConfigured());

  load("<config><other/></config>");
  EXPECT_FALSE(defaultLike.isConfigured());

  // Managers that already exist pick up the element during the load. The search volume count,
  // absent here, reads as 0.
  load("<config><task_manager num_threads=\"2\" remote_volume_threads=\"5\"/></config>");
  EXPECT_TRUE(defaultLike.isConfigured());
  EXPECT_EQ(defaultLike.getNumThreads(), 2);
  EXPECT_EQ(defaultLike.getNumRemoteVolumeThreads(), 5);
  EXPECT_EQ(defaultLike.getNumSearchVolumeThreads(), 0);
  EXPECT_EQ(named.getNumThreads(), 4);  // named pools never read it

  // The first element found has settled the pool, so it keeps 2 and ignores the 7.
  load("<config><task_manager num_threads=\"7\"/></config>");
  EXPECT_EQ(defaultLike.getNumThreads(), 2);
}

TEST_F(ZrThreadTaskManagerConfigTest, MissingNumThreadsFailsTheLoad) {
  ZrThreadTaskManager defaultLike;
  // num_threads is required: without it the whole element is refused, and the remote count of 1 is
  // not taken over either.
  EXPECT_THROW(load("<config><task_manager remote_volume_threads=\"1\"/></config>"), ZrException);
  EXPECT_FALSE(defaultLike.isConfigured());
  // Without remote volume threads the pool's own count stands in.
  EXPECT_EQ(defaultLike.getNumRemoteVolumeThreads(), defaultLike.getNumThreads());
}

}  // namespace
}  // namespace zrthreadtaskmanager_test
