#include "session/zrsessionquotastore.h"

#include "dsobject/zrdatastoreobject.h"
#include "login/zrauthtoken.h"
#include "session/zrdatastoresession.h"
#include "volume/zrvolume.h"

namespace {

// A volume status as the quota manager's store reports it.
int storeStatus(int32_t volumeStatus) {
  switch (volumeStatus) {
    case ZrVolume::OK:
      return ZrQuotaManager::RecordStore::kOk;
    case ZrVolume::NOT_FOUND:
      return ZrQuotaManager::RecordStore::kNotFound;
    default:
      return ZrQuotaManager::RecordStore::kError;
  }
}

}  // namespace

ZrSessionQuotaStore::ZrSessionQuotaStore(ZrVolumeManager& volumeManager, ZrTaskManager* callbackTaskManager)
    : m_session(std::make_unique<ZrDatastoreSession>(volumeManager, callbackTaskManager)) {}

ZrSessionQuotaStore::~ZrSessionQuotaStore() { close(); }

void ZrSessionQuotaStore::open() {
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(ZrQuotaManager::kAgentName);
  m_session->open(token);
}

void ZrSessionQuotaStore::close() { m_session->close(); }

int ZrSessionQuotaStore::getObject(const ZrDsId& path, std::unique_ptr<ZrObject>& out) {
  if (!m_session->isOpen()) return kError;
  std::unique_ptr<ZrDatastoreObject> object;
  const int status = storeStatus(m_session->getObject(object, path));
  if (status == kOk) out = std::move(object);
  return status;
}

int ZrSessionQuotaStore::saveObject(ZrObject& object) {
  auto* stored = dynamic_cast<ZrDatastoreObject*>(&object);
  if (stored == nullptr || !m_session->isOpen()) return kError;
  return storeStatus(m_session->saveObject(*stored));
}
