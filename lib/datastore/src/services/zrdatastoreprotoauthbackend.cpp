#include "services/zrdatastoreprotoauthbackend.h"

#include <memory>
#include <mutex>

#include "auth/zrauthmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrauthenticationdata.h"
#include "record/zrvalue.h"
#include "user/zruser.h"

namespace {

// The generation reported for a user that is not found.
constexpr int32_t kNoGeneration = -1;

}  // namespace

ZrDatastoreProtoAuthBackend* ZrDatastoreProtoAuthBackend::instance() {
  static std::mutex creationLock;
  static ZrDatastoreProtoAuthBackend* backend = nullptr;
  std::lock_guard<std::mutex> guard(creationLock);
  if (backend == nullptr) backend = new ZrDatastoreProtoAuthBackend(*ZrAuthManager::instance());
  return backend;
}

ZrDatastoreProtoAuthBackend::ZrDatastoreProtoAuthBackend(ZrAuthManager& authManager)
    : m_log(zrGetLogger(L"datastore.proto_auth_backend")), m_authManager(authManager) {}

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
  return Lookup::kFound;
}

int32_t ZrDatastoreProtoAuthBackend::authenticate(const ZrAuthenticationData& data, ZrAuthToken& token) {
  return m_authManager.authenticate(data, token);
}

int32_t ZrDatastoreProtoAuthBackend::getMetadataGeneration(const std::wstring& domain, int32_t userId) {
  std::unique_ptr<ZrUser> user;
  if (!m_authManager.getUserById(domain, userId, user) || !user) return kNoGeneration;
  return static_cast<int32_t>(user->getGeneration());
}

void ZrDatastoreProtoAuthBackend::recordLogin(int32_t userId, const std::wstring& agentName,
                                              const std::wstring& agentHostInfo) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"recordLogin: uid " << userId << L" from agent " << agentName << L" / " << agentHostInfo);
}
