#pragma once
// ZrProtoAuthBackend: what the accepting side of the handshake asks of the
// service's user store: a user's password salt (and whether the user lives
// on another pod, to redirect the client there), the check of a password
// digest, the user's metadata generation, and the record of a login. The
// datastore installs its implementation at start-up over its
// authentication manager; tests install their own. Without one, every
// lookup fails as an error and every authentication with status 4.
//
// Thread safety: called on the protocol manager's pool threads, several at
// once; an implementation guards itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handshake/zrredirectionendpoint.h"
#include "login/zrauthenticationdata.h"

class ZrAuthToken;

class ZrProtoAuthBackend {
 public:
  enum class Lookup { kFound, kNotFound, kError };

  struct UserInfo {
    std::vector<uint8_t> passwordSalt;
    // Set when the user's volume is served by another pod (ttl filled in by
    // the caller).
    std::optional<ZrRedirectionEndPoint> redirect;
  };

  virtual ~ZrProtoAuthBackend() = default;

  virtual Lookup lookupUser(const std::wstring& domain, const std::wstring& userName, UserInfo& out) = 0;
  // 0 success (token filled in), 1 unknown user, 2 wrong hash, 3 rejected,
  // 4 error, 7 secondary address rejected.
  virtual int32_t authenticate(const ZrAuthenticationData& data, ZrAuthToken& token) = 0;
  // The user's metadata generation, -1 when the user is not found; throws
  // ZrException when the lookup fails.
  virtual int32_t getMetadataGeneration(const std::wstring& domain, int32_t userId) = 0;
  virtual void recordLogin(int32_t userId, const std::wstring& agentName, const std::wstring& agentHostInfo) = 0;

  // Puts a back end (or null) in use; returns the one it replaces.
  static ZrProtoAuthBackend* install(ZrProtoAuthBackend* backend);
  static ZrProtoAuthBackend* get();
};
