/*
 * Drives a worker that owns a queue of tasks and runs them one by one on its own thread. Tasks
 * write their runs and deletions to a journal that outlives the worker, so both can be checked
 * after the worker is gone. Promises and futures hold a task at a known point, which keeps the
 * queue counts independent of thread timing. The tests contrast the ways to end: stop and the
 * destructor finish the queue, while an abort leaves the rest unrun.
 */
#include "util/zrworkerthread.h"
#include "platform/zrmutex.h"
#include "test_support/zrthreadedsuite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zrworkerthread_test {
namespace {

// Shared record of what ran and how many tasks were deleted.
struct Journal {
  // Guards ran and deleted, which the worker's thread writes while the test may be reading.
  ZrMutex lock;
  std::vector<int> ran;
  int deleted = 0;
  std::vector<int> snapshot() {
    ZrMutexLock g(lock);
    return ran;
  }
};

struct RecordingTask {
  RecordingTask(Journal& j, int id, std::shared_future<void> gate = {}, std::promise<void>* started = nullptr)
      : journal(j), id(id), gate(std::move(gate)), started(started) {}
  // Counts every deletion, whether the task ran or not, so a leaked or dropped task shows up as a
  // wrong total.
  ~RecordingTask() {
    ZrMutexLock g(journal.lock);
    ++journal.deleted;
  }
  void run() {
    // Signalled before the gate, so the test can tell that the task is in hand while it is still
    // held. A promise can be set once, so each belongs to a single task.
    if (started) started->set_value();
    // A default-made shared_future has no state and must not be waited on.
    if (gate.valid()) gate.wait();
    // Locked after the wait; holding the lock at the gate would block snapshot.
    ZrMutexLock g(journal.lock);
    journal.ran.push_back(id);
  }
  Journal& journal;
  int id;
  std::shared_future<void> gate;
  std::promise<void>* started;
};

ZR_THREADED_SUITE(ZrWorkerThreadTest);

TEST(ZrWorkerThreadTest, RunsTasksInOrderAndStopFinishesTheQueue) {
  Journal journal;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  {
    ZrWorkerThread<RecordingTask> worker(L"test-worker");
    // Tasks posted before start run once it starts.
    worker.post(std::make_unique<RecordingTask>(journal, 1, gate));
    worker.post(nullptr);  // ignored
    EXPECT_EQ(worker.pendingCount(), 1u);
    EXPECT_TRUE(worker.start());
    EXPECT_FALSE(worker.start());
    for (int i = 2; i <= 5; ++i) worker.post(std::make_unique<RecordingTask>(journal, i));
    // The first task is held, so everything is still queued when stop is asked.
    EXPECT_EQ(worker.pendingCount(), 5u);
    // stop blocks until the queue is empty, and task 1 cannot finish before the gate opens, so
    // another thread has to open it.
    std::thread opener([&] { open.set_value(); });
    worker.stop();
    opener.join();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_EQ(worker.pendingCount(), 0u);
  }
  EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(journal.deleted, 5);
}

TEST(ZrWorkerThreadTest, DestructorRunsPendingTasks) {
  Journal journal;
  {
    ZrWorkerThread<RecordingTask> worker;
    worker.start();
    for (int i = 1; i <= 3; ++i) worker.post(std::make_unique<RecordingTask>(journal, i));
  }
  EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(journal.deleted, 3);
}

TEST(ZrWorkerThreadTest, AbortEndsAfterTheTaskInHandAndLeftoversAreDeleted) {
  Journal journal;
  std::promise<void> open;
  std::promise<void> started;
  std::shared_future<void> gate = open.get_future().share();
  {
    ZrWorkerThread<RecordingTask> worker;
    worker.start();
    worker.post(std::make_unique<RecordingTask>(journal, 1, gate, &started));
    worker.post(std::make_unique<RecordingTask>(journal, 2));
    worker.post(std::make_unique<RecordingTask>(journal, 3));
    // Task 1 must be running before the abort is asked; otherwise the abort could win and leave
    // all three unrun.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Asked while task 1 is still held, so the worker cannot pick up task 2 first.
    worker.requestAbort();
    open.set_value();
    worker.join();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_EQ(journal.snapshot(), std::vector<int>{1});
    EXPECT_EQ(worker.pendingCount(), 2u);
  }
  // The destructor deletes the two left over without running them.
  EXPECT_EQ(journal.snapshot(), std::vector<int>{1});
  EXPECT_EQ(journal.deleted, 3);
}

// A task that aborts its own runner, as the log backupper's start-up clean-up does.
struct SelfAbortingTask {
  ZrWorkerThreadBase* worker = nullptr;
  bool* ran = nullptr;
  void run() {
    *ran = true;
    // Called on the worker's own thread, so it must not wait for that thread to end; the join is
    // left to the test's thread.
    worker->requestAbort();
  }
};

TEST(ZrWorkerThreadTest, TaskCanAbortItsOwnRunnerAndJoinReturns) {
  bool ran = false;
  ZrWorkerThread<SelfAbortingTask> worker;
  auto task = std::make_unique<SelfAbortingTask>();
  task->worker = &worker;
  task->ran = &ran;
  worker.post(std::move(task));
  worker.start();
  worker.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(worker.isRunning());
  // A joined runner can be started again.
  EXPECT_TRUE(worker.start());
}

}  // namespace
}  // namespace zrworkerthread_test
