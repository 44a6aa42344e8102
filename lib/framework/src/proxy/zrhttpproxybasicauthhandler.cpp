/*
 * Answers a Basic challenge once, with user and password joined by a colon and Base64 encoded. A
 * second challenge means that the proxy refused that answer, so the handler marks itself failed
 * instead of repeating it.
 */
#include "proxy/zrhttpproxybasicauthhandler.h"

#include <cstdint>
#include <vector>

#include "log/zrlog.h"
#include "proxy/zrbase64.h"
#include "text/zrunicode.h"

bool ZrHTTPProxyBasicAuthHandler::canHandle(const std::string& challenge) {
  const std::string_view token = firstToken(challenge);
  // A bare scheme without its realm is not a Basic challenge.
  if (token.size() == challenge.size()) return false;
  return beginsWithCaseless(token, "basic");
}

bool ZrHTTPProxyBasicAuthHandler::processChallenge(const std::string& /*challenge*/, std::string& value) {
  if (m_tried) {
    ZR_LOG(logger(), ZR_LOG_INFO, L"Credentials rejected");
    m_failed = true;
    return false;
  }
  // Set before the credentials are looked at, so an attempt without credentials counts as the one
  // try too.
  m_tried = true;
  const ZrProxyCredentials* creds = credentials();
  if (creds == nullptr) {
    ZR_LOG(logger(), ZR_LOG_INFO, L"No credentials available");
    m_failed = true;
    return false;
  }
  // Each UTF-16 unit becomes its low byte: ISO-8859-1 up to U+00FF.
  const std::u16string pair = zr::toUtf16(creds->user + L":" + creds->password);
  std::vector<uint8_t> bytes;
  bytes.reserve(pair.size());
  for (char16_t unit : pair) bytes.push_back(static_cast<uint8_t>(unit & 0xff));
  // User "a" with password "b" gives the bytes 61 3A 62 and the value "Basic YTpi".
  value = "Basic " + ZrBase64::encode(bytes);
  ZR_LOG(logger(), ZR_LOG_DEBUG3, L"Hashed basic credentials: <not shown>");
  return true;
}
