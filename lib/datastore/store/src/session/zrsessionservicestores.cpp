/*
 * Adapts datastore sessions to the quota and allocator services, each through a single instance
 * that is created on first use and not deleted. The quota store opens its session in the
 * constructor as a super user, while the allocator services wait for openSession() to supply a
 * token.
 */
#include "session/zrsessionservicestores.h"

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "object/zrobject.h"
#include "session/zrvolumemanager.h"
#include "user/zruser.h"
#include "volume/zrvolume.h"

// ---- ZrSessionQuotaStore ----

ZrSessionQuotaStore* ZrSessionQuotaStore::instance() {
  static ZrSessionQuotaStore* const store = new ZrSessionQuotaStore(*ZrVolumeManager::instance());
  return store;
}

ZrSessionQuotaStore::ZrSessionQuotaStore(ZrVolumeManager& volumeManager) : m_session(volumeManager, nullptr) {
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(ZrQuotaManager::kAgentName);
  m_session.open(token);
}

ZrSessionQuotaStore::~ZrSessionQuotaStore() = default;

int ZrSessionQuotaStore::getObject(const ZrDsId& path, std::unique_ptr<ZrObject>& out) {
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_session.getObject(object, path);
  // On a failed read the caller's pointer keeps its old value and the status tells why.
  if (status == ZrVolume::OK) out = std::move(object);
  return status;
}

int ZrSessionQuotaStore::saveObject(ZrObject& object) {
  auto* stored = dynamic_cast<ZrDatastoreObject*>(&object);
  // The cast yields null for an object that is not a ZrDatastoreObject; kError then comes back
  // without a save.
  if (stored == nullptr) return kError;
  return m_session.saveObject(*stored);
}

// ---- ZrSessionAllocatorServices ----

ZrSessionAllocatorServices* ZrSessionAllocatorServices::instance() {
  static ZrSessionAllocatorServices* const services = new ZrSessionAllocatorServices(*ZrVolumeManager::instance());
  return services;
}

// The session is only constructed here; openSession() has to come before saveUser().
ZrSessionAllocatorServices::ZrSessionAllocatorServices(ZrVolumeManager& volumeManager)
    : m_log(zrGetLogger(L"datastore.allocator")), m_volumeManager(volumeManager), m_session(volumeManager, nullptr) {}

ZrSessionAllocatorServices::~ZrSessionAllocatorServices() = default;

int32_t ZrSessionAllocatorServices::getRootVolumeId() {
  ZrVolume* root = m_volumeManager.getVolume(ZrDsId(L"/"));
  // Volume id 0 stands for no root volume.
  return root != nullptr ? static_cast<int32_t>(root->getVolumeId()) : 0;
}

bool ZrSessionAllocatorServices::servesFileServer(const ZrDsId& /*fileServerPath*/) { return false; }

ZrDsId ZrSessionAllocatorServices::nextFileServerPath() { return ZrDsId(); }

void ZrSessionAllocatorServices::openSession(const ZrAuthToken& token) { m_session.open(token); }

void ZrSessionAllocatorServices::closeSession() { m_session.close(); }

// Returns nothing, so a failed save shows up in the log alone and the caller goes on as if it had
// worked.
void ZrSessionAllocatorServices::saveUser(ZrUser& user) {
  const int32_t status = m_session.saveObject(user);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"save of user " << user.getUserId() << L" failed with status " << status);
  }
}
