#include "url/zrstorageserviceconnector.h"

#include <curl/curl.h>

#include <atomic>
#include <string_view>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "url/zrhttpanswer.h"
#include "url/zrurldevice.h"

namespace {

ZrLogger* serviceLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.storage.storage-service");
  return logger;
}

// Only these protocols ever reach libcurl.
constexpr char kConnectorProtocols[] = "http,https";

constexpr long kFound = 200;
constexpr long kNotAllowed = 405;
constexpr long kNotFound = 404;

void* curlCreate() { return curl_easy_init(); }
void curlDestroy(void* handle) { curl_easy_cleanup(static_cast<CURL*>(handle)); }

std::atomic<void* (*)()> g_create{curlCreate};
std::atomic<void (*)(void*)> g_destroy{curlDestroy};

CURL* connectorEasyOf(void* handle) { return static_cast<CURL*>(handle); }

[[noreturn]] void fail(const std::wstring& message) {
  ZR_THROW(serviceLog(), ZrStorageException(ZrStorageException::kInvalid, message));
}

template <typename Value>
void setOption(CURL* easy, CURLoption option, Value value, const wchar_t* message) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) fail(message);
}

size_t headerCallback(char* data, size_t size, size_t count, void* target) {
  const size_t n = size * count;
  static_cast<ZrHttpAnswer*>(target)->addHeaderLine(std::string_view(data, n));
  return n;
}

}  // namespace

ZrStorageServiceConnector::ScopedHandleFunctions::ScopedHandleFunctions(const HandleFunctions& functions)
    : m_previous{g_create.load(), g_destroy.load()} {
  g_create.store(functions.create ? functions.create : curlCreate);
  g_destroy.store(functions.destroy ? functions.destroy : curlDestroy);
}

ZrStorageServiceConnector::ScopedHandleFunctions::~ScopedHandleFunctions() {
  g_create.store(m_previous.create);
  g_destroy.store(m_previous.destroy);
}

ZrStorageServiceConnector::ZrStorageServiceConnector() {
  m_curl = g_create.load()();
  if (!m_curl) fail(L"Unable to initialize CURL session");
}

ZrStorageServiceConnector::~ZrStorageServiceConnector() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  g_destroy.load()(m_curl);
  m_curl = nullptr;
}

std::string ZrStorageServiceConnector::getUserAgent() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_userAgent;
}

void ZrStorageServiceConnector::setUserAgent(const std::string& agent) {
  std::string clean;
  for (char c : agent) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) clean += c;
  }
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_userAgent = std::move(clean);
}

void ZrStorageServiceConnector::setUp(const std::string& url) {
  CURL* easy = connectorEasyOf(m_curl);
  curl_easy_reset(easy);
  m_url = url;
  setOption(easy, CURLOPT_URL, m_url.c_str(), L"Unable to set URL option");
  setOption(easy, CURLOPT_USERAGENT, m_userAgent.c_str(), L"Unable to set user agent.");
  setOption(easy, CURLOPT_NOSIGNAL, 1L, L"Error turning off signal usage.");
  setOption(easy, CURLOPT_NOPROGRESS, 1L, L"Error turning off progress bar.");
  setOption(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds, L"Error setting connection phase timeout.");
  setOption(easy, CURLOPT_TIMEOUT, kRequestTimeoutSeconds, L"Error setting transaction timeout.");
  setOption(easy, CURLOPT_MAXCONNECTS, kMaxCachedConnections, L"Error setting connection cache size.");
  setOption(easy, CURLOPT_PROTOCOLS_STR, kConnectorProtocols, L"Unable to restrict protocols");
  setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, kConnectorProtocols, L"Unable to restrict protocols");
  setOption(easy, CURLOPT_FOLLOWLOCATION, 0L, L"Unable to turn off redirects");
}

void ZrStorageServiceConnector::getFileInfo(const std::string& url, ZrURLStat& info) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  setUp(url);
  CURL* easy = connectorEasyOf(m_curl);
  ZrHttpAnswer answer;
  m_storedSize = -1;
  setOption(easy, CURLOPT_NOBODY, 1L, L"Unable to set NOBODY option");
  setOption(easy, CURLOPT_HEADERDATA, static_cast<void*>(&answer), L"Error registering instance for header callback");
  setOption(easy, CURLOPT_HEADERFUNCTION, headerCallback, L"Error registering header callback");
  const CURLcode result = curl_easy_perform(easy);
  // The handle must not keep pointing at the answer, which dies here.
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, nullptr);
  if (result != CURLE_OK) {
    fail(ZR_MSG(L"Unable to issue HEAD request: " << std::string(curl_easy_strerror(result))));
  }
  long code = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code == 0) {
    fail(ZR_MSG(L"Failed to get response code: " << code));
  }
  m_storedSize = answer.storedSize();
  if (code == kFound || code == kNotAllowed) {
    info.size = m_storedSize;
    info.exists = true;
    info.confirmed = code == kFound;
    return;
  }
  if (code == kNotFound) {
    info = ZrURLStat();
    return;
  }
  fail(ZR_MSG(L"Unexpected response from storage service: " << code));
}

bool ZrStorageServiceConnector::checkExists(const std::string& url) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ZrURLStat info;
  getFileInfo(url, info);
  return info.exists;
}
