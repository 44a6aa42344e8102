#include "url/zrcurllifecycle.h"

#include <curl/curl.h>

#include <mutex>
#include <string>

#include "config/zrconfigelement.h"
#include "log/zrlog.h"

namespace {

ZrLogger* curlLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.libcurl");
  return logger;
}

// The attribute in seconds, or current when it is absent.
uint16_t timeoutAttribute(ZrConfigElement& element, const wchar_t* name, uint16_t current) {
  const int32_t value = element.getIntAttribute(name, false, current);
  if (value < 1 || value > 65535) element.throwInvalidValue(name, element.getAttribute(name, false));
  return static_cast<uint16_t>(value);
}

}  // namespace

ZrCURLLifecycle* ZrCURLLifecycle::instance() {
  static std::mutex creationLock;
  static ZrCURLLifecycle* component = nullptr;
  std::lock_guard<std::mutex> guard(creationLock);
  if (!component) component = new ZrCURLLifecycle();
  return component;
}

ZrCURLLifecycle::ZrCURLLifecycle()
    : ZrLifecycleListener(L"ZrCURLLifecycle"), ZrConfigListener(L"ZrCURLLifecycle", true) {}

void ZrCURLLifecycle::initialize() {
  ZR_LOG(curlLog(), ZR_LOG_INFO, L"Initializing " << std::string(curl_version()));
  curl_global_init(CURL_GLOBAL_ALL);
}

void ZrCURLLifecycle::cleanup() {
  ZR_LOG(curlLog(), ZR_LOG_INFO, L"Cleaning up " << std::string(curl_version()));
  curl_global_cleanup();
}

void ZrCURLLifecycle::configure(ZrConfigElement* root) {
  uint16_t readTimeout = getReadTimeout();
  uint16_t writeTimeout = getWriteTimeout();
  if (root) {
    if (auto element = root->getChild(L"http_url_device", false)) {
      readTimeout = timeoutAttribute(*element, L"read_timeout", readTimeout);
      writeTimeout = timeoutAttribute(*element, L"write_timeout", writeTimeout);
    }
  }
  setReadTimeout(readTimeout);
  setWriteTimeout(writeTimeout);
  ZR_LOG(curlLog(), ZR_LOG_INFO, L"read timeout is " << readTimeout << L" seconds");
  ZR_LOG(curlLog(), ZR_LOG_INFO, L"write timeout is " << writeTimeout << L" seconds");
}
