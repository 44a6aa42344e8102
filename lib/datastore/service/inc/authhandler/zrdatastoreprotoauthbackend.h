#pragma once
// ZrDatastoreProtoAuthBackend: what the accepting side of the protocol's
// handshake asks of the service's users, answered through the
// authentication manager: a user's password salt, whether the user's volume
// is served by another pod (the volume manager knows the user's volume, the
// pod manager the volume's pod), the check of a login's digest, the user's
// metadata generation, and the record of a login (handed to the login
// recorder). The start-up table installs the process's instance; tests build
// their own.
//
// A failed lookup answers kError; an unknown user kNotFound. A user is sent
// to another pod when the volume its "volid" names is a remote volume of a
// pod the pod manager knows that is not the local pod: the redirect names
// that pod's public proxy. Without a volume manager and a pod manager nobody
// is redirected; without a recorder logins are only logged. Lines go to
// "datastore.proto_auth_backend".
//
// Thread safety: called from the protocol manager's pool threads, several at
// once; it keeps no state of its own beyond its collaborators, which guard
// themselves.

#include <cstdint>
#include <string>

#include "handshake/zrprotoauthbackend.h"

class ZrAuthManager;
class ZrLoginRecorder;
class ZrLogger;
class ZrPodManager;
class ZrUser;
class ZrVolumeManager;

class ZrDatastoreProtoAuthBackend : public ZrProtoAuthBackend {
 public:
  // What the back end works with (not owned); only the authentication
  // manager is required.
  struct Collaborators {
    ZrAuthManager* authManager = nullptr;
    ZrVolumeManager* volumeManager = nullptr;
    ZrPodManager* podManager = nullptr;
    ZrLoginRecorder* recorder = nullptr;
  };

  // The process's back end over the process's authentication, volume and
  // pod managers and login recorder; created on first use, never destroyed.
  static ZrDatastoreProtoAuthBackend* instance();

  explicit ZrDatastoreProtoAuthBackend(const Collaborators& with);
  ~ZrDatastoreProtoAuthBackend() override;

  Lookup lookupUser(const std::wstring& domain, const std::wstring& userName, UserInfo& out) override;
  int32_t authenticate(const ZrAuthenticationData& data, ZrAuthToken& token) override;
  int32_t getMetadataGeneration(const std::wstring& domain, int32_t userId) override;
  void recordLogin(int32_t userId, const std::wstring& agentName, const std::wstring& agentHostInfo) override;

 private:
  // Sets out.redirect when the user's volume is served by another pod.
  void lookupUserPod(const ZrUser& user, UserInfo& out);

  ZrLogger* const m_log;
  ZrAuthManager& m_authManager;
  ZrVolumeManager* const m_volumeManager;
  ZrPodManager* const m_podManager;
  ZrLoginRecorder* const m_recorder;
};
