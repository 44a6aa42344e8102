#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ace/Event_Handler.h>
#include <ace/Framework_Component.h>
#include <ace/Guard_T.h>
#include <ace/Reactor.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Static_Object_Lock.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/zrconfigmanager.h"
#include "event/zreventloop.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zreventloop_test {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

// A loop of its own per test, so tests do not share the configured flag.
class TestEventLoop : public ZrEventLoop {
 public:
  TestEventLoop() = default;
};

// Records which threads handlers ran on; waits (bounded) for a number of calls.
class DispatchLog {
 public:
  void record() {
    ZrMutexLock guard(m_mutex);
    m_threads.insert(ACE_Thread::self());
    ACE_UINT32 state = 0;
    // thr_state answers 0 for a thread the thread manager does not know.
    if (ACE_Thread_Manager::instance()->thr_state(ACE_Thread::self(), state) == 0) m_unmanaged = true;
    if (ACE_Thread::self() == m_testThread) m_onTestThread = true;
    ++m_calls;
    m_changed.notify_all();
  }
  // Waits until `calls` calls were recorded; false when that takes too long.
  bool waitFor(int calls) {
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), kWait, [&] { return m_calls >= calls; });
  }
  // Blocks the calling handler until `calls` handlers have arrived (bounded).
  bool arriveAndWait(int calls) {
    record();
    ZrMutexLock lock(m_mutex);
    return m_changed.wait_for(lock.unique(), kWait, [&] { return m_calls >= calls; });
  }
  size_t distinctThreads() {
    ZrMutexLock guard(m_mutex);
    return m_threads.size();
  }
  // Every call ran on a thread of the thread manager, none on the test's.
  bool allOnReactorThreads() {
    ZrMutexLock guard(m_mutex);
    return !m_unmanaged && !m_onTestThread;
  }

 private:
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  std::set<ACE_thread_t> m_threads;
  const ACE_thread_t m_testThread = ACE_Thread::self();
  int m_calls = 0;
  bool m_unmanaged = false;
  bool m_onTestThread = false;
};

class TimerHandler : public ACE_Event_Handler {
 public:
  TimerHandler(DispatchLog& log, int barrier = 0) : m_log(log), m_barrier(barrier) {}
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    if (m_barrier > 0) {
      m_log.arriveAndWait(m_barrier);
    } else {
      m_log.record();
    }
    return 0;
  }

 private:
  DispatchLog& m_log;
  int m_barrier;
};

// One end of a socket pair registered for input; the test writes to the other.
class SocketHandler : public ACE_Event_Handler {
 public:
  explicit SocketHandler(DispatchLog& log) : m_log(log) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds) != 0) m_fds[0] = m_fds[1] = -1;
  }
  ~SocketHandler() override {
    for (int fd : m_fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool valid() const { return m_fds[0] >= 0; }
  // Moves the read end to descriptor number fd; false when it cannot.
  bool moveTo(int fd) {
    if (::dup2(m_fds[0], fd) != fd) return false;
    ::close(m_fds[0]);
    m_fds[0] = fd;
    return true;
  }
  ACE_HANDLE get_handle() const override { return m_fds[0]; }
  bool send() { return ::write(m_fds[1], "x", 1) == 1; }
  int handle_input(ACE_HANDLE) override {
    char c;
    if (::read(m_fds[0], &c, 1) == 1) m_log.record();
    return 0;
  }

 private:
  DispatchLog& m_log;
  int m_fds[2] = {-1, -1};
};

class ZrEventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zreventloop_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // Loads a configuration whose root holds `body` (delivered to every
  // registered listener, the test's loop among them).
  void loadConfig(const std::string& body) {
    const std::filesystem::path file = m_dir / "sdk.conf";
    std::ofstream(file) << "<config>" << body << "</config>\n";
    ZrConfigManager::instance()->loadConfiguration(file.wstring().c_str(), false, false);
  }

  // The installed reactor, taken out. Swapping in null reads it without
  // creating a default one; when there was none, ACE books a record for the
  // swap, which is dropped again. Done under ACE's singleton lock, as the
  // loop does, so the repository's lock is never taken before it.
  static ACE_Reactor* takeInstalledReactor() {
    ACE_Guard<ACE_Recursive_Thread_Mutex> singletons(*ACE_Static_Object_Lock::instance());
    ACE_Reactor* current = ACE_Reactor::instance(static_cast<ACE_Reactor*>(nullptr));
    if (current == nullptr) ACE_Framework_Repository::instance()->remove_component(ACE_TEXT("ACE_Reactor"));
    return current;
  }

  std::filesystem::path m_dir;
};

ZR_THREADED_SUITE(ZrEventLoopTest);

TEST_F(ZrEventLoopTest, RunsOneReactorThreadByDefaultAndDispatchesTimersAndSockets) {
  zrtest::LogCapture capture(zrGetLogger(L"framework.eventloop"), ZR_LOG_INFO);
  const size_t threadsBefore = ACE_Thread_Manager::instance()->count_threads();
  TestEventLoop loop;
  loadConfig("<task_manager num_threads=\"2\"/>");  // no "event_loop" element
  EXPECT_EQ(loop.configuredThreadCount(), 1);

  loop.start();
  const std::vector<std::wstring> messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with(L"Running with the epoll reactor for ")) << messages[0];
  EXPECT_EQ(messages[1], L"Forking 1 reactor thread");
  EXPECT_EQ(loop.runningThreadCount(), 1u);
  ACE_Reactor* reactor = ACE_Reactor::instance();

  DispatchLog log;
  TimerHandler timer(log);
  SocketHandler socket(log);
  ASSERT_TRUE(socket.valid());
  ASSERT_NE(reactor->schedule_timer(&timer, nullptr, ACE_Time_Value::zero), -1);
  ASSERT_EQ(reactor->register_handler(&socket, ACE_Event_Handler::READ_MASK), 0);
  ASSERT_TRUE(socket.send());
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_TRUE(log.allOnReactorThreads());
  EXPECT_EQ(log.distinctThreads(), 1u);
  reactor->remove_handler(&socket, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);

  loop.stop();
  EXPECT_FALSE(loop.isRunning());
  EXPECT_EQ(loop.runningThreadCount(), 0u);
  EXPECT_EQ(ACE_Thread_Manager::instance()->count_threads(), threadsBefore);
  EXPECT_EQ(takeInstalledReactor(), nullptr);
}

// A busy service holds far more than the 1,024 descriptors select can wait
// for: a socket numbered past that is served like any other.
TEST_F(ZrEventLoopTest, ServesDescriptorsPastTheSelectLimit) {
  constexpr int kHighDescriptor = FD_SETSIZE + 100;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur <= static_cast<rlim_t>(kHighDescriptor)) {
    if (limit.rlim_max <= static_cast<rlim_t>(kHighDescriptor)) GTEST_SKIP() << "hard open-file limit too low";
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  TestEventLoop loop;
  loop.start();
  EXPECT_GT(ZrEventLoop::reactorHandleCount(), static_cast<size_t>(kHighDescriptor));
  DispatchLog log;
  SocketHandler socket(log);
  ASSERT_TRUE(socket.valid());
  ASSERT_TRUE(socket.moveTo(kHighDescriptor));
  ASSERT_EQ(ACE_Reactor::instance()->register_handler(&socket, ACE_Event_Handler::READ_MASK), 0);
  ASSERT_TRUE(socket.send());
  EXPECT_TRUE(log.waitFor(1));
  ACE_Reactor::instance()->remove_handler(&socket, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
  loop.stop();
}

// Records the signal mask of the thread its timer is dispatched on.
class MaskRecorder : public ACE_Event_Handler {
 public:
  explicit MaskRecorder(DispatchLog& log) : m_log(log) { sigemptyset(&m_mask); }
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    pthread_sigmask(SIG_SETMASK, nullptr, &m_mask);
    m_log.record();
    return 0;
  }
  bool blocks(int signal) const { return sigismember(&m_mask, signal) == 1; }

 private:
  DispatchLog& m_log;
  sigset_t m_mask;
};

// Handlers run with signals masked, as the reactor threads mask them for
// their whole life; the signals a thread raises by its own action (faults,
// abort, a write to a closed socket) stay deliverable.
TEST_F(ZrEventLoopTest, HandlersRunWithSignalsMaskedButOwnFaultsDeliverable) {
  TestEventLoop loop;
  loadConfig("<event_loop num_threads=\"2\"/>");
  loop.start();
  DispatchLog log;
  MaskRecorder first(log);
  MaskRecorder second(log);
  ASSERT_NE(ACE_Reactor::instance()->schedule_timer(&first, nullptr, ACE_Time_Value::zero), -1);
  ASSERT_NE(ACE_Reactor::instance()->schedule_timer(&second, nullptr, ACE_Time_Value::zero), -1);
  ASSERT_TRUE(log.waitFor(2));
  loop.stop();
  for (const MaskRecorder* recorder : {&first, &second}) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGCHLD}) {
      EXPECT_TRUE(recorder->blocks(signal)) << signal;
    }
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE}) {
      EXPECT_FALSE(recorder->blocks(signal)) << signal;
    }
  }
}

TEST_F(ZrEventLoopTest, ConfiguredThreadsServeHandlersSideBySide) {
  zrtest::LogCapture capture(zrGetLogger(L"framework.eventloop"), ZR_LOG_INFO);
  const size_t threadsBefore = ACE_Thread_Manager::instance()->count_threads();
  TestEventLoop loop;
  loadConfig("<event_loop num_threads=\"3\"/>");
  loop.start();
  EXPECT_EQ(capture.messages().back(), L"Forking 3 reactor threads");
  EXPECT_EQ(loop.runningThreadCount(), 3u);

  // Each timer holds its thread until all three have started: only three
  // reactor threads working side by side get them all through.
  DispatchLog log;
  std::vector<std::unique_ptr<TimerHandler>> timers;
  for (int i = 0; i < 3; ++i) {
    timers.push_back(std::make_unique<TimerHandler>(log, 3));
    ASSERT_NE(ACE_Reactor::instance()->schedule_timer(timers.back().get(), nullptr, ACE_Time_Value::zero), -1);
  }
  ASSERT_TRUE(log.waitFor(3));
  EXPECT_EQ(log.distinctThreads(), 3u);
  EXPECT_TRUE(log.allOnReactorThreads());

  loop.stop();
  EXPECT_EQ(ACE_Thread_Manager::instance()->count_threads(), threadsBefore);
  EXPECT_EQ(takeInstalledReactor(), nullptr);
}

TEST_F(ZrEventLoopTest, OnlyTheFirstConfigurationCountsAndCountsBelowOneBecomeOne) {
  zrtest::LogCapture capture(zrGetLogger(L"framework.eventloop"), ZR_LOG_WARNING);
  for (const char* value : {"0", "-4"}) {
    SCOPED_TRACE(value);
    capture.clear();
    TestEventLoop loop;
    loadConfig(std::string("<event_loop num_threads=\"") + value + "\"/>");
    EXPECT_EQ(loop.configuredThreadCount(), 1);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_NE(capture.messages()[0].find(L"is not greater than 0"), std::wstring::npos);

    loadConfig("<event_loop num_threads=\"3\"/>");
    EXPECT_EQ(loop.configuredThreadCount(), 1);
    loop.start();
    EXPECT_EQ(loop.runningThreadCount(), 1u);
    loop.stop();
  }
}

TEST_F(ZrEventLoopTest, StopWithoutStartDoesNothingAndARestartRunsAFreshReactor) {
  zrtest::LogCapture capture(zrGetLogger(L"framework.eventloop"), ZR_LOG_TRACE);
  TestEventLoop loop;
  loadConfig("<event_loop num_threads=\"2\"/>");
  loop.stop();
  EXPECT_TRUE(capture.messages().empty());

  loop.start();
  ACE_Reactor* first = ACE_Reactor::instance();
  loop.start();  // already running: nothing changes
  EXPECT_EQ(loop.runningThreadCount(), 2u);
  EXPECT_EQ(ACE_Reactor::instance(), first);
  loop.stop();

  capture.clear();
  loop.start();
  EXPECT_EQ(capture.messages().back(), L"Forking 2 reactor threads");
  EXPECT_EQ(loop.runningThreadCount(), 2u);
  EXPECT_NE(ACE_Reactor::instance(), first);
  DispatchLog log;
  TimerHandler timer(log);
  ASSERT_NE(ACE_Reactor::instance()->schedule_timer(&timer, nullptr, ACE_Time_Value::zero), -1);
  EXPECT_TRUE(log.waitFor(1));
  EXPECT_TRUE(log.allOnReactorThreads());
  loop.stop();
  EXPECT_EQ(takeInstalledReactor(), nullptr);
}

// The state letter of a process in /proc (R, S, T ...); '?' when unread.
// Only system calls: it also runs in a child forked from a threaded process.
char processState(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return '?';
  char text[512];
  const ssize_t length = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (length <= 0) return '?';
  text[length] = '\0';
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

// A stop and continue of the process (Ctrl-Z and fg, a tracer attaching)
// cuts the reactor's wait short although its thread masks signals; the
// loop must wait again, not end (and the process with it). The process
// stops itself; a child it forks continues it once it is stopped.
void stopAndContinueThenDispatch() {
  TestEventLoop loop;
  loop.start();
  DispatchLog log;
  TimerHandler before(log);
  if (ACE_Reactor::instance()->schedule_timer(&before, nullptr, ACE_Time_Value::zero) == -1) std::_Exit(2);
  if (!log.waitFor(1)) std::_Exit(3);
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) std::_Exit(4);
  if (child == 0) {
    while (processState(self) != 'T') ::sched_yield();
    ::kill(self, SIGCONT);
    ::_exit(0);
  }
  ::kill(self, SIGSTOP);
  int status = 0;
  ::waitpid(child, &status, 0);
  TimerHandler after(log);
  if (ACE_Reactor::instance()->schedule_timer(&after, nullptr, ACE_Time_Value(0, 1000)) == -1) std::_Exit(5);
  const bool dispatched = log.waitFor(2);
  loop.stop();
  std::_Exit(dispatched ? 0 : 6);
}

TEST_F(ZrEventLoopTest, AStopAndContinueOfTheProcessLeavesTheLoopRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stopAndContinueThenDispatch(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zreventloop_test
