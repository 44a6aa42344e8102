#include "authhandler/zrdatastoreprotoauthbackend.h"

#include <memory>

#include "auth/zrauthmanager.h"
#include "authhandler/zrloginrecorder.h"
#include "exception/zrexception.h"
#include "handshake/zrredirectionendpoint.h"
#include "handshake/zrunknownusersalt.h"
#include "log/zrlog.h"
#include "login/zrauthenticationdata.h"
#include "net/zrserveraddress.h"
#include "record/zrvalue.h"
#include "remotevolume/zrpodinfo.h"
#include "remotevolume/zrpodmanager.h"
#include "services/zrconfiguserloader.h"
#include "session/zrremotevolumebase.h"
#include "session/zrvolumemanager.h"
#include "user/zruser.h"

namespace {

// The generation reported for a user that is not found.
constexpr int32_t kBackendNoGeneration = -1;

// A name that is no user is answered with a salt as long as a user's.
static_assert(ZrUnknownUserSalt::kSaltBytes == ZrConfigUserLoader::kSaltSize);

}  // namespace

ZrDatastoreProtoAuthBackend* ZrDatastoreProtoAuthBackend::instance() {
  static ZrDatastoreProtoAuthBackend* const backend = new ZrDatastoreProtoAuthBackend(Collaborators{
      ZrAuthManager::instance(), ZrVolumeManager::instance(), ZrPodManager::instance(), ZrLoginRecorder::instance()});
  return backend;
}

ZrDatastoreProtoAuthBackend::ZrDatastoreProtoAuthBackend(const Collaborators& with)
    : m_log(zrGetLogger(L"datastore.proto_auth_backend")),
      m_authManager(*with.authManager),
      m_volumeManager(with.volumeManager),
      m_podManager(with.podManager),
      m_recorder(with.recorder) {}

ZrDatastoreProtoAuthBackend::~ZrDatastoreProtoAuthBackend() = default;

ZrProtoAuthBackend::Lookup ZrDatastoreProtoAuthBackend::lookupUser(const std::wstring& domain,
                                                                   const std::wstring& userName, UserInfo& out) {
  std::unique_ptr<ZrUser> user;
  try {
    if (!m_authManager.getUserByName(domain, userName, user)) return Lookup::kNotFound;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"user lookup for " << userName << L" failed: " << e.message());
    return Lookup::kError;
  }
  if (!user) return Lookup::kError;
  const uint8_t* salt = nullptr;
  uint32_t length = 0;
  user->getPasswordSalt().getBinary(salt, length);
  out.passwordSalt.assign(salt, salt + length);
  lookupUserPod(*user, out);
  return Lookup::kFound;
}

void ZrDatastoreProtoAuthBackend::lookupUserPod(const ZrUser& user, UserInfo& out) {
  if (m_volumeManager == nullptr || m_podManager == nullptr) return;
  ZrVolume* volume = m_volumeManager->getVolumeById(static_cast<int32_t>(user.getVolumeId()));
  if (volume == nullptr) return;  // logged by the volume manager
  auto* remote = dynamic_cast<ZrRemoteVolumeBase*>(volume);
  if (remote == nullptr) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1,
           L"Failed pod lookup for a local volume. User: " << user.getUserId() << L" Vid: " << user.getVolumeId());
    return;
  }
  const ZrPodInfo* pod = m_podManager->findPod(remote->getPod());
  if (pod == nullptr) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"Failed pod lookup for podName: " << remote->getPod());
    return;
  }
  if (pod->getName() == m_podManager->getLocalPodName()) return;
  // The peer comes from outside the pods: it is sent to the public proxy.
  const ZrServerAddress& proxy = pod->getPublicProxy();
  out.redirect = ZrRedirectionEndPoint(proxy.getHost(), proxy.getPort(), 0, proxy.isSsl());
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"user " << user.getUserId() << L" is served by pod " << *pod);
}

int32_t ZrDatastoreProtoAuthBackend::authenticate(const ZrAuthenticationData& data, ZrAuthToken& token) {
  return m_authManager.authenticate(data, token);
}

int32_t ZrDatastoreProtoAuthBackend::getMetadataGeneration(const std::wstring& domain, int32_t userId) {
  std::unique_ptr<ZrUser> user;
  if (!m_authManager.getUserById(domain, userId, user) || !user) return kBackendNoGeneration;
  return static_cast<int32_t>(user->getGeneration());
}

void ZrDatastoreProtoAuthBackend::recordLogin(int32_t userId, const std::wstring& agentName,
                                              const std::wstring& agentHostInfo) {
  if (m_recorder != nullptr) {
    m_recorder->recordLogin(userId, agentName, agentHostInfo);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"recordLogin: uid " << userId << L" from agent " << agentName << L" / " << agentHostInfo);
}
