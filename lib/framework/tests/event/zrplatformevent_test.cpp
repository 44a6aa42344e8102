#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "log/zrlogappender.h"
#include "log/zrlogger.h"
#include "platform/zrmutex.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"

namespace zrplatformevent_test {
namespace {

// How long a wait may take before the test fails: generous, since a busy
// machine of two cores runs several tests per core.
constexpr auto kWait = std::chrono::seconds(60);

// Waits (bounded) until a condition over shared state holds.
class Signal {
 public:
  template <typename F>
  void update(F&& change) {
    ZrMutexLock guard(m_mutex);
    change();
    m_changed.notify_all();
  }
  template <typename P>
  bool waitFor(P&& done) {
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), kWait, done);
  }
  ZrMutex& mutex() { return m_mutex; }

 private:
  ZrMutex m_mutex;
  std::condition_variable m_changed;
};

// An event that reports its deletion and carries a sequence number.
class TrackedEvent : public ZrPlatformEvent {
 public:
  TrackedEvent(Signal& signal, int& deleted, int seq = 0)
      : ZrPlatformEvent(L"tracked"), m_signal(signal), m_deleted(deleted), m_seq(seq) {}
  ~TrackedEvent() override {
    m_signal.update([&] { ++m_deleted; });
  }
  int seq() const { return m_seq; }

 private:
  Signal& m_signal;
  int& m_deleted;
  int m_seq;
};

// Accepts TrackedEvent (or throws from accepts when told to); records the
// events it handles, whether two ran at once, and can hold its handler at a
// gate until the test opens it.
class RecordingListener : public ZrPlatformEventListener {
 public:
  explicit RecordingListener(ZrTaskManager* manager, bool throwInAccepts = false)
      : ZrPlatformEventListener(manager), m_throwInAccepts(throwInAccepts) {
    startListening();
  }
  ~RecordingListener() override { stopListening(); }

  bool accepts(ZrPlatformEvent* event) override {
    if (m_throwInAccepts) {
      static ZrLogger* const log = zrGetLogger(L"test.event");
      ZR_THROW(log, ZrIoException(L"accepts failed"));
    }
    return dynamic_cast<TrackedEvent*>(event) != nullptr;
  }
  void handle(ZrPlatformEvent* event) override {
    if (m_inHandle.fetch_add(1) != 0) m_overlap = true;
    {
      ZrMutexLock lock(m_signal.mutex());
      m_threads.push_back(std::this_thread::get_id());
      m_seqs.push_back(static_cast<TrackedEvent*>(event)->seq());
    }
    m_signal.update([] {});
    m_signal.waitFor([&] { return m_gateOpen; });
    for (int i = 0; i < 100; ++i) std::this_thread::yield();  // widen any overlap
    m_inHandle.fetch_sub(1);
    m_signal.update([&] { ++m_done; });
  }

  void closeGate() { m_gateOpen = false; }
  void openGate() {
    m_signal.update([&] { m_gateOpen = true; });
  }
  bool waitStarted(size_t n) {
    return m_signal.waitFor([&] { return m_seqs.size() >= n; });
  }
  bool waitDone(int n) {
    return m_signal.waitFor([&] { return m_done >= n; });
  }
  std::vector<int> seqs() {
    ZrMutexLock guard(m_signal.mutex());
    return m_seqs;
  }
  std::vector<std::thread::id> threads() {
    ZrMutexLock guard(m_signal.mutex());
    return m_threads;
  }
  bool overlapped() const { return m_overlap; }
  using ZrPlatformEventListener::stopListening;

 private:
  const bool m_throwInAccepts;
  Signal m_signal;
  bool m_gateOpen = true;
  int m_done = 0;
  std::vector<int> m_seqs;
  std::vector<std::thread::id> m_threads;
  std::atomic<int> m_inHandle{0};
  std::atomic<bool> m_overlap{false};
};

// Accepts only login events.
class LoginListener : public ZrPlatformEventListener {
 public:
  explicit LoginListener(ZrTaskManager* manager) : ZrPlatformEventListener(manager) { startListening(); }
  ~LoginListener() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override { return dynamic_cast<ZrLoginEvent*>(event) != nullptr; }
  void handle(ZrPlatformEvent*) override { ++handled; }
  std::atomic<int> handled{0};
};

// The count and address of each "increment/decrement refs" line.
struct RefLine {
  bool increment;
  int count;
  std::wstring address;
};

// Collects the "increment/decrement refs" lines of "framework.event" while it
// lives and lets the test wait for them. The logger hands each line to its
// appenders under its own lock, on whichever thread logs it; the lines are
// kept under the signal's lock, so the test reads them while handlers still
// log.
class RefLog {
 public:
  RefLog() : m_logger(zrGetLogger(L"framework.event")), m_oldLevel(m_logger->getLevel()) {
    m_logger->addAppender(std::make_unique<Appender>(m_state));
    m_logger->setLevel(ZR_LOG_DEBUG2);
  }
  ~RefLog() {
    m_logger->removeAllAppenders();
    m_logger->setLevel(m_oldLevel);
  }
  RefLog(const RefLog&) = delete;
  RefLog& operator=(const RefLog&) = delete;

  std::vector<RefLine> lines() {
    ZrMutexLock guard(m_state->signal.mutex());
    return m_state->lines;
  }
  // The reference counts logged (negative for a release), once n lines are
  // there: a release is logged just after the count drops, so a thread that
  // dropped it may still be writing its line when the next one is seen.
  std::vector<int> counts(size_t n) {
    m_state->signal.waitFor([&] { return m_state->lines.size() >= n; });
    std::vector<int> counts;
    for (const auto& line : lines()) counts.push_back(line.increment ? line.count : -line.count);
    return counts;
  }

 private:
  struct State {
    Signal signal;
    std::vector<RefLine> lines;
  };
  class Appender : public ZrLogAppender {
   public:
    explicit Appender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void write(std::wstring_view text) override {
      static const std::wregex pattern(LR"((increment|decrement) refs to (\d+): (0x[0-9a-f]+))");
      const std::wstring line(text);
      std::wsmatch m;
      if (!std::regex_search(line, m, pattern)) return;
      RefLine parsed{m[1] == L"increment", std::stoi(m[2].str()), m[3].str()};
      m_state->signal.update([&] { m_state->lines.push_back(std::move(parsed)); });
    }

   private:
    std::shared_ptr<State> m_state;
  };

  ZrLogger* m_logger;
  int m_oldLevel;
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

std::wstring addressText(const void* p) { return ZR_MSG(p); }

// Posts an event from its constructor before it starts listening, as
// another thread may while a listener is being built.
class EagerListener : public ZrPlatformEventListener {
 public:
  EagerListener(ZrTaskManager* manager, ZrPlatformEvent* during) : ZrPlatformEventListener(manager) {
    ZrPlatformEventManager::instance()->postEvent(during);
    startListening();
  }
  ~EagerListener() override { stopListening(); }
  bool accepts(ZrPlatformEvent*) override {
    ++asked;
    return true;
  }
  void handle(ZrPlatformEvent*) override { ++handled; }
  std::atomic<int> asked{0};
  std::atomic<int> handled{0};
};

class ZrPlatformEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pool.setNumThreads(4);
    m_pool.start();
  }
  void TearDown() override { m_pool.stop(); }

  ZrPlatformEventManager* manager() { return ZrPlatformEventManager::instance(); }

  ZrThreadTaskManager m_pool{L"EventTestPool"};
  // Never started: tasks queued on it stay queued.
  ZrThreadTaskManager m_idlePool{L"EventIdlePool"};
  Signal m_signal;
  int m_deleted = 0;
};

ZR_THREADED_SUITE(ZrPlatformEventTest);

TEST_F(ZrPlatformEventTest, AnEventNoListenerAcceptsIsDeletedDuringThePost) {
  LoginListener other(&m_pool);
  RefLog refLog;
  auto* event = new TrackedEvent(m_signal, m_deleted);
  const std::wstring address = addressText(event);
  manager()->postEvent(event);
  EXPECT_EQ(m_deleted, 1);
  const auto lines = refLog.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].increment);
  EXPECT_EQ(lines[0].count, 1);
  EXPECT_FALSE(lines[1].increment);
  EXPECT_EQ(lines[1].count, 0);
  EXPECT_EQ(lines[0].address, address);
  EXPECT_EQ(other.handled.load(), 0);
}

TEST_F(ZrPlatformEventTest, AListenerIsAskedNothingBeforeItStartsListening) {
  EagerListener listener(&m_pool, new TrackedEvent(m_signal, m_deleted));
  // Nobody took the event posted while it was built: freed by the post.
  EXPECT_EQ(m_deleted, 1);
  EXPECT_EQ(listener.asked.load(), 0);
  manager()->postEvent(new TrackedEvent(m_signal, m_deleted));
  EXPECT_EQ(listener.asked.load(), 1);
  EXPECT_TRUE(zrtest::waitUntil([&] { return listener.handled.load() == 1; }));
}

TEST_F(ZrPlatformEventTest, TwoListenersShareOneEventThatGoesWithTheLastHandler) {
  RecordingListener first(&m_pool);
  RecordingListener second(&m_pool);
  first.closeGate();
  second.closeGate();
  RefLog refLog;
  auto* event = new TrackedEvent(m_signal, m_deleted);
  manager()->postEvent(event, 2);

  // Both handlers hold the event: the post's own reference is given back.
  ASSERT_TRUE(first.waitStarted(1));
  ASSERT_TRUE(second.waitStarted(1));
  EXPECT_EQ(refLog.counts(4), (std::vector<int>{1, 2, 3, -2}));
  EXPECT_EQ(event->refCount(), 2);
  EXPECT_EQ(m_deleted, 0);

  first.openGate();
  ASSERT_TRUE(first.waitDone(1));
  EXPECT_EQ(m_deleted, 0);  // the second handler still holds it
  second.openGate();
  ASSERT_TRUE(m_signal.waitFor([&] { return m_deleted == 1; }));
  // Each handler gives its reference back after it returns, so the two
  // releases may come in either order; the last one deletes the event.
  std::vector<int> counts = refLog.counts(6);
  ASSERT_EQ(counts.size(), 6u);
  std::sort(counts.begin() + 4, counts.end());
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, -2, -1, 0}));
  EXPECT_NE(first.threads()[0], std::this_thread::get_id());
  EXPECT_NE(second.threads()[0], std::this_thread::get_id());
}

TEST_F(ZrPlatformEventTest, OneListenerHandlesEventsOneAtATimeInPostingOrder) {
  RecordingListener listener(&m_pool);
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) manager()->postEvent(new TrackedEvent(m_signal, m_deleted, i));
  ASSERT_TRUE(listener.waitDone(kEvents));
  std::vector<int> expected;
  for (int i = 0; i < kEvents; ++i) expected.push_back(i);
  EXPECT_EQ(listener.seqs(), expected);
  EXPECT_FALSE(listener.overlapped());
  ASSERT_TRUE(m_signal.waitFor([&] { return m_deleted == kEvents; }));
}

TEST_F(ZrPlatformEventTest, StoppingAListenerDropsItsQueuedEventsAndFreesThem) {
  auto listener = std::make_unique<RecordingListener>(&m_idlePool);
  manager()->postEvent(new TrackedEvent(m_signal, m_deleted, 1));
  manager()->postEvent(new TrackedEvent(m_signal, m_deleted, 2));
  EXPECT_EQ(listener->getTaskGroup()->pendingCount(), 2u);
  EXPECT_EQ(m_deleted, 0);

  listener->stopListening();
  EXPECT_EQ(m_deleted, 2);
  EXPECT_EQ(listener->getTaskGroup(), nullptr);
  EXPECT_TRUE(listener->seqs().empty());
  // Stopped listeners get nothing more; the post frees the event at once.
  manager()->postEvent(new TrackedEvent(m_signal, m_deleted, 3));
  EXPECT_EQ(m_deleted, 3);
  listener.reset();  // stopping twice is harmless
}

TEST_F(ZrPlatformEventTest, AnExceptionFromAcceptsIsLoggedAndReachesThePoster) {
  RecordingListener before(&m_idlePool);
  RecordingListener failing(&m_idlePool, true);
  RecordingListener after(&m_idlePool);
  zrtest::LogCapture capture(zrGetLogger(L"framework.event_manager"), ZR_LOG_ERROR);
  auto* event = new TrackedEvent(m_signal, m_deleted);

  EXPECT_THROW(manager()->postEvent(event), ZrIoException);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(std::regex_match(
      capture.messages()[0],
      std::wregex(LR"(zrplatformeventmanager\.cpp:\d+ unhandled exception ZrIoException: accepts failed)")));
  // The listener before the failing one got it; the one after did not; only
  // the queued task still holds the event.
  EXPECT_EQ(before.getTaskGroup()->pendingCount(), 1u);
  EXPECT_EQ(after.getTaskGroup()->pendingCount(), 0u);
  EXPECT_EQ(event->refCount(), 1);

  before.stopListening();
  EXPECT_EQ(m_deleted, 1);
}

TEST_F(ZrPlatformEventTest, RemovingAListenerThatIsNotRegisteredLogsAndChangesNothing) {
  RecordingListener gone(&m_pool);
  gone.stopListening();
  RecordingListener kept(&m_pool);
  const size_t count = manager()->listenerCount();
  zrtest::LogCapture capture(zrGetLogger(L"framework.event_manager"), ZR_LOG_DEBUG2);
  manager()->removeListener(&gone);
  EXPECT_EQ(capture.messages(), std::vector<std::wstring>{L"removeListener: listener not found"});
  EXPECT_EQ(manager()->listenerCount(), count);

  manager()->postEvent(new TrackedEvent(m_signal, m_deleted, 7));
  ASSERT_TRUE(kept.waitDone(1));
  EXPECT_EQ(kept.seqs(), std::vector<int>{7});
}

}  // namespace
}  // namespace zrplatformevent_test
