#include "services/zrsessionallocatorservices.h"

#include "dsid/zrdsid.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "session/zrvolumemanager.h"
#include "user/zruser.h"
#include "volume/zrvolume.h"

ZrSessionAllocatorServices* ZrSessionAllocatorServices::instance() {
  static ZrSessionAllocatorServices* const services = new ZrSessionAllocatorServices(*ZrVolumeManager::instance());
  return services;
}

ZrSessionAllocatorServices::ZrSessionAllocatorServices(ZrVolumeManager& volumeManager)
    : m_log(zrGetLogger(L"datastore.allocator")), m_volumeManager(volumeManager), m_session(volumeManager, nullptr) {}

ZrSessionAllocatorServices::~ZrSessionAllocatorServices() = default;

int32_t ZrSessionAllocatorServices::getRootVolumeId() {
  ZrVolume* root = m_volumeManager.getVolume(ZrDsId(L"/"));
  return root != nullptr ? static_cast<int32_t>(root->getVolumeId()) : 0;
}

bool ZrSessionAllocatorServices::servesFileServer(const ZrDsId& /*fileServerPath*/) { return false; }

ZrDsId ZrSessionAllocatorServices::nextFileServerPath() { return ZrDsId(); }

void ZrSessionAllocatorServices::openSession(const ZrAuthToken& token) { m_session.open(token); }

void ZrSessionAllocatorServices::closeSession() { m_session.close(); }

void ZrSessionAllocatorServices::saveUser(ZrUser& user) {
  const int32_t status = m_session.saveObject(user);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"save of user " << user.getUserId() << L" failed with status " << status);
  }
}
