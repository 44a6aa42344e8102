#include "searchprocessor/zrsearchclusterhttpclient.h"

#include <curl/curl.h>

#include "searchcluster/zrsearchclusterreply.h"
#include "searchprocessor/zrsearchqueryprocessorconfig.h"
#include "text/zrunicode.h"
#include "url/zrcurllifecycle.h"
#include "url/zrcurlsecureoptions.h"

namespace {

constexpr long kHttpOk = 200;
constexpr long kNoSignals = 1L;
constexpr char kHttpScheme[] = "http://";
constexpr char kJsonContentType[] = "Content-Type: application/json";
constexpr char kClusterHexDigits[] = "0123456789ABCDEF";
constexpr unsigned kHighNibbleShift = 4;
constexpr unsigned char kLowNibble = 0x0F;

size_t collectClusterAnswer(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string percentEncodedSegment(const std::wstring& text) {
  std::string out;
  for (const char c : zr::toNarrow(text)) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kClusterHexDigits[byte >> kHighNibbleShift];
      out += kClusterHexDigits[byte & kLowNibble];
    }
  }
  return out;
}

void failReply(ZrSearchClusterReply& reply, const std::string& why) {
  reply.status = static_cast<int32_t>(ZrSearchClusterHttpClient::kNoAnswerStatus);
  reply.body = why;
}

}  // namespace

ZrSearchClusterHttpClient* ZrSearchClusterHttpClient::instance() {
  static ZrSearchClusterHttpClient* const s_client =
      new ZrSearchClusterHttpClient(*ZrSearchQueryProcessorConfig::instance());
  return s_client;
}

ZrSearchClusterHttpClient::ZrSearchClusterHttpClient(const ZrSearchQueryProcessorConfig& config) : m_config(config) {}

ZrSearchClusterHttpClient::~ZrSearchClusterHttpClient() {
  ZrMutexLock lock(m_lock);
  for (void* handle : m_idle) curl_easy_cleanup(static_cast<CURL*>(handle));
  m_idle.clear();
}

std::string ZrSearchClusterHttpClient::searchAddress(const std::wstring& clusterUrl, const std::wstring& alias,
                                                     const std::wstring& indexType) {
  std::string address = zr::toNarrow(clusterUrl);
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += "/" + percentEncodedSegment(alias) + "/" + percentEncodedSegment(indexType) + "/" + kSearchAction;
  return address;
}

void* ZrSearchClusterHttpClient::takeHandle() {
  {
    ZrMutexLock lock(m_lock);
    if (!m_idle.empty()) {
      void* handle = m_idle.back();
      m_idle.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void ZrSearchClusterHttpClient::giveBack(void* handle) {
  {
    ZrMutexLock lock(m_lock);
    if (m_idle.size() < kMaxIdleHandles) {
      m_idle.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

void ZrSearchClusterHttpClient::setBearerKey(const std::string& key) {
  ZrMutexLock lock(m_lock);
  m_authorization = key.empty() ? std::string() : "Authorization: Bearer " + key;
}

void ZrSearchClusterHttpClient::search(const std::wstring& indexType, const std::string& body,
                                       ZrSearchClusterReply& reply) {
  const std::wstring url = m_config.getClusterUrl();
  const std::wstring alias = m_config.getIndexAlias();
  if (url.empty() || alias.empty()) {
    failReply(reply, "search is not configured for this volume");
    return;
  }
  const std::string address = searchAddress(url, alias, indexType);
  CURL* easy = static_cast<CURL*>(takeHandle());
  if (easy == nullptr) {
    failReply(reply, "no HTTP handle for the search cluster");
    return;
  }
  const ZrPlainHttp plain = address.rfind(kHttpScheme, 0) == 0 ? ZrPlainHttp::kAllowed : ZrPlainHttp::kRefused;
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, kJsonContentType);
  {
    ZrMutexLock lock(m_lock);
    if (!m_authorization.empty()) headers = curl_slist_append(headers, m_authorization.c_str());
  }
  CURLcode code = zrApplySecureCurlOptions(easy, ZrCURLLifecycle::instance()->getCaFile(), plain);
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, kNoSignals);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kRequestTimeout).count()));
  set(CURLOPT_URL, address.c_str());
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  set(CURLOPT_POSTFIELDS, body.c_str());
  set(CURLOPT_WRITEFUNCTION, &collectClusterAnswer);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
  if (code == CURLE_OK) code = curl_easy_perform(easy);
  long status = 0;
  if (code == CURLE_OK) code = curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps its connection, but none of this request's settings.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_slist_free_all(headers);
  giveBack(easy);
  if (code != CURLE_OK) {
    failReply(reply, std::string("search cluster not reached: ") + curl_easy_strerror(code));
    return;
  }
  reply.status = status == kHttpOk ? 0 : static_cast<int32_t>(status);
  reply.body = std::move(answer);
}
