/*
 * Gives quota code object reads and saves through one datastore session, opened in the constructor
 * as user 0 with the super user role.
 */
#include "session/zrsessionquotastore.h"

#include "dsobject/zrdatastoreobject.h"
#include "login/zrauthtoken.h"
#include "object/zrobject.h"
#include "session/zrvolumemanager.h"
#include "volume/zrvolume.h"

ZrSessionQuotaStore* ZrSessionQuotaStore::instance() {
  // Built on first use and not deleted, so the session stays open for the life of the process.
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
  // The caller's pointer changes only on OK; any other status leaves it as it was.
  if (status == ZrVolume::OK) out = std::move(object);
  return status;
}

int ZrSessionQuotaStore::saveObject(ZrObject& object) {
  auto* stored = dynamic_cast<ZrDatastoreObject*>(&object);
  // An object of another kind is refused with kError before the session is reached.
  if (stored == nullptr) return kError;
  return m_session.saveObject(*stored);
}
