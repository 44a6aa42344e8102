/*
 * Checks how a repository that accepts one workspace id tells its listeners: those registered
 * before the write are called by a task on the pool, later ones directly on the thread that adds
 * them. Recording listeners keep the ids and threads they saw, and countdowns let a test wait for
 * the callbacks. Several tests leave the pool unstarted, which holds the notification in the queue
 * while listeners are removed or the repository is destroyed. The last one blocks a running
 * notification instead.
 */
#include "workspace/zrworkspaceidrepository.h"
#include "test_support/zrthreadedsuite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/zrmutex.h"
#include "task/zrcountdown.h"
#include "task/zrtasklock.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrwaituntil.h"

namespace zrworkspaceidrepository_test {
namespace {

// Records every call with the id and the calling thread; counts a latch down.
class RecordingListener : public ZrWorkspaceIdRepositoryListener {
 public:
  // Both pointers are borrowed and optional. Without a countdown the listener suits callbacks that
  // arrive before addListener returns, or that must not arrive at all.
  explicit RecordingListener(ZrCountdown* done = nullptr, ZrWorkspaceIdRepository* readBack = nullptr)
      : m_done(done), m_readBack(readBack) {}

  void onWorkspaceId(const ZrDsId& workspaceId) override {
    {
      ZrMutexLock guard(m_lock);
      m_ids.push_back(workspaceId.getPath());
      m_threads.push_back(std::this_thread::get_id());
      // A listener may read the id back while it is told.
      if (m_readBack != nullptr) m_readBackIds.push_back(m_readBack->getWorkspaceId().getPath());
    }
    // Decremented last and outside the lock, so a thread woken by it finds the id already
    // recorded.
    if (m_done != nullptr) m_done->decrement();
  }

  // Returns a copy taken under the lock, so the caller can compare it while callbacks may still be
  // adding entries.
  std::vector<std::wstring> ids() const {
    ZrMutexLock guard(m_lock);
    return m_ids;
  }
  std::vector<std::thread::id> threads() const {
    ZrMutexLock guard(m_lock);
    return m_threads;
  }
  std::vector<std::wstring> readBackIds() const {
    ZrMutexLock guard(m_lock);
    return m_readBackIds;
  }

 private:
  ZrCountdown* m_done;
  ZrWorkspaceIdRepository* m_readBack;
  mutable ZrMutex m_lock;
  std::vector<std::wstring> m_ids;
  std::vector<std::thread::id> m_threads;
  std::vector<std::wstring> m_readBackIds;
};

// Holds the notification that tells it until it is released.
class GateListener : public ZrWorkspaceIdRepositoryListener {
 public:
  // Signals first, then blocks the notifying thread. A test that has waited on entered knows the
  // notification is under way and stays there until release is decremented.
  void onWorkspaceId(const ZrDsId&) override {
    entered.decrement();
    release.wait();
  }

  ZrCountdown entered{1};
  ZrCountdown release{1};
};

const ZrDsId kWorkspace(L"/zr/12/ws_1");

ZR_THREADED_SUITE(ZrWorkspaceIdRepositoryTest);

TEST(ZrWorkspaceIdRepositoryTest, EarlyListenersAreToldOnceByTheTaskLateOnesAtOnce) {
  ZrThreadTaskManager pool(L"WsIdTest");  // not started: the notification waits in its queue
  ZrWorkspaceIdRepository repository(&pool);
  // Two, although addListener is called three times: the repeated registration must not count. A
  // second call to the same listener would show up as an extra id below.
  ZrCountdown told(2);
  RecordingListener early(&told, &repository);
  RecordingListener other(&told);
  repository.addListener(&early);
  repository.addListener(&early);  // held once
  repository.addListener(&other);
  EXPECT_TRUE(repository.getWorkspaceId().isEmpty());

  EXPECT_TRUE(repository.setWorkspaceId(kWorkspace));
  EXPECT_EQ(repository.getWorkspaceId().getPath(), kWorkspace.getPath());
  EXPECT_TRUE(early.ids().empty());  // not called on the writer's thread

  pool.start();
  told.wait();
  pool.stop();
  EXPECT_EQ(early.ids(), std::vector<std::wstring>{kWorkspace.getPath()});
  EXPECT_EQ(other.ids(), std::vector<std::wstring>{kWorkspace.getPath()});
  EXPECT_NE(early.threads().at(0), std::this_thread::get_id());
  EXPECT_EQ(early.readBackIds(), std::vector<std::wstring>{kWorkspace.getPath()});

  RecordingListener late(nullptr, &repository);
  repository.addListener(&late);
  EXPECT_EQ(late.ids(), std::vector<std::wstring>{kWorkspace.getPath()});
  EXPECT_EQ(late.threads().at(0), std::this_thread::get_id());
  EXPECT_EQ(late.readBackIds(), std::vector<std::wstring>{kWorkspace.getPath()});  // read back in the callback

  // The id is written once: another id, or an empty one, changes nothing and tells nobody.
  EXPECT_FALSE(repository.setWorkspaceId(ZrDsId(L"/zr/12/ws_2")));
  // Gives a task wrongly queued by the refused write the chance to run before the counts are
  // checked.
  pool.start();
  pool.stop();
  EXPECT_EQ(repository.getWorkspaceId().getPath(), kWorkspace.getPath());
  EXPECT_EQ(early.ids().size(), 1u);
  EXPECT_EQ(late.ids().size(), 1u);

  ZrWorkspaceIdRepository fresh(&pool);
  EXPECT_FALSE(fresh.setWorkspaceId(ZrDsId()));
  EXPECT_TRUE(fresh.getWorkspaceId().isEmpty());
}

TEST(ZrWorkspaceIdRepositoryTest, ListenersAddedWhileTheIdIsWrittenAreEachToldExactlyOnce) {
  ZrThreadTaskManager pool(L"WsIdRace");
  pool.start();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  ZrCountdown told(kThreads * kPerThread);
  // Declared outside the repository's block, so the listeners outlive the repository that holds
  // their raw pointers.
  std::vector<std::unique_ptr<RecordingListener>> listeners;
  for (int i = 0; i < kThreads * kPerThread; ++i) listeners.push_back(std::make_unique<RecordingListener>(&told));
  {
    ZrWorkspaceIdRepository repository(&pool);
    // The adders spin on this flag so that their calls overlap with the write instead of finishing
    // before it.
    std::atomic<bool> go{false};
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t) {
      adders.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Each thread adds its own range: thread 2 takes listeners 100 to 149 of the 200.
        for (int i = 0; i < kPerThread; ++i) repository.addListener(listeners[t * kPerThread + i].get());
      });
    }
    go = true;
    repository.setWorkspaceId(kWorkspace);
    for (std::thread& adder : adders) adder.join();
    // Must finish inside the block, since destroying the repository cancels a notification still
    // pending. A missed listener would leave this wait hanging; one told twice fails the
    // comparison below.
    told.wait();
  }
  pool.stop();
  for (const auto& listener : listeners) EXPECT_EQ(listener->ids(), std::vector<std::wstring>{kWorkspace.getPath()});
}

TEST(ZrWorkspaceIdRepositoryTest, DestroyingTheRepositoryCancelsAPendingNotification) {
  ZrThreadTaskManager pool(L"WsIdCancel");  // not started
  RecordingListener listener;
  {
    ZrWorkspaceIdRepository repository(&pool);
    repository.addListener(&listener);
    repository.setWorkspaceId(kWorkspace);
  }
  // Started only after the repository is gone, so a task left in the queue would run now and reach
  // the listener.
  pool.start();
  pool.stop();
  EXPECT_TRUE(listener.ids().empty());
}

TEST(ZrWorkspaceIdRepositoryTest, ARemovedListenerIsNotToldWhileThePendingNotificationStillReachesTheOthers) {
  ZrThreadTaskManager pool(L"WsIdRemove");  // not started: the notification waits in its queue
  ZrWorkspaceIdRepository repository(&pool);
  ZrCountdown told(1);
  RecordingListener gone;
  RecordingListener stays(&told);
  repository.addListener(&gone);
  repository.addListener(&stays);
  repository.setWorkspaceId(kWorkspace);
  // Removed after the write queued the notification but before the pool can run it, so the task
  // must not work from a listener list fixed at the write.
  repository.removeListener(&gone);

  pool.start();
  told.wait();
  pool.stop();
  EXPECT_TRUE(gone.ids().empty());
  EXPECT_EQ(stays.ids(), std::vector<std::wstring>{kWorkspace.getPath()});

  // Once told, removing changes nothing for anyone.
  repository.removeListener(&stays);
  repository.removeListener(&gone);
  EXPECT_EQ(stays.ids().size(), 1u);
}

TEST(ZrWorkspaceIdRepositoryTest, ARemovedListenerIsNotToldByANotificationThatIsStillRunning) {
  ZrThreadTaskManager pool(L"WsIdRunning");
  // With a single thread, the gate keeps the second notification in the queue, where the check on
  // queueSize can see it.
  pool.setNumThreads(1);
  pool.start();
  ZrWorkspaceIdRepository repository(&pool);
  // Listeners are told in address order: the gate, declared first, holds
  // the notification before it reaches the other one.
  struct {
    GateListener gate;
    RecordingListener removed;
  } listeners;
  repository.addListener(&listeners.gate);
  repository.addListener(&listeners.removed);
  repository.setWorkspaceId(kWorkspace);
  listeners.gate.entered.wait();

  // A second notification replaces the running one, which then runs on
  // without being the repository's current task.
  std::thread renotify([&] { repository.notifyListeners(); });
  EXPECT_TRUE(zrtest::waitUntil([&] {
    std::unique_lock<ZrTaskLock> lock(pool.getLock());
    return pool.queueSize() == 1;
  }));
  // Has to come before the release: the first notification is still inside the gate and would
  // otherwise go on to this listener.
  repository.removeListener(&listeners.removed);
  listeners.gate.release.decrement();
  renotify.join();
  pool.stop();
  EXPECT_TRUE(listeners.removed.ids().empty());
}

}  // namespace
}  // namespace zrworkspaceidrepository_test
