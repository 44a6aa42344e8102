#pragma once
// ZrDatastoreProtoAuthBackend: what the accepting side of the protocol's
// handshake asks of the service's users, answered through the
// authentication manager: a user's password salt, the check of a login's
// digest, the user's metadata generation and the record of a login. The
// datastore installs the process's instance at start-up; tests build their
// own over their own manager.
//
// A failed lookup answers kError; an unknown user kNotFound. Users are
// never redirected to another pod yet: which pod holds a user's volume is
// known only to the volume manager. Logins are only logged: login records
// are kept on proxy-type servers, which need the volume manager too.
//
// Thread safety: called from the protocol manager's pool threads, several at
// once; it keeps no state of its own beyond the manager it was given.

#include <cstdint>
#include <string>

#include "handshake/zrprotoauthbackend.h"

class ZrAuthManager;
class ZrLogger;

class ZrDatastoreProtoAuthBackend : public ZrProtoAuthBackend {
 public:
  // The process's back end over the process's authentication manager;
  // created on first use, never destroyed.
  static ZrDatastoreProtoAuthBackend* instance();

  explicit ZrDatastoreProtoAuthBackend(ZrAuthManager& authManager);
  ~ZrDatastoreProtoAuthBackend() override;

  Lookup lookupUser(const std::wstring& domain, const std::wstring& userName, UserInfo& out) override;
  int32_t authenticate(const ZrAuthenticationData& data, ZrAuthToken& token) override;
  int32_t getMetadataGeneration(const std::wstring& domain, int32_t userId) override;
  void recordLogin(int32_t userId, const std::wstring& agentName, const std::wstring& agentHostInfo) override;

 private:
  ZrLogger* const m_log;
  ZrAuthManager& m_authManager;
};
