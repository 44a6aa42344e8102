/*
 * Holds the upload throttle's utilization and on/off state, and tells registered listeners when
 * either is set. A change is stored under the value lock, which is released before the listeners
 * are called under the listener lock. Listeners get no arguments and can fetch a snapshot through
 * values().
 */
#include "protocol/zruploadthrottlesettings.h"

#include <algorithm>

#include "config/zrconfigelement.h"
#include "config/zrinvalidconfigexception.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "protocol/zrconnectionthrottleconfiglistener.h"

namespace {

ZrLogger* const s_uploadSettingsLog = zrGetLogger(L"framework.connection.manager");

constexpr wchar_t kElementName[] = L"upload_throttle";
constexpr wchar_t kThrottleUtilizationAttribute[] = L"utilization";
constexpr wchar_t kInvalidUtilization[] = L"invalid upload throttle speed rate";
constexpr wchar_t kThrottleConfigContext[] = L"default";

}  // namespace

ZrUploadThrottleSettings::ZrUploadThrottleSettings() = default;

ZrUploadThrottleSettings::~ZrUploadThrottleSettings() = default;

void ZrUploadThrottleSettings::configureUploadThrottle(ZrConfigElement* managerElement) {
  if (managerElement == nullptr) return;
  ZrConfigElementPtr element = managerElement->getChild(kElementName, false);
  if (!element) return;
  // With the element present but no utilization given, the default is applied, which also switches
  // the throttle on.
  const int32_t utilization = element->getIntAttribute(kThrottleUtilizationAttribute, false, kDefaultUtilization);
  if (!setUploadThrottle(utilization)) {
    ZR_THROW(s_uploadSettingsLog, ZrInvalidConfigException(kInvalidUtilization, kThrottleConfigContext));
  }
}

// Out-of-range input returns false with nothing changed and nobody notified. A valid value also
// enables the throttle, even if it was disabled before.
bool ZrUploadThrottleSettings::setUploadThrottle(int32_t utilizationPercent) {
  if (utilizationPercent < kMinUtilization || utilizationPercent > kMaxUtilization) return false;
  {
    ZrMutexLock values(m_valueLock);
    m_values.utilizationPercent = static_cast<uint32_t>(utilizationPercent);
    m_values.enabled = true;
  }
  ZR_LOG(s_uploadSettingsLog, ZR_LOG_INFO,
         L"configured upload throttle with " << L"utilization=" << utilizationPercent << L"%");
  notifyThrottleListeners();
  return true;
}

void ZrUploadThrottleSettings::setUploadThrottleEnabled(bool enabled) {
  {
    ZrMutexLock values(m_valueLock);
    m_values.enabled = enabled;
  }
  notifyThrottleListeners();
}

ZrUploadThrottleSettings::Values ZrUploadThrottleSettings::values() const {
  ZrMutexLock values(m_valueLock);
  return m_values;
}

void ZrUploadThrottleSettings::addThrottleListener(ZrConnectionThrottleConfigListener* listener) {
  if (listener == nullptr) return;
  ZrMutexLock listeners(m_listenerLock);
  // Calling the listener under the lock, before it joins the list, means it misses no change: a
  // concurrent setter waits for the lock and then finds it listed. Adding it again repeats the
  // call but not the entry.
  listener->throttleConfigChanged();
  if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) {
    m_listeners.push_back(listener);
  }
}

// Callbacks run under this lock, so once removal returns on another thread, no callback to the
// listener is still running.
void ZrUploadThrottleSettings::removeThrottleListener(ZrConnectionThrottleConfigListener* listener) {
  ZrMutexLock listeners(m_listenerLock);
  m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
  if (m_listeners.empty()) m_noListeners.notify_all();
}

bool ZrUploadThrottleSettings::waitForNoListeners(std::chrono::milliseconds limit) {
  ZrMutexLock listeners(m_listenerLock);
  // A fixed deadline keeps repeated wake-ups from extending the wait. On timeout the list is
  // checked once more, in case the last listener left at that moment.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!m_listeners.empty()) {
    if (m_noListeners.wait_until(listeners.unique(), deadline) == std::cv_status::timeout) return m_listeners.empty();
  }
  return true;
}

void ZrUploadThrottleSettings::notifyThrottleListeners() {
  ZrMutexLock listeners(m_listenerLock);
  for (ZrConnectionThrottleConfigListener* listener : m_listeners) listener->throttleConfigChanged();
}

size_t ZrUploadThrottleSettings::throttleListenerCount() const {
  ZrMutexLock listeners(m_listenerLock);
  return m_listeners.size();
}
