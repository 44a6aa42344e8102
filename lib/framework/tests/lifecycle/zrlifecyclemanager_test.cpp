/*
 * Drives a lifecycle manager with three recording listeners and checks which phase calls reach
 * them, in what order, and which state, return code and log text follow. The listeners share one
 * vector and append to it before they may throw, so a failed phase shows how far it got. The
 * fixture owns the listeners and hands the manager plain pointers. A second suite checks the
 * process-wide table of core components, whose step numbers decide the order of registration.
 */
#include "lifecycle/zrlifecyclemanager.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics/zrmetricconnectionmanager.h"
#include "event/zreventloop.h"
#include "event/zrplatformeventmanager.h"
#include "exception/zrexception.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "log/zrlog.h"
#include "login/zrconfigloginhandler.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrlistenforconnections.h"
#include "protocol/zrprotocolmanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "zrcorecomponents.h"

namespace zrlifecyclemanager_test {
namespace {

using Calls = std::vector<std::wstring>;

class Recording : public ZrLifecycleListener {
 public:
  Recording(const std::wstring& name, Calls* calls) : ZrLifecycleListener(name), m_calls(calls) {}
  void initialize() override { call(L"initialize"); }
  void start() override { call(L"start"); }
  void stop() override { call(L"stop"); }
  void cleanup() override { call(L"cleanup"); }
  // The phase that throws, and whether with a core exception.
  void throwIn(const std::wstring& phase, bool core) {
    m_throwIn = phase;
    m_core = core;
  }

 private:
  // Records first and throws second: the listener that fails a phase still appears as the last
  // entry, such as "start B".
  void call(const std::wstring& phase) {
    m_calls->push_back(phase + L" " + lifecycleName());
    if (phase != m_throwIn) return;
    if (m_core) ZR_THROW(zrGetLogger(L"test"), ZrIoException(L"boom"));
    throw std::runtime_error("boom");
  }
  // Not owned; the vector has to outlive the listener.
  Calls* m_calls;
  // Empty matches no phase, so a listener throws nothing until throwIn() is called. A later
  // throwIn() replaces the earlier phase, so at most one phase throws at a time.
  std::wstring m_throwIn;
  bool m_core = true;
};

class ZrLifecycleManagerTest : public testing::Test {
 protected:
  ZrLifecycleManagerTest() {
    // This order is what the expected call lists rest on; m_listeners[1] is B, the middle one, so
    // a failure there shows both who was reached and who was not.
    for (const wchar_t* name : {L"A", L"B", L"C"}) {
      // Held by pointer so that the address given to the manager stays valid when the vector
      // grows.
      m_listeners.push_back(std::make_unique<Recording>(name, &m_calls));
      m_manager.addListener(m_listeners.back().get());
    }
  }
  // Looks for a part of any captured message. Messages pile up over the whole test, so a match may
  // come from an earlier phase.
  bool logged(const std::wstring& text) {
    for (const auto& m : m_capture.messages()) {
      if (m.find(text) != std::wstring::npos) return true;
    }
    return false;
  }

  zrtest::LogCapture m_capture{zrGetLogger(L"framework.lifecycle"), ZR_LOG_INFO};
  ZrLifecycleManager m_manager;
  // Declared before the listeners that point to it, so it is destroyed after them.
  Calls m_calls;
  std::vector<std::unique_ptr<Recording>> m_listeners;
};

ZR_THREADED_SUITE(ZrLifecycleManagerTest);

TEST_F(ZrLifecycleManagerTest, PhasesRunInRegistrationOrderAndStopInReverse) {
  EXPECT_EQ(m_manager.getState(), ZrLifecycleManager::UNINITIALIZED);
  EXPECT_EQ(m_manager.initialize(), 0);
  EXPECT_EQ(m_manager.getState(), ZrLifecycleManager::INITIALIZED);
  EXPECT_EQ(m_manager.start(), 0);
  EXPECT_EQ(m_manager.getState(), ZrLifecycleManager::STARTED);
  EXPECT_EQ(m_manager.stop(), 0);
  EXPECT_EQ(m_manager.getState(), ZrLifecycleManager::STOPPED);
  EXPECT_EQ(m_manager.start(), 0);  // a stopped set may start again
  EXPECT_EQ(m_manager.stop(), 0);
  EXPECT_EQ(m_manager.cleanup(), 0);
  EXPECT_EQ(m_manager.getState(), ZrLifecycleManager::CLEANED_UP);
  // Stop alone runs backwards; cleanup goes in registration order again, like initialize and
  // start.
  EXPECT_EQ(m_calls, (Calls{L"initialize A", L"initialize B", L"initialize C", L"start A", L"start B", L"start C",
                            L"stop C", L"stop B", L"stop A", L"start A", L"start B", L"start C", L"stop C", L"stop B",
                            L"stop A", L"cleanup A", L"cleanup B", L"cleanup C"}));
  EXPECT_TRUE(logged(L"initializing... done."));
  EXPECT_TRUE(logged(L"cleaning up... done."));

  // A cleaned-up set comes up again, every listener in order.
  m_calls.clear();
  EXPECT_EQ(m_manager.initialize(), 0);
  EXPECT_EQ(m_manager.start(), 0);
  EXPECT_EQ(m_manager.getState(), ZrLifecycleManager::STARTED);
  EXPECT_EQ(m_calls, (Calls{L"initialize A", L"initialize B", L"initialize C", L"start A", L"start B", L"start C"}));
}

// A phase refused for its state returns 1, logs the reason and leaves the state as it was.
TEST_F(ZrLifecycleManagerTest, PhaseInTheWrongStateDoesNothing) {
  EXPECT_EQ(m_manager.start(), 1);
  EXPECT_TRUE(logged(L"start() called when not in INITIALIZED or STOPPED state"));
  EXPECT_EQ(m_manager.cleanup(), 1);
  EXPECT_TRUE(logged(L"cleanup() called when not in STOPPED state"));
  EXPECT_EQ(m_manager.initialize(), 0);
  // Drops the entries of the successful initialize, so that the empty check below speaks for the
  // refused second one.
  m_calls.clear();
  EXPECT_EQ(m_manager.initialize(), 1);
  EXPECT_TRUE(logged(L"initialize() called when not in UNINITIALIZED state"));
  EXPECT_TRUE(m_calls.empty());
  EXPECT_EQ(m_manager.getState(), ZrLifecycleManager::INITIALIZED);
}

// A phase in which a listener throws returns 2 and leaves the manager FAILED. The exception does
// not reach the caller, and the listeners after the thrower are not called.
TEST_F(ZrLifecycleManagerTest, ThrowingListenerFailsThePhase) {
  m_listeners[1]->throwIn(L"start", true);
  ASSERT_EQ(m_manager.initialize(), 0);
  m_calls.clear();
  EXPECT_EQ(m_manager.start(), 2);
  EXPECT_EQ(m_manager.getState(), ZrLifecycleManager::FAILED);
  EXPECT_EQ(m_calls, (Calls{L"start A", L"start B"}));
  EXPECT_TRUE(logged(L"start(): ZrException exception thrown: ZrIoException: boom"));
  // FAILED does not count as STOPPED: a stop has to succeed before cleanup is accepted.
  EXPECT_EQ(m_manager.cleanup(), 1);

  m_calls.clear();
  // Stop reaches all three, even C, whose start never ran, so a listener's stop() must cope with
  // not having been started.
  EXPECT_EQ(m_manager.stop(), 0);
  EXPECT_EQ(m_calls, (Calls{L"stop C", L"stop B", L"stop A"}));

  m_listeners[1]->throwIn(L"stop", false);
  m_calls.clear();
  // In reverse order B comes second, so its exception keeps A from being stopped.
  EXPECT_EQ(m_manager.stop(), 2);
  EXPECT_EQ(m_calls, (Calls{L"stop C", L"stop B"}));
  EXPECT_TRUE(logged(L"stop(): non-ZrException exception thrown"));
  EXPECT_EQ(m_manager.getState(), ZrLifecycleManager::FAILED);
}

// Without any initialize, the listeners still get their stop calls and the state moves from
// UNINITIALIZED to STOPPED.
TEST_F(ZrLifecycleManagerTest, StopWorksFromAnyState) {
  EXPECT_EQ(m_manager.stop(), 0);
  EXPECT_EQ(m_calls, (Calls{L"stop C", L"stop B", L"stop A"}));
  EXPECT_EQ(m_manager.getState(), ZrLifecycleManager::STOPPED);
}

TEST_F(ZrLifecycleManagerTest, InitializeSetsTheClassicLocale) {
  // Leaves the "C" locale first, since a process starts in it and the check below would otherwise
  // pass without initialize() doing anything. A null result means that the locale is not
  // installed.
  if (std::setlocale(LC_NUMERIC, "C.UTF-8") == nullptr) GTEST_SKIP() << "no other locale to leave";
  ASSERT_EQ(m_manager.initialize(), 0);
  // A null locale name queries the current setting without changing it.
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
}

ZR_THREADED_SUITE(ZrCoreComponentsTest);

TEST(ZrCoreComponentsTest, RegistrationRunsTheStepTableInOrder) {
  // Static because the table keeps the accessors beyond this test, and because lambdas without
  // captures can name static locals.
  static Calls calls;
  static Recording late(L"Late", &calls);
  static Recording early(L"Early", &calls);
  // The table is process-wide: the steps are added once per process.
  static const bool added = addCoreComponent(99, ZrCoreStepAction::kRegister, L"Late",
                                             [] {
                                               calls.push_back(L"access Late");
                                               return static_cast<ZrLifecycleListener*>(&late);
                                             }) &&
                            addCoreComponent(1, ZrCoreStepAction::kCreate, L"Early", [] {
                              calls.push_back(L"access Early");
                              return static_cast<ZrLifecycleListener*>(&early);  // created only, never registered
                            });
  EXPECT_TRUE(added);
  calls.clear();
  // Step 3 is already taken by the thread task manager, so the table refuses a second entry for
  // it.
  EXPECT_FALSE(addCoreComponent(3, ZrCoreStepAction::kRegister, L"Other", [] { return nullptr; }));

  ZrLifecycleManager manager;
  registerCoreComponents(&manager);
  // Early was added after Late but is accessed first: the step number decides, not the order of
  // adding. Each accessor runs once.
  EXPECT_EQ(calls, (Calls{L"access Early", L"access Late"}));
  // Eight built-in listeners plus Late. Early is accessed but not counted, as its action is
  // kCreate.
  ASSERT_EQ(manager.getListeners().size(), 9u);
  EXPECT_EQ(manager.getListeners()[0], ZrPlatformEventManager::instance());     // step 2
  EXPECT_EQ(manager.getListeners()[1], ZrThreadTaskManager::getDefault());      // step 3
  EXPECT_EQ(manager.getListeners()[2], ZrEventLoop::instance());                // step 5
  EXPECT_EQ(manager.getListeners()[3], ZrProtocolManager::instance());          // step 6
  EXPECT_EQ(manager.getListeners()[4], ZrConfigLoginHandler::instance());       // step 9
  EXPECT_EQ(manager.getListeners()[5], ZrConnectionManager::instance());        // step 10
  EXPECT_EQ(manager.getListeners()[6], ZrMetricConnectionManager::instance());  // step 11
  EXPECT_EQ(manager.getListeners()[7], ZrListenForConnections::instance());     // step 37
  EXPECT_EQ(manager.getListeners()[8], &late);
}

}  // namespace
}  // namespace zrlifecyclemanager_test
