#pragma once
// ZrUploadThrottleSettings: the process-wide upload-throttle settings that
// the connection manager keeps for the bandwidth throttles of its
// connections: whether throttling is on and the utilization in percent (the
// share of the measured upload speed a connection may use), together with
// the throttles registered to hear of changes. The connection manager owns
// one and forwards its configuration and its setters to it; every throttle
// registers for the whole of its life. It must outlive every listener.
//
// Thread safety: every operation may be called from any thread. Two locks of
// its own: the listener lock guards the set of listeners and is held while
// they are told of a change; the value lock guards the two settings and is
// never held while anything else is called.
//
// Lock order around the throttles, outermost first:
//   1. the connection manager's lock: it may be held around
//      configureUploadThrottle and the setters (configure does so); neither
//      these settings nor a throttle ever take it, so notifying the listeners
//      with it held cannot deadlock;
//   2. the listener lock of these settings, or a connection's output lock
//      (never both: nobody registers or removes a listener with an output
//      lock held, and a listener takes no output lock);
//   3. a bandwidth throttle's own lock;
//   4. the value lock of these settings.
// A listener must not change the settings or register listeners from
// throttleConfigChanged.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "platform/zrmutex.h"

class ZrConfigElement;
class ZrConnectionThrottleConfigListener;

class ZrUploadThrottleSettings {
 public:
  // The utilization a configuration or a caller may set, in percent.
  static constexpr int32_t kMinUtilization = 1;
  static constexpr int32_t kMaxUtilization = 99;
  // The utilization of an "upload_throttle" element without the attribute.
  static constexpr int32_t kDefaultUtilization = 75;

  // Both settings read together.
  struct Values {
    bool enabled = false;
    uint32_t utilizationPercent = 0;
  };

  // Throttling off, utilization 0, no listeners.
  ZrUploadThrottleSettings();
  ~ZrUploadThrottleSettings();
  ZrUploadThrottleSettings(const ZrUploadThrottleSettings&) = delete;
  ZrUploadThrottleSettings& operator=(const ZrUploadThrottleSettings&) = delete;

  // Reads the child "upload_throttle" of the connection manager's element:
  // its presence switches throttling on with "utilization" (default 75).
  // A utilization outside 1 to 99 throws ZrInvalidConfigException "invalid
  // upload throttle speed rate" (context "default") and changes nothing; an
  // attribute that is not a whole number throws the element's
  // ZrConfigElementException. Without the child nothing changes.
  void configureUploadThrottle(ZrConfigElement* managerElement);

  // Sets the utilization and switches throttling on, then tells the
  // listeners. False, with nothing changed or told, unless 1 <= utilization
  // <= 99.
  bool setUploadThrottle(int32_t utilizationPercent);
  // Switches throttling on or off, keeping the utilization, then tells the
  // listeners.
  void setUploadThrottleEnabled(bool enabled);

  Values values() const;

  // Tells the listener the current settings (throttleConfigChanged) and adds
  // it, both under the listener lock, so that a change made meanwhile is not
  // missed. A listener already registered is not added twice.
  void addThrottleListener(ZrConnectionThrottleConfigListener* listener);
  // Removes the listener; once this returns it is not called again.
  void removeThrottleListener(ZrConnectionThrottleConfigListener* listener);
  // Calls throttleConfigChanged of every listener under the listener lock.
  void notifyThrottleListeners();
  // Waits until every listener has been removed, at most limit; false when
  // some are left. The owner calls it before these settings go: a
  // connection's throttle removes itself when the connection is deleted,
  // which may be on a reactor thread that dispatched to it last.
  [[nodiscard]] bool waitForNoListeners(std::chrono::milliseconds limit);
  size_t throttleListenerCount() const;

 private:
  mutable ZrMutex m_listenerLock;
  std::vector<ZrConnectionThrottleConfigListener*> m_listeners ZR_GUARDED_BY(m_listenerLock);  // not owned
  // Signalled when the last listener is removed.
  std::condition_variable m_noListeners;

  mutable ZrMutex m_valueLock;
  Values m_values ZR_GUARDED_BY(m_valueLock);
};
