#include "stoppoint/zrstoppointmanager.h"

#include <ace/Reactor.h>

#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "stoppoint/zrstoppointcommand.h"
#include "stoppoint/zrstoppointidmanager.h"
#include "stoppoint/zrstoppointpeer.h"
#include "stoppoint/zrstoppointservertriggerhandler.h"

namespace {

ZrLogger* managerLogger() {
  static ZrLogger* const logger = zrGetLogger(L"fs.stop_point_manager");
  return logger;
}

}  // namespace

// One enabled stop point. A thread that finds it counts itself in m_waiting
// at once (under the manager's enabled lock), so a release sent as soon as
// the thread is reported reaches it; it counts itself in m_arrived once it
// is done with the manager and about to block. Each release lets one
// counted thread go on; a removed stop point lets all of them go. Held
// threads keep the object alive through their own reference until they
// leave it.
struct ZrStopPointManager::StopPoint {
  explicit StopPoint(std::wstring stopPointName) : name(std::move(stopPointName)) {}

  void addWaiter() {
    ZrMutexLock guard(lock);
    ++waiting;
  }

  void arrive() {
    ZrMutexLock guard(lock);
    ++arrived;
  }

  // Blocks until this thread is released or the stop point removed.
  void hold() {
    ZrMutexLock guard(lock);
    while (releases == 0 && !removed) released.wait(guard.unique());
    if (releases > 0) --releases;
    --waiting;
    --arrived;
  }

  // Lets one counted thread go on; nothing when none is counted.
  void releaseOne() {
    ZrMutexLock guard(lock);
    if (waiting > releases) {
      ++releases;
      released.notify_all();
    }
  }

  // Lets every thread go on; the stop point is no longer enabled.
  void remove() {
    ZrMutexLock guard(lock);
    removed = true;
    released.notify_all();
  }

  // Threads blocked here and not yet released.
  size_t held() {
    ZrMutexLock guard(lock);
    if (removed || arrived <= releases) return 0;
    return arrived - releases;
  }

  const std::wstring name;
  ZrMutex lock;
  std::condition_variable released;
  size_t waiting ZR_GUARDED_BY(lock) = 0;
  size_t arrived ZR_GUARDED_BY(lock) = 0;
  size_t releases ZR_GUARDED_BY(lock) = 0;
  bool removed ZR_GUARDED_BY(lock) = false;
};

ZrStopPointManager* ZrStopPointManager::instance() {
  // Created once under the compiler's guard for local statics. Never freed:
  // sync engine threads may be held at its stop points up to process exit.
  static ZrStopPointManager* const manager = new ZrStopPointManager();
  return manager;
}

ZrStopPointManager::ZrStopPointManager()
    : m_allStopPoints(ZrStopPointIdManager::instance()->names()),
      m_triggerHandler(std::make_unique<ZrStopPointServerTriggerHandler>(this)) {}

ZrStopPointManager::~ZrStopPointManager() {
  ZrMutexLock guard(m_enabledLock);
  removeAllLocked();
}

void ZrStopPointManager::setPeer(ZrStopPointPeer* peer) {
  ZrMutexLock guard(m_peerLock);
  m_peer = peer;
}

void ZrStopPointManager::clearPeer(ZrStopPointPeer* peer) {
  ZrMutexLock guard(m_peerLock);
  if (m_peer == peer) m_peer = nullptr;
}

bool ZrStopPointManager::hasPeer() {
  ZrMutexLock guard(m_peerLock);
  return m_peer != nullptr;
}

void ZrStopPointManager::sendToPeer(const std::wstring& text) {
  ZrMutexLock guard(m_peerLock);
  if (m_peer != nullptr) m_peer->sendLine(text);
}

void ZrStopPointManager::setReactor(ACE_Reactor* reactor) {
  ZrMutexLock guard(m_triggeredLock);
  m_reactor = reactor;
  m_triggered.clear();
  m_notifyPending = false;
}

void ZrStopPointManager::execute(const ZrStopPointCommand& command) {
  ZR_LOG(managerLogger(), ZR_LOG_INFO, L"Stop Point Manager received command: " << command.text());
  command.execute(*this);
}

void ZrStopPointManager::trigger(const std::wstring& name) {
  StopPointPtr stopPoint;
  {
    ZrMutexLock guard(m_enabledLock);
    auto it = m_enabled.find(name);
    if (it == m_enabled.end()) return;
    stopPoint = it->second;
    stopPoint->addWaiter();
  }

  ZR_LOG(managerLogger(), ZR_LOG_INFO, L"Stop point triggered: " << name);
  {
    ZrMutexLock guard(m_triggeredLock);
    if (m_reactor != nullptr) {
      m_triggered.push_back(name);
      // One notification at a time: the report drains every name queued
      // until it runs, and the reactor's notification pipe never fills up.
      if (!m_notifyPending) {
        if (m_reactor->notify(m_triggerHandler.get(), ACE_Event_Handler::READ_MASK) == 0) {
          m_notifyPending = true;
        } else {
          ZR_LOG_LOC(managerLogger(), ZR_LOG_ERROR, L"could not notify the stop point server of " << name);
        }
      }
    }
  }
  {
    // The last touch of the manager: from here on the thread only uses the
    // stop point it holds.
    ZrMutexLock guard(m_enabledLock);
    stopPoint->arrive();
    m_heldChanged.notify_all();
  }
  stopPoint->hold();
}

void ZrStopPointManager::reportTriggered() {
  ZrMutexLock guard(m_triggeredLock);
  m_notifyPending = false;
  for (const std::wstring& name : m_triggered) sendToPeer(L"Stop Point Triggered: " + name);
  m_triggered.clear();
}

void ZrStopPointManager::enable(const std::wstring& name) {
  ZrMutexLock guard(m_enabledLock);
  if (m_enabled.count(name) != 0) {
    ZR_LOG(managerLogger(), ZR_LOG_INFO, L"Attempt made to enable stop point that is already enabled: " << name);
    sendToPeer(L"Stop Point Enabled: " + name);
  } else if (ZrStopPointIdManager::instance()->isKnown(name)) {
    m_enabled.emplace(name, std::make_shared<StopPoint>(name));
    ZR_LOG(managerLogger(), ZR_LOG_INFO, L"Stop Point Manager has enabled stop point: " << name);
    sendToPeer(L"Stop Point Enabled: " + name);
  } else {
    ZR_LOG(managerLogger(), ZR_LOG_INFO, L"Attempt made to enable stop point that is not recognized: " << name);
    sendToPeer(L"Stop Point Not Enabled: " + name + L" is not recognized");
  }
}

bool ZrStopPointManager::disable(const std::wstring& name) {
  ZrMutexLock guard(m_enabledLock);
  auto it = m_enabled.find(name);
  if (it != m_enabled.end()) {
    it->second->remove();
    m_enabled.erase(it);
    ZR_LOG(managerLogger(), ZR_LOG_INFO, L"Stop Point Manager has disabled stop point: " << name);
    sendToPeer(L"Stop Point Disabled: " + name);
    return true;
  }
  if (ZrStopPointIdManager::instance()->isKnown(name)) {
    sendToPeer(L"Stop Point Disabled: " + name);
    return true;
  }
  ZR_LOG(managerLogger(), ZR_LOG_INFO, L"Stop Point Manager passed unrecognized stop point to disable: " << name);
  sendToPeer(L"Stop Point Not Disabled: " + name + L" is not recognized.");
  return false;
}

void ZrStopPointManager::continueAll() {
  ZrMutexLock guard(m_enabledLock);
  for (auto& entry : m_enabled) entry.second->releaseOne();
  sendToPeer(L"Continuing all stopped threads");
}

void ZrStopPointManager::reset() {
  continueAll();
  ZrMutexLock guard(m_enabledLock);
  removeAllLocked();
  ZR_LOG(managerLogger(), ZR_LOG_INFO, L"All Stop Points disabled on request");
  sendToPeer(L"All Stop Points Disabled");
}

void ZrStopPointManager::releaseAll() {
  ZrMutexLock guard(m_enabledLock);
  if (m_enabled.empty()) return;
  removeAllLocked();
  ZR_LOG(managerLogger(), ZR_LOG_INFO, L"Stop Point Manager disabled all stop points at shutdown");
}

void ZrStopPointManager::removeAllLocked() {
  for (auto& entry : m_enabled) entry.second->remove();
  m_enabled.clear();
}

void ZrStopPointManager::listAll() {
  if (!hasPeer()) return;
  sendToPeer(L"All List Start");
  for (const std::wstring& name : m_allStopPoints) sendToPeer(name);
  sendToPeer(L"All List End");
  ZR_LOG(managerLogger(), ZR_LOG_INFO, L"Stop Point Manager sent list of all stop points to peer");
}

void ZrStopPointManager::listEnabled() {
  if (!hasPeer()) return;
  ZrMutexLock guard(m_enabledLock);
  sendToPeer(L"List Start");
  for (const auto& entry : m_enabled) sendToPeer(entry.first);
  sendToPeer(L"List End");
  ZR_LOG(managerLogger(), ZR_LOG_INFO, L"Stop Point Manager sent list of enabled stop points to peer");
}

std::vector<std::wstring> ZrStopPointManager::enabledStopPoints() {
  ZrMutexLock guard(m_enabledLock);
  std::vector<std::wstring> names;
  names.reserve(m_enabled.size());
  for (const auto& entry : m_enabled) names.push_back(entry.first);
  return names;
}

size_t ZrStopPointManager::heldThreadsLocked(const std::wstring& name) {
  auto it = m_enabled.find(name);
  return it == m_enabled.end() ? 0 : it->second->held();
}

size_t ZrStopPointManager::heldThreads(const std::wstring& name) {
  ZrMutexLock guard(m_enabledLock);
  return heldThreadsLocked(name);
}

bool ZrStopPointManager::waitForHeldThreads(const std::wstring& name, size_t count, std::chrono::milliseconds bound) {
  ZrMutexLock guard(m_enabledLock);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (heldThreadsLocked(name) < count) {
    if (m_heldChanged.wait_until(guard.unique(), deadline) == std::cv_status::timeout) {
      return heldThreadsLocked(name) >= count;
    }
  }
  return true;
}

size_t ZrStopPointManager::pendingReports() {
  ZrMutexLock guard(m_triggeredLock);
  return m_triggered.size();
}
