#pragma once
// ZrHTTPProxyBasicAuthHandler: HTTP Basic proxy authentication (RFC 2617).
// Answers the first challenge with "Basic " and the Base64 of
// "user:password" (each character reduced to one byte, ISO-8859-1); a second
// challenge means the proxy refused the credentials.
//
// Thread safety: one exchange's thread only.

#include "proxy/zrhttpproxyauthhandler.h"

class ZrHTTPProxyBasicAuthHandler : public ZrHTTPProxyAuthHandler {
 public:
  bool canHandle(const std::string& challenge) override;
  bool processChallenge(const std::string& challenge, std::string& value) override;
  bool hasFailed() override { return m_failed; }
  bool isNtlm() const override { return false; }

 private:
  bool m_tried = false;
  bool m_failed = false;
};
