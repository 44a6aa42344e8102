#include "clientdatastore/zrvolumeidbootstrap.h"

#include <ace/Reactor.h>
#include <ace/Thread.h>
#include <pthread.h>

#include <thread>
#include <utility>

#include "event/zreventloop.h"
#include "log/zrlog.h"
#include "protocol/zrconnection.h"
#include "protocol/zrconnectionmanager.h"
#include "servicechannels/zrvolumebootstrapchannel.h"

namespace ZRIMPL {

namespace {

ZrLogger* volumeIdBootstrapLog() {
  static ZrLogger* const logger = zrGetLogger(L"sdk.ZrVolumeIdBootstrap");
  return logger;
}

// The reactor thread's name (at most 15 characters).
constexpr char kReactorThreadName[] = "ZrVolIdReactor";

}  // namespace

// The reactor of the bootstrap's connections, on a thread of its own.
class ZrVolumeIdBootstrap::Reactor {
 public:
  Reactor() : m_reactor(ZrEventLoop::makeReactorImpl().release(), true) {
    m_thread = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), kReactorThreadName);
      ZrEventLoop::maskReactorThreadSignals();
      m_reactor.owner(ACE_Thread::self());
      m_reactor.run_reactor_event_loop();
    });
  }
  ~Reactor() {
    m_reactor.end_reactor_event_loop();
    m_thread.join();
  }
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  ACE_Reactor* get() { return &m_reactor; }

 private:
  ACE_Reactor m_reactor;
  std::thread m_thread;
};

void ZrVolumeIdBootstrap::Gate::cancel() {
  ZrMutexLock lock(m_lock);
  m_cancelled = true;
  if (m_channel != nullptr) m_channel->cancel();
}

bool ZrVolumeIdBootstrap::Gate::cancelled() {
  ZrMutexLock lock(m_lock);
  return m_cancelled;
}

bool ZrVolumeIdBootstrap::Gate::attach(ZrVolumeBootstrapChannel* channel) {
  ZrMutexLock lock(m_lock);
  if (m_cancelled) return false;
  m_channel = channel;
  return true;
}

void ZrVolumeIdBootstrap::Gate::detach() {
  ZrMutexLock lock(m_lock);
  m_channel = nullptr;
}

ZrVolumeIdBootstrap::ZrVolumeIdBootstrap(const Settings& settings, std::shared_ptr<Gate> gate)
    : m_settings(settings), m_gate(std::move(gate)) {}

ZrVolumeIdBootstrap::~ZrVolumeIdBootstrap() {
  if (m_channel) m_gate->detach();
  // The manager's end runs the teardowns its stop queued (its tables are
  // empty at once, so their counts tell nothing): they reach the channel,
  // which goes after them; the reactor goes last.
  if (m_connections) m_connections->stop();
  m_connections.reset();
  m_channel.reset();
  m_reactor.reset();
}

int32_t ZrVolumeIdBootstrap::requestVolumeId() {
  if (m_gate->cancelled()) return 0;
  if (!m_channel) {
    m_reactor = std::make_unique<Reactor>();
    ZrConnectionManager::Options options;
    options.reactor = m_reactor->get();
    options.registerForConfiguration = false;
    m_connections = std::make_unique<ZrConnectionManager>(options);
    // The CA file given is the only trust, as on the client's connections.
    if (m_settings.tlsConfigured) {
      m_connections->loadTrustedCertificates(m_settings.caFile);
      m_connections->setStrictClient(m_settings.tls != 0);
    }
    m_connections->setDeadlockDetection(false);
    m_connections->start();
    m_channel = std::make_unique<ZrVolumeBootstrapChannel>(m_connections.get(), m_settings.service, nullptr,
                                                           ZrVolumeBootstrapChannel::Connection::kOwn);
    if (!m_gate->attach(m_channel.get())) return 0;
  }
  ZR_LOG(volumeIdBootstrapLog(), ZR_LOG_INFO,
         L"asking " << m_settings.service.getHost() << L":" << m_settings.service.getPort() << L" for a volume id");
  return m_channel->getNewVolumeId();
}

}  // namespace ZRIMPL
