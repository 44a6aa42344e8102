#include "stoppoint/zrstoppointserver.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include "config/zrconfigelement.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "platform/zrmutex.h"
#include "stoppoint/zrstoppoint.h"
#include "stoppoint/zrstoppointclientacceptor.h"
#include "stoppoint/zrstoppointmanager.h"
#include "task/zrinvoketask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

namespace {

ZrLogger* serverLogger() {
  static ZrLogger* const logger = zrGetLogger(L"fs.stop_point_server");
  return logger;
}

constexpr wchar_t kPoolName[] = L"ZrStopPointServer";
constexpr wchar_t kProcessingElement[] = L"stop_point_processing";
constexpr int kPoolThreads = 1;

// The process-wide server.
ZrMutex s_instanceLock;
std::atomic<ZrStopPointServer*> s_instance{nullptr};
std::atomic<uint16_t> s_instancePort{ZrStopPointServer::kDefaultPort};
bool s_cleanupRegistered ZR_GUARDED_BY(s_instanceLock) = false;

}  // namespace

bool ZrStopPointServer::startIfConfigured(ZrConfigElement* root) {
  const bool wanted = root != nullptr && root->getChild(kProcessingElement, false) != nullptr;
  zrSetStopPointProcessing(wanted);
  if (!wanted) return false;
  ZrStopPointServer* server = instance();
  if (server == nullptr) return false;
  server->start();
  return true;
}

ZrStopPointServer* ZrStopPointServer::instance() {
  ZrStopPointServer* server = s_instance.load(std::memory_order_acquire);
  if (server != nullptr) return server;
  ZrMutexLock guard(s_instanceLock);
  server = s_instance.load(std::memory_order_acquire);
  if (server != nullptr) return server;
  try {
    server = new ZrStopPointServer(s_instancePort.load());
  } catch (...) {
    ZR_LOG_LOC(serverLogger(), ZR_LOG_ERROR, L"could not create the stop point server");
    return nullptr;
  }
  s_instance.store(server, std::memory_order_release);
  if (!s_cleanupRegistered) {
    s_cleanupRegistered = true;
    std::atexit([] { ZrStopPointServer::destroyInstance(); });
  }
  return server;
}

ZrStopPointServer* ZrStopPointServer::existingInstance() { return s_instance.load(std::memory_order_acquire); }

void ZrStopPointServer::destroyInstance() {
  ZrMutexLock guard(s_instanceLock);
  delete s_instance.exchange(nullptr, std::memory_order_acq_rel);
}

void ZrStopPointServer::setInstancePort(uint16_t port) { s_instancePort.store(port); }

ZrStopPointServer::ZrStopPointServer(uint16_t port) : m_port(port) {
  m_pool = std::make_unique<ZrThreadTaskManager>(kPoolName, false);
  m_group = std::make_unique<ZrTaskGroup>(m_pool.get(), true);
  m_pool->setNumThreads(kPoolThreads);
  m_pool->start();
  m_group->start();
}

ZrStopPointServer::~ZrStopPointServer() {
  m_stopping.store(true);
  {
    // The loop tests the flag between events; a notification is one.
    ZrMutexLock guard(m_reactorLock);
    if (m_reactor != nullptr) m_reactor->notify();
  }
  // Stopping the group cancels a loop that has not begun and waits for one
  // that runs.
  m_group->stop();
  m_pool->stop();
  m_group.reset();
  m_pool.reset();
  m_opened.setCount(0);
  ZrStopPointManager::instance()->releaseAll();
}

void ZrStopPointServer::start() {
  ZrMutexLock guard(m_startLock);
  if (m_started) return;
  m_started = true;
  ZR_LOG(serverLogger(), ZR_LOG_INFO, L"Start ZrStopPointServer");
  m_group->invoke(std::unique_ptr<ZrInvokeTaskBase>(new ZrInvoke1Task(m_group.get(), &ZrStopPointServer::serve, this)),
                  0);
}

bool ZrStopPointServer::isStarted() {
  ZrMutexLock guard(m_startLock);
  return m_started;
}

uint16_t ZrStopPointServer::waitUntilListening() {
  m_opened.wait();
  return m_listeningPort.load();
}

int ZrStopPointServer::serve(ZrStopPointServer* server) { return server->runLoop(); }

int ZrStopPointServer::runLoop() {
  ZR_LOG(serverLogger(), ZR_LOG_INFO, L"Stop Point Server is starting");
  // A select reactor of this thread's own: it owns the reactor, so only
  // this thread waits for its events.
  ACE_Select_Reactor implementation;
  ACE_Reactor reactor(&implementation, false);
  reactor.restart(true);
  auto acceptor = std::make_unique<ZrStopPointClientAcceptor>();

  if (acceptor->openLoopback(m_port, &reactor) == -1) {
    ZR_LOG_LOC(serverLogger(), ZR_LOG_ERROR,
               L"Stop Point Server is not able to open port: " << m_port << L".\nStop Point Server is aborting.");
    acceptor.reset();
    m_opened.setCount(0);
    return -1;
  }
  {
    ZrMutexLock guard(m_reactorLock);
    m_reactor = &reactor;
  }
  ZrStopPointManager* manager = ZrStopPointManager::instance();
  manager->setReactor(&reactor);
  m_listeningPort.store(acceptor->localPort());
  m_opened.setCount(0);
  ZR_LOG(serverLogger(), ZR_LOG_INFO, L"Stop Point Server has opened connection to peer");

  while (!m_stopping.load()) {
    if (reactor.handle_events() == -1 && !m_stopping.load()) {
      const int err = errno;
      ZR_LOG_LOC(serverLogger(), ZR_LOG_ERROR, L"Stop Point Server could not wait for events: " << zr::errnoText(err));
      break;
    }
  }

  manager->setReactor(nullptr);
  {
    ZrMutexLock guard(m_reactorLock);
    m_reactor = nullptr;
  }
  // Closing the acceptor stops new connections; closing the reactor closes
  // (and deletes) the connection handlers.
  acceptor->close();
  reactor.close();
  acceptor.reset();
  ZR_LOG(serverLogger(), ZR_LOG_INFO, L"Stop Point Server has stopped");
  return 0;
}
