#include "wipe/zrwipestatusreporter.h"

#include <curl/curl.h>

#include "url/zrcurlsecureoptions.h"

namespace {

constexpr long kNoSignals = 1L;
constexpr long kUsePost = 1L;
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr unsigned kHighNibbleShift = 4;
constexpr unsigned char kLowNibble = 0x0F;

CURL* easyOf(void* handle) { return static_cast<CURL*>(handle); }

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

ZrWipeStatusReporter::~ZrWipeStatusReporter() {
  if (m_easy != nullptr) curl_easy_cleanup(easyOf(m_easy));
}

ZrWipeStatusReporter::SetupResult ZrWipeStatusReporter::init(const std::string& caFile, ZrPlainHttp plainHttp) {
  if (m_easy != nullptr) curl_easy_cleanup(easyOf(m_easy));
  m_easy = curl_easy_init();
  SetupResult result;
  if (m_easy == nullptr) {
    result.failed = Setup::kNoHandle;
    return result;
  }
  CURL* easy = easyOf(m_easy);
  const long timeoutMs = std::chrono::milliseconds(kTimeout).count();
  const auto step = [&](Setup which, CURLcode code) {
    if (result.failed == Setup::kDone && code != CURLE_OK) {
      result.failed = which;
      result.curlCode = code;
    }
    return result.failed == Setup::kDone;
  };
  step(Setup::kUserAgent, curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent)) &&
      step(Setup::kSecurity, zrApplySecureCurlOptions(easy, caFile, plainHttp)) &&
      step(Setup::kNoSignals, curl_easy_setopt(easy, CURLOPT_NOSIGNAL, kNoSignals)) &&
      step(Setup::kConnectTimeout, curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs)) &&
      step(Setup::kRequestTimeout, curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs)) &&
      step(Setup::kMaxConnections, curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kMaxCachedConnections)) &&
      step(Setup::kPost, curl_easy_setopt(easy, CURLOPT_POST, kUsePost));
  return result;
}

ZrWipeStatusReporter::Exchange ZrWipeStatusReporter::post(const std::string& address, const std::string& formBody) {
  Exchange exchange;
  CURL* easy = easyOf(m_easy);
  CURLcode code = curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  if (code != CURLE_OK) {
    exchange.outcome = Outcome::kBadAddress;
    exchange.curlCode = code;
    return exchange;
  }
  // Copied, so the body need not outlive the call; libcurl sends it with
  // its default form content type.
  code = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(formBody.size()));
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, formBody.c_str());
  if (code == CURLE_OK) code = curl_easy_perform(easy);
  if (code != CURLE_OK) {
    exchange.outcome = Outcome::kNotSent;
    exchange.curlCode = code;
    return exchange;
  }
  long status = 0;
  code = curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    exchange.outcome = Outcome::kNoResponseCode;
    exchange.curlCode = code;
    return exchange;
  }
  exchange.outcome = Outcome::kAnswered;
  exchange.httpStatus = status;
  return exchange;
}

bool ZrWipeStatusReporter::isRefusedPeer(int curlCode) {
  switch (curlCode) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return true;
    default:
      return false;
  }
}

std::string ZrWipeStatusReporter::percentEncode(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (isUnreserved(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHexDigits[byte >> kHighNibbleShift];
      out += kHexDigits[byte & kLowNibble];
    }
  }
  return out;
}
