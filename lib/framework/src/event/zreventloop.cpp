#include "event/zreventloop.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <type_traits>

#include <ace/ACE.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/Framework_Component.h>
#include <ace/Reactor.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Static_Object_Lock.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>

#include "config/zrconfigelement.h"
#include "config/zrlistenersingleton.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "platform/zrsanitizedstack.h"
#include "record/zrvalue.h"
#include "validation/zrvalidation.h"

static_assert(std::is_same_v<ACE_thread_t, pthread_t>, "reactor thread ids are kept as pthread_t");

namespace {

ZrLogger* eventLoopLogger() {
  static ZrLogger* const logger = zrGetLogger(L"framework.eventloop");
  return logger;
}

// Reactor threads need little stack: handlers hand their work on to pools
// (more in a sanitizer build, whose frames are larger).
constexpr size_t kReactorThreadStackSize = 256000 * kThreadStackFactor;

// The handler table of an epoll reactor is indexed by descriptor and made
// whole when the reactor is: it is sized for every descriptor the process
// may open, but no larger than this, so a huge limit does not cost a huge
// table (about 40 bytes a descriptor).
constexpr size_t kMaxReactorHandles = size_t{1} << 17;

// Holds ACE's lock for its process-wide singletons for the life of the
// object. Installing a reactor where none was takes that lock and then,
// inside it, the framework repository's lock (to book the reactor's record);
// removing the record takes the repository's lock and then the singleton
// lock (to close the singleton). Installing and uninstalling both run inside
// this scope, so the two locks are always taken in one order: the singleton
// lock first. It is recursive, so ACE's own acquisitions inside are
// re-entries. ACE has no such lock while it shuts down; nothing is held then.
class AceSingletonScope {
 public:
  AceSingletonScope() : m_lock(ACE_Static_Object_Lock::instance()) {
    if (m_lock != nullptr) m_lock->acquire();
  }
  ~AceSingletonScope() {
    if (m_lock != nullptr) m_lock->release();
  }
  AceSingletonScope(const AceSingletonScope&) = delete;
  AceSingletonScope& operator=(const AceSingletonScope&) = delete;

 private:
  ACE_Recursive_Thread_Mutex* const m_lock;
};

ACE_THR_FUNC_RETURN reactorThreadEntry(void* arg) {
  const bool first = arg != nullptr;
  ZrEventLoop::runOneReactorThread(first);
  return 0;
}

}  // namespace

struct ZrEventLoop::RetiredReactor {
  std::unique_ptr<ACE_Reactor_Impl> impl;
  // Declared after the implementation so it goes first: the wrapper closes
  // the implementation in its destructor.
  std::unique_ptr<ACE_Reactor> reactor;
};

ZrEventLoop* ZrEventLoop::instance() {
  // Kept to process exit: handlers and late users may still reach it.
  static ZrListenerSingleton<ZrEventLoop> loop;
  return loop.get([] { return new ZrEventLoop(); });
}

ZrEventLoop::ZrEventLoop()
    : ZrConfigListener(L"ZrEventLoop", true), ZrValidatorFactory(), ZrLifecycleListener(L"ZrEventLoop") {
  // With validation on, "event_loop" must be present and its "num_threads" an integer above 0.
  addValidator(new ZrElementSelector(L"ZrEventLoop", L"event_loop", true,
                                     std::make_unique<ZrAttrValueValidator>(L"ZrEventLoop", ZrValue(int32_t(0)),
                                                                            ZrAttrValueValidator::kMustBeGreater)));
}

ZrEventLoop::~ZrEventLoop() {
  // Never leave threads running on a reactor that is about to go.
  stop();
  if (m_reactor) {
    m_reactor.reset();
    m_reactorImpl.reset();
  }
}

void ZrEventLoop::configure(ZrConfigElement* root) {
  if (m_configured) return;
  int32_t count = 1;
  if (root != nullptr) {
    ZrConfigElementPtr element = root->getChild(L"event_loop", false);
    if (element) count = element->getIntAttribute(L"num_threads", false, 1);
  }
  if (count < 1) {
    ZR_LOG_LOC(eventLoopLogger(), ZR_LOG_WARNING,
               L"configure: num_threads " << count << L" is not greater than 0, running 1 reactor thread");
    count = 1;
  }
  m_configuredThreads = count;
  m_threadCount = count;
  m_configured = true;
}

void ZrEventLoop::start() {
  if (m_running) return;
  m_running = true;

  // A reactor of an earlier run stays alive for handlers that still point at it.
  if (m_reactor) {
    auto retired = std::make_unique<RetiredReactor>();
    retired->impl = std::move(m_reactorImpl);
    retired->reactor = std::move(m_reactor);
    m_retired.push_back(std::move(retired));
  }

  // Thread-pool reactor over epoll: default signal handler and timer
  // queue, FIFO hand-over between threads; signals stay masked on its
  // threads (runOneReactorThread).
  m_reactorImpl = makeReactorImpl();
  ZR_LOG(eventLoopLogger(), ZR_LOG_INFO,
         L"Running with the epoll reactor for " << reactorHandleCount() << L" descriptors");
  m_reactor = std::make_unique<ACE_Reactor>(m_reactorImpl.get(), false);
  {
    AceSingletonScope singletons;
    ACE_Reactor::instance(m_reactor.get(), true);
  }

  m_threadCount = m_configuredThreads;
  m_threadIds.clear();
  m_threadIds.reserve(static_cast<size_t>(m_threadCount));
  ZR_LOG(eventLoopLogger(), ZR_LOG_INFO,
         L"Forking " << m_threadCount << L" reactor thread" << (m_threadCount > 1 ? L"s" : L""));
  for (int32_t i = 0; i < m_threadCount; ++i) {
    ACE_thread_t id{};
    void* firstFlag = i == 0 ? reinterpret_cast<void*>(uintptr_t{1}) : nullptr;
    const int rc = ACE_Thread_Manager::instance()->spawn(
        reactorThreadEntry, firstFlag, THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, &id, nullptr,
        ACE_DEFAULT_THREAD_PRIORITY, -1, nullptr, kReactorThreadStackSize);
    if (rc == -1) {
      const int err = errno;
      ZR_THROW(eventLoopLogger(), ZrSysException(err));
    }
    m_threadIds.push_back(id);
  }
}

size_t ZrEventLoop::reactorHandleCount() {
  const int limit = ACE::max_handles();
  if (limit <= 0) return kMaxReactorHandles;
  return std::min(static_cast<size_t>(limit), kMaxReactorHandles);
}

std::unique_ptr<ACE_Reactor_Impl> ZrEventLoop::makeReactorImpl() {
  // Signals are masked by the reactor threads themselves, once: the
  // reactor's own mask would block and restore them around every wait.
  constexpr int kMaskAroundEachWait = 0;
  // A wait cut short by a signal is waited again. Linux interrupts epoll
  // waits even on masked threads when the process is stopped and continued
  // (Ctrl-Z and fg, a debugger or tracer attaching), which would otherwise
  // end the loop and the process with it.
  constexpr bool kRestartAfterInterrupt = true;
  constexpr int kNotifyPipe = 0;  // 0: keep it (handlers are woken through it)
  auto impl =
      std::make_unique<ACE_Dev_Poll_Reactor>(reactorHandleCount(), kRestartAfterInterrupt, nullptr, nullptr,
                                             kNotifyPipe, nullptr, kMaskAroundEachWait, ACE_DEV_POLL_TOKEN::FIFO);
  if (!impl->initialized()) {
    const int err = errno;
    ZR_LOG_LOC(eventLoopLogger(), ZR_LOG_ERROR, L"makeReactorImpl - epoll reactor not opened: " << zr::errnoText(err));
    throw ZrSysException(err);
  }
  return impl;
}

int ZrEventLoop::runOneReactorThread(bool first) {
  maskReactorThreadSignals();
  ACE_Reactor* reactor = ACE_Reactor::instance();
  if (first && reactor->owner(ACE_Thread::self()) == -1) {
    const int err = errno;
    ZR_LOG_LOC(eventLoopLogger(), ZR_LOG_ERROR, L"runOneReactorThread - could not set owner");
    throw ZrSysException(err);
  }
  if (reactor->run_reactor_event_loop() == -1) {
    const int err = errno;
    ZR_LOG_LOC(eventLoopLogger(), ZR_LOG_ERROR,
               L"runOneReactorThread - could not run reactor event loop: " << zr::errnoText(err));
    throw ZrSysException(err);
  }
  return 0;
}

void ZrEventLoop::stop() {
  if (!m_running) return;
  m_running = false;

  // Every thread's event loop returns once the implementation is deactivated.
  m_reactorImpl->deactivate(1);
  for (pthread_t id : m_threadIds) {
    if (ACE_Thread_Manager::instance()->join(id) != 0) {
      ZR_LOG_LOC(eventLoopLogger(), ZR_LOG_ERROR, L"close: could not join reactor thread");
    }
  }
  m_threadIds.clear();
  m_threadCount = 0;
  AceSingletonScope singletons;
  ACE_Reactor::instance(nullptr);
  // ACE books a record with its framework repository whenever a reactor is
  // installed where none was; drop it with the reactor, so that a restart
  // books its own instead of piling records up.
  ACE_Framework_Repository::instance()->remove_component(ACE_TEXT("ACE_Reactor"));
}
