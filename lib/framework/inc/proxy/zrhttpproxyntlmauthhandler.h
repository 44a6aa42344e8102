#pragma once
// ZrHTTPProxyNTLMAuthHandler: NTLM proxy authentication. With application
// credentials it answers a bare "NTLM" challenge with a negotiate message
// and the proxy's challenge message with an authenticate message carrying
// NTLMv2 responses. Once the proxy refuses the application credentials, the
// process switches to the desktop's own identity (the use-Windows-credentials
// setting); signing on with that identity is not available on this platform,
// so that path fails as refused credentials do (hasFailed) and clears the
// setting again, so the next exchange uses the application credentials.
//
// Thread safety: one exchange's thread only.

#include <cstdint>
#include <string>

#include "proxy/zrhttpproxyauthhandler.h"

class ZrHTTPProxyNTLMAuthHandler : public ZrHTTPProxyAuthHandler {
 public:
  // What has been sent.
  static constexpr int kNothingSent = 0;
  static constexpr int kNegotiateSent = 1;
  static constexpr int kAuthenticateSent = 2;
  // Characters of a bare "NTLM" challenge.
  static constexpr size_t kSchemeChars = 4;
  // Longest domain, user or host name the message's 16-bit fields can carry.
  static constexpr size_t kMaxFieldBytes = 0xFFFF;

  explicit ZrHTTPProxyNTLMAuthHandler(ZrUseWindowsCredentials windowsSetting);

  bool canHandle(const std::string& challenge) override;
  bool processChallenge(const std::string& challenge, std::string& value) override;
  bool hasFailed() override { return m_failed; }
  bool isNtlm() const override { return true; }

  int ntlmState() const { return m_ntlmState; }
  bool usesWindowsCredentials() const { return m_useWindowsCredentials; }

  // The host name the authenticate message names: the computer's host name
  // with ASCII letters upper-cased (empty when unavailable).
  static std::wstring workstationName();

 private:
  bool buildNegotiate(std::string& value);
  bool buildAuthenticate(const std::string& challenge, std::string& value);
  bool windowsNegotiate(std::string& value);
  bool windowsAuthenticate(const std::string& challenge, std::string& value);
  // The decoded challenge message after the scheme name; false (with its
  // reason logged) when missing, malformed or too short.
  bool decodeChallenge(const std::string& challenge, std::vector<uint8_t>& message);

  ZrUseWindowsCredentials m_windowsSetting;
  int m_ntlmState = kNothingSent;
  bool m_failed = false;
  bool m_useWindowsCredentials = false;
};
