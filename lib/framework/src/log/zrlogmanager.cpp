#include "log/zrlogmanager.h"

#include <cstdlib>

#include "log/zrlog.h"
#include "platform/zrmutex.h"

namespace {

// Created during static initialisation: loggers asked for by other static
// initialisers find the manager in place.
ZrLogManager* const s_logManagerAtStartUp = ZrLogManager::instance();

}  // namespace

ZrLogger* zrGetLogger(const std::wstring& name) { return ZrLogManager::instance()->getLogger(name); }

ZrLogManager::ZrLogManager()
    : m_root(L"main", nullptr, ZR_LOG_ERROR),
      m_defaultAppender(std::make_unique<ZrStreamAppender>(ZrStreamAppender::Standard::Error)) {}

ZrLogManager* ZrLogManager::instance() {
  // Never destroyed: loggers held by source files stay valid to the very end.
  static ZrLogManager* manager = [] {
    auto* m = new ZrLogManager();
    m->refreshEffectiveLevels();
    std::atexit([] { ZrLogManager::instance()->shutdown(); });
    return m;
  }();
  return manager;
}

ZrLogger* ZrLogManager::getLogger(const std::wstring& name) {
  ZrRecursiveMutexLock guard(m_lock);
  return getLoggerUnlocked(name);
}

ZrLogger* ZrLogManager::getLoggerUnlocked(const std::wstring& name) {
  if (name == m_root.getName()) return &m_root;
  auto it = m_loggers.find(name);
  if (it != m_loggers.end()) return it->second.get();
  size_t dot = name.rfind(L'.');
  ZrLogger* parent = dot == std::wstring::npos ? &m_root : getLoggerUnlocked(name.substr(0, dot));
  std::unique_ptr<ZrLogger> logger(new ZrLogger(name, parent, ZR_LOG_UNDEFINED));
  ZrLogger* raw = logger.get();
  raw->m_effectiveLevel.store(raw->computeEffectiveLevel(), std::memory_order_relaxed);
  m_loggers.emplace(name, std::move(logger));
  return raw;
}

void ZrLogManager::refreshEffectiveLevels() {
  ZrRecursiveMutexLock guard(m_lock);
  m_root.m_effectiveLevel.store(m_root.computeEffectiveLevel(), std::memory_order_relaxed);
  for (auto& entry : m_loggers) {
    ZrLogger& l = *entry.second;
    l.m_effectiveLevel.store(l.computeEffectiveLevel(), std::memory_order_relaxed);
  }
}

void ZrLogManager::forEachLogger(const std::function<void(ZrLogger&)>& fn) {
  ZrRecursiveMutexLock guard(m_lock);
  for (auto& entry : m_loggers) fn(*entry.second);
}

void ZrLogManager::shutdown() {
  ZrRecursiveMutexLock guard(m_lock);
  if (m_shutDown) return;
  m_shutDown = true;
  for (auto& entry : m_loggers) entry.second->removeAllAppenders();
  m_root.log(ZR_LOG_CRITICAL, L"LOGGING ENDS");
  m_root.removeAllAppenders();
}

void ZrLogManager::replaceConfiguration(const std::function<void(ZrLogger& root)>& configureRoot,
                                        const std::function<void()>& configureLoggers) {
  ZrRecursiveMutexLock guard(m_lock);
  // Every logger loses its level and appenders; formats stay until set anew.
  for (auto& entry : m_loggers) {
    ZrLogger& logger = *entry.second;
    ZrRecursiveMutexLock loggerGuard(logger.m_lock);
    logger.m_appenders.clear();
    logger.m_level.store(ZR_LOG_UNDEFINED, std::memory_order_relaxed);
  }
  {
    ZrRecursiveMutexLock rootGuard(m_root.m_lock);
    m_root.m_appenders.clear();
    m_root.m_level.store(ZR_LOG_ERROR, std::memory_order_relaxed);
  }
  configureRoot(m_root);
  refreshEffectiveLevels();
  configureLoggers();
  refreshEffectiveLevels();
}
