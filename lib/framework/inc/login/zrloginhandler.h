#pragma once
// ZrLoginHandler: the owner of logins, asked for credentials and told the
// outcome of each login attempt. The client library registers one with the
// login manager; a message channel may carry its own as an override for
// the connections it starts.
//
// Login status codes (kStatus*): 0 succeeded, 1 unknown user, 2 wrong
// password, 3 rejected, 4 error, 5 too many failures (server side only),
// 6 upgrade required, 7 secondary address rejected, 8 connection lost before
// authentication, 9 proxy failure, 10 proxy Basic authorisation failed,
// 11 proxy NTLM authorisation failed, 12 metadata generation mismatch,
// 13 redirect.
//
// Thread safety: called on the thread that handles a connection's input
// (a reactor thread) or the one that starts it; must not block for long.

#include <cstdint>
#include <string>

class ZrCapability;
class ZrLoginInfo;

class ZrLoginHandler {
 public:
  static constexpr int32_t kStatusSucceeded = 0;
  static constexpr int32_t kStatusUnknownUser = 1;
  static constexpr int32_t kStatusWrongPassword = 2;
  static constexpr int32_t kStatusRejected = 3;
  static constexpr int32_t kStatusError = 4;
  static constexpr int32_t kStatusTooMany = 5;
  static constexpr int32_t kStatusUpgradeRequired = 6;
  static constexpr int32_t kStatusAddressRejected = 7;
  static constexpr int32_t kStatusConnection = 8;
  static constexpr int32_t kStatusProxy = 9;
  static constexpr int32_t kStatusProxyAuthBasic = 10;
  static constexpr int32_t kStatusProxyAuthNtlm = 11;
  static constexpr int32_t kStatusMetadataGeneration = 12;
  static constexpr int32_t kStatusRedirect = 13;

  virtual ~ZrLoginHandler() = default;
  // Fills the login's credentials; false when there are none to give.
  virtual bool getLogin(ZrLoginInfo& login, bool interactive, const std::wstring& defaultDomain) = 0;
  // The outcome of a login attempt with these credentials.
  virtual void loginStatus(const ZrLoginInfo& login, int32_t status) = 0;
  // The agent capability the service answered with.
  virtual void capability(const ZrCapability& capability) = 0;
  // The user's metadata generation the service reported.
  virtual void setMetadataGeneration(int32_t generation) = 0;
  // The generation this client last saw; -1 when unknown (any is taken).
  virtual int32_t getMetadataGeneration() = 0;
  // A new local volume starts asking the service for its id, and is done.
  virtual void volBootstrapStarting() {}
  virtual void volBootstrapDone() {}
  // Whether a successful login of another account (next) may replace the
  // cached one; the default agrees.
  virtual bool confirmLoginChange(const ZrLoginInfo& /*cached*/, const ZrLoginInfo& /*next*/) { return true; }
};
