/*
 * Ties libcurl's global setup and cleanup to the application's lifecycle and holds the HTTP
 * settings read from configuration. configure() starts from the current values, replaces those
 * given on the http_url_device element, and stores the result through the setters. The CA file
 * path is a string and is guarded by m_caLock.
 */
#include "url/zrcurllifecycle.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <string>

#include "config/zrconfigelement.h"
#include "config/zrlistenersingleton.h"
#include "log/zrlog.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* curlLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.libcurl");
  return logger;
}

constexpr int32_t kMinSeconds = 1;
// 65535, the largest value the uint16_t settings can hold.
constexpr int32_t kMaxSeconds = std::numeric_limits<uint16_t>::max();
constexpr int32_t kMaxLowSpeedLimit = std::numeric_limits<int32_t>::max();

// The attribute in seconds, or current when it is absent.
uint16_t secondsAttribute(ZrConfigElement& element, const wchar_t* name, uint16_t current) {
  const int32_t value = element.getIntAttribute(name, false, current);
  // Checked before the cast, which would turn 65536 into 0. The range is 1 to 65535, and a current
  // value used as the fallback has to lie in it too.
  if (value < kMinSeconds || value > kMaxSeconds) element.throwInvalidValue(name, element.getAttribute(name, false));
  return static_cast<uint16_t>(value);
}

// The attribute in bytes a second (0: no minimum), or current when it is absent.
uint32_t speedAttribute(ZrConfigElement& element, const wchar_t* name, uint32_t current) {
  // Limits the fallback to what a signed attribute can carry: a current value of 3000000000
  // becomes 2147483647 instead of turning negative in the cast.
  const auto fallback = static_cast<int32_t>(std::min<uint32_t>(current, kMaxLowSpeedLimit));
  const int32_t value = element.getIntAttribute(name, false, fallback);
  if (value < 0) element.throwInvalidValue(name, element.getAttribute(name, false));
  return static_cast<uint32_t>(value);
}

}  // namespace

ZrCURLLifecycle* ZrCURLLifecycle::instance() {
  static ZrListenerSingleton<ZrCURLLifecycle> component;
  return component.get([] { return new ZrCURLLifecycle(); });
}

ZrCURLLifecycle::ZrCURLLifecycle()
    : ZrLifecycleListener(L"ZrCURLLifecycle"), ZrConfigListener(L"ZrCURLLifecycle", true) {}

void ZrCURLLifecycle::initialize() {
  ZR_LOG(curlLog(), ZR_LOG_INFO, L"Initializing " << std::string(curl_version()));
  // Has to run before other use of libcurl in the process, and is paired with the
  // curl_global_cleanup() in cleanup().
  curl_global_init(CURL_GLOBAL_ALL);
}

void ZrCURLLifecycle::cleanup() {
  ZR_LOG(curlLog(), ZR_LOG_INFO, L"Cleaning up " << std::string(curl_version()));
  curl_global_cleanup();
}

// With a null root or no http_url_device element, the current values are stored again unchanged
// and still logged.
void ZrCURLLifecycle::configure(ZrConfigElement* root) {
  uint16_t readTimeout = getReadTimeout();
  uint16_t writeTimeout = getWriteTimeout();
  uint32_t lowSpeedLimit = getLowSpeedLimit();
  uint16_t lowSpeedTime = getLowSpeedTime();
  std::string caFile = getCaFile();
  ZrPlainHttp plainHttp = getPlainHttp();
  if (root) {
    if (auto element = root->getChild(L"http_url_device", false)) {
      readTimeout = secondsAttribute(*element, L"read_timeout", readTimeout);
      writeTimeout = secondsAttribute(*element, L"write_timeout", writeTimeout);
      lowSpeedLimit = speedAttribute(*element, L"low_speed_limit", lowSpeedLimit);
      lowSpeedTime = secondsAttribute(*element, L"low_speed_time", lowSpeedTime);
      const std::wstring currentCaFile = zr::fromNarrow(caFile);
      caFile = zr::toNarrow(element->getAttribute(L"ca_file", false, currentCaFile.c_str()));
      // Without the attribute the present setting stays, because it is passed in as the default.
      const bool allowed = element->getBoolAttribute(L"plain_http", false, plainHttp == ZrPlainHttp::kAllowed);
      plainHttp = allowed ? ZrPlainHttp::kAllowed : ZrPlainHttp::kRefused;
    }
  }
  // Nothing is stored until every attribute has been read, so an exception over a bad value leaves
  // all the settings as they were.
  setReadTimeout(readTimeout);
  setWriteTimeout(writeTimeout);
  setLowSpeedLimit(lowSpeedLimit);
  setLowSpeedTime(lowSpeedTime);
  setCaFile(caFile);
  setPlainHttp(plainHttp);
  ZR_LOG(curlLog(), ZR_LOG_INFO, L"read timeout is " << readTimeout << L" seconds");
  ZR_LOG(curlLog(), ZR_LOG_INFO, L"write timeout is " << writeTimeout << L" seconds");
  ZR_LOG(curlLog(), ZR_LOG_INFO,
         L"low speed limit is " << lowSpeedLimit << L" bytes a second over " << lowSpeedTime << L" seconds");
}

std::string ZrCURLLifecycle::getCaFile() const {
  ZrMutexLock lock(m_caLock);
  // The copy is made while the lock is held, so the caller's string is not affected by a later
  // setCaFile().
  return m_caFile;
}

void ZrCURLLifecycle::setCaFile(const std::string& path) {
  ZrMutexLock lock(m_caLock);
  m_caFile = path;
}
