#include "url/zrcurlsecureoptions.h"

namespace {

// Only these protocols ever reach libcurl, also after a redirect: https, and
// http only where plain http is allowed.
constexpr char kCurlSecureProtocols[] = "https";
constexpr char kCurlPlainAndSecureProtocols[] = "http,https";
constexpr long kCurlVerifyPeer = 1L;
// Checks that the certificate names the host.
constexpr long kCurlVerifyHostName = 2L;
constexpr long kCurlNoRedirects = 0L;
constexpr long kCurlNoSignals = 1L;

}  // namespace

CURLcode zrApplySecureCurlOptions(CURL* easy, const std::string& caFile, ZrPlainHttp plainHttp) {
  const char* protocols = plainHttp == ZrPlainHttp::kAllowed ? kCurlPlainAndSecureProtocols : kCurlSecureProtocols;
  CURLcode code = curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, kCurlVerifyPeer);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, kCurlVerifyHostName);
  if (code == CURLE_OK && !caFile.empty()) code = curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, kCurlNoRedirects);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, kCurlNoSignals);
  return code;
}
