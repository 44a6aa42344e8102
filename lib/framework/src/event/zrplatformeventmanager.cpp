#include "event/zrplatformeventmanager.h"

#include <algorithm>
#include <memory>

#include "config/zrlistenersingleton.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformeventtask.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "task/zrtaskgroup.h"

namespace {

ZrLogger* eventManagerLog() {
  static ZrLogger* const logger = zrGetLogger(L"framework.event_manager");
  return logger;
}

// The post's own reference: taken on entry, given back on every way out.
class PostReference {
 public:
  explicit PostReference(ZrPlatformEvent* event) : m_event(event) { m_event->addRef(); }
  ~PostReference() { m_event->release(); }
  PostReference(const PostReference&) = delete;
  PostReference& operator=(const PostReference&) = delete;

 private:
  ZrPlatformEvent* m_event;
};

}  // namespace

ZrPlatformEventManager* ZrPlatformEventManager::instance() {
  // Kept to process exit: listeners destroyed late still unregister here.
  static ZrListenerSingleton<ZrPlatformEventManager> manager;
  return manager.get([] { return new ZrPlatformEventManager(); });
}

ZrPlatformEventManager::ZrPlatformEventManager()
    : ZrLifecycleListener(L"ZrPlatformEventManager"),
      ZrConfigListener(L"ZrPlatformEventManager", true),
      ZrValidatorFactory() {}

ZrPlatformEventManager::~ZrPlatformEventManager() = default;

void ZrPlatformEventManager::addListener(ZrPlatformEventListener* listener) {
  ZrMutexLock guard(m_lock);
  m_listeners.push_back(listener);
  m_listenerCount.store(m_listeners.size(), std::memory_order_relaxed);
}

void ZrPlatformEventManager::removeListener(ZrPlatformEventListener* listener) {
  ZrMutexLock guard(m_lock);
  auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
  if (it == m_listeners.end()) {
    ZR_LOG(eventManagerLog(), ZR_LOG_DEBUG2, L"removeListener: listener not found");
    return;
  }
  m_listeners.erase(it);
  m_listenerCount.store(m_listeners.size(), std::memory_order_relaxed);
}

void ZrPlatformEventManager::postEvent(ZrPlatformEvent* event, int32_t taskKind) {
  if (event == nullptr) return;
  ZrMutexLock guard(m_lock);
  PostReference postReference(event);
  try {
    for (ZrPlatformEventListener* listener : m_listeners) {
      if (!listener->accepts(event)) continue;
      ZrTaskGroup* group = listener->getTaskGroup();
      group->addTask(std::make_unique<ZrPlatformEventTask>(taskKind, group->getTaskManager(), listener, event));
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(eventManagerLog(), ZR_LOG_ERROR, L"unhandled exception " << e.text());
    throw;
  }
}

size_t ZrPlatformEventManager::listenerCount() const {
  ZrMutexLock guard(m_lock);
  return m_listeners.size();
}
