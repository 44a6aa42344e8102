#pragma once
// ZrHTTPProxyAuthHandler: answers an HTTP proxy's authentication challenge
// (the value of one "Proxy-Authenticate" header) with the value of a
// "Proxy-Authorization" header. The factory chooseAuthHandler picks the
// scheme from the challenges a proxy offers: NTLM before Basic.
//
// Values produced carry credentials and are never logged.
//
// Thread safety: a handler belongs to the one thread that runs its proxy
// exchange. The use-Windows-credentials setting it reads and writes is the
// process's, kept by its owner under the owner's lock.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/zrproxycredentials.h"

class ZrLogger;

// The process-wide setting "NTLM starts with the desktop's own identity":
// set once application credentials were rejected, cleared once the
// desktop's identity was rejected or is unavailable. Empty functions read
// false and ignore writes.
struct ZrUseWindowsCredentials {
  std::function<bool()> get;
  std::function<void(bool)> set;

  bool read() const { return get ? get() : false; }
  void write(bool use) const {
    if (set) set(use);
  }
};

class ZrHTTPProxyAuthHandler {
 public:
  virtual ~ZrHTTPProxyAuthHandler();

  // Whether this handler accepts the challenge.
  virtual bool canHandle(const std::string& challenge) = 0;
  // Produces the Proxy-Authorization value for the challenge; false when it
  // cannot (hasFailed then tells whether the credentials were refused or
  // are unavailable).
  virtual bool processChallenge(const std::string& challenge, std::string& value) = 0;
  virtual bool hasFailed() = 0;
  // Whether this is the NTLM handler (its failures are told apart).
  virtual bool isNtlm() const = 0;

  void setCredentials(const ZrProxyCredentials& credentials);
  const ZrProxyCredentials* credentials() const { return m_credentials.get(); }

  // A new handler for the challenges (NTLM when one offers it, else Basic),
  // or null when no challenge names a supported scheme.
  static std::unique_ptr<ZrHTTPProxyAuthHandler> chooseAuthHandler(const std::vector<std::string>& challenges,
                                                                   const ZrUseWindowsCredentials& windowsSetting);
  // Whether challenge begins with scheme (ignoring case) followed by its end
  // or white space.
  static bool schemeMatches(std::string_view challenge, std::string_view scheme);
  // Whether text begins with prefix, ignoring ASCII case.
  static bool beginsWithCaseless(std::string_view text, std::string_view prefix);
  // The challenge's first token (up to the first blank, tab, CR or LF).
  static std::string_view firstToken(std::string_view challenge);
  // The challenge as log lines show it: the scheme, and "<not shown>" for
  // any parameters or token.
  static std::wstring describe(std::string_view challenge);

  // "framework.connection.proxy".
  static ZrLogger* logger();

 private:
  std::unique_ptr<ZrProxyCredentials> m_credentials;
};
