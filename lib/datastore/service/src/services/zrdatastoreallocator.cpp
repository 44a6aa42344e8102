#include "services/zrdatastoreallocator.h"

#include <algorithm>

#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "user/zruser.h"
#include "volume/zrvolumeexception.h"

namespace {

// The path whose volume takes new users when none is declared.
const wchar_t kRootPath[] = L"/";

}  // namespace

ZrDatastoreAllocator* ZrDatastoreAllocator::instance() {
  static ZrMutex creationLock;
  static ZrDatastoreAllocator* allocator = nullptr;
  ZrMutexLock guard(creationLock);
  if (!allocator) allocator = new ZrDatastoreAllocator();
  return allocator;
}

ZrDatastoreAllocator::ZrDatastoreAllocator()
    : ZrLifecycleListener(kComponentName), m_log(zrGetLogger(L"datastore.allocator")) {}

ZrDatastoreAllocator::~ZrDatastoreAllocator() = default;

void ZrDatastoreAllocator::addVolume(int32_t volumeId) {
  ZrMutexLock guard(m_lock);
  if (volumeId == 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Volume added without ID specified");
    throw ZrDatastoreException(L"volume added without ID");
  }
  if (std::find(m_volumeIds.begin(), m_volumeIds.end(), volumeId) != m_volumeIds.end()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"Volume ID " << volumeId << L" added more than once in volume manager configuration");
    throw ZrDatastoreException(L"duplicate volume entry");
  }
  m_volumeIds.push_back(volumeId);
  m_cursor = 0;
}

void ZrDatastoreAllocator::removeVolume(int32_t volumeId) {
  ZrMutexLock guard(m_lock);
  const auto found = std::find(m_volumeIds.begin(), m_volumeIds.end(), volumeId);
  if (found == m_volumeIds.end()) return;
  m_volumeIds.erase(found);
  m_cursor = 0;
}

int32_t ZrDatastoreAllocator::allocateVolume() {
  ZrMutexLock guard(m_lock);
  if (m_volumeIds.empty()) {
    Services* const services = m_services.load();
    if (services == nullptr) {
      ZR_THROW(m_log, ZrVolumeException(std::wstring(L"Volume not found for path '") + kRootPath + L"'"));
    }
    const int32_t rootVolumeId = services->getRootVolumeId();
    ZR_LOG(m_log, ZR_LOG_INFO, L"No user volume(s) explicitly configured. Allocating user to the root volume.");
    return rootVolumeId;
  }
  m_cursor = (m_cursor + 1) % m_volumeIds.size();
  return m_volumeIds[m_cursor];
}

bool ZrDatastoreAllocator::ensureFileServer(ZrUser& user) {
  Services* const services = m_services.load();
  const ZrDsId previous = user.getFileServerPath();
  if (services != nullptr && services->servesFileServer(previous)) return true;

  const ZrDsId next = services != nullptr ? services->nextFileServerPath() : ZrDsId();
  user.setFileServerPath(next);
  if (next.isEmpty()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"file server reassign failed for user " << user.getUserId());
    return false;
  }
  services->saveUser(user);
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"Moving user id " << user.getUserId() << L" from file server at " << previous << L" to server at " << next);
  return true;
}

void ZrDatastoreAllocator::start() {
  ZrMutexLock guard(m_lock);
  ZrAuthToken token;
  token.setRoles(token.getRoles() | ZrAuthToken::kSuperUserRole);
  token.setUserId(0);
  token.setAgentName(kAgentName);
  if (Services* const services = m_services.load()) services->openSession(token);
}

void ZrDatastoreAllocator::cleanup() {
  if (Services* const services = m_services.load()) services->closeSession();
}
