#pragma once
// ZrPlatformEventManager: the process-wide exchange of platform events.
// Listeners register themselves (ZrPlatformEventListener does so on
// construction); postEvent offers an event to every registered listener in
// registration order and queues it, as one task each, on the serial task
// group of every listener that accepts it.
//
// It takes part in the lifecycle and in configuration only to be created
// and registered early; it reads nothing and its phases do nothing, so it
// works from its creation to process exit.
//
// Thread-safety: every operation takes the manager's lock; posts
// are serialised, and a listener cannot be registered or removed while an
// event is being handed out. accepts runs on the poster's thread under that
// lock; handlers run on the listeners' task groups.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"

class ZrConfigElement;
class ZrPlatformEvent;
class ZrPlatformEventListener;

class ZrPlatformEventManager : public ZrLifecycleListener, public ZrConfigListener, public ZrValidatorFactory {
 public:
  // The manager, created on first use and kept to process exit.
  static ZrPlatformEventManager* instance();

  ZrPlatformEventManager(const ZrPlatformEventManager&) = delete;
  ZrPlatformEventManager& operator=(const ZrPlatformEventManager&) = delete;

  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}
  void configure(ZrConfigElement*) override {}

  // Appends a listener (not owned).
  void addListener(ZrPlatformEventListener* listener);
  // Removes the first entry that is this listener; logs "removeListener:
  // listener not found" at level 8 when there is none.
  void removeListener(ZrPlatformEventListener* listener);

  // Hands a newly created event (count 0) to every listener that accepts it;
  // the caller gives up its pointer. taskKind is the priority of the tasks
  // that carry the event (posters pass 0 or 2). An event that no listener
  // accepts is deleted before the call returns. An exception thrown by a
  // listener's accepts is logged ("unhandled exception ") and thrown on to
  // the poster; the listeners after it do not get the event. A null event
  // is ignored.
  void postEvent(ZrPlatformEvent* event, int32_t taskKind = 0);

  size_t listenerCount() const;
  // Whether any listener is registered, without taking the lock: a poster of
  // frequent events (every socket read and write) builds none while nobody
  // listens. A listener that registers meanwhile may miss that event, as it
  // would had the post come just before it registered.
  bool hasListeners() const { return m_listenerCount.load(std::memory_order_relaxed) != 0; }

 private:
  ZrPlatformEventManager();
  ~ZrPlatformEventManager() override;

  mutable ZrMutex m_lock;
  std::vector<ZrPlatformEventListener*> m_listeners ZR_GUARDED_BY(m_lock);
  // The size of m_listeners, written under the lock, read without it.
  std::atomic<size_t> m_listenerCount{0};
};
