#include "authhandler/zruserbootstrap.h"

#include <memory>

#include "acl/zracl.h"
#include "collection/zrcollection.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "user/zruser.h"
#include "volume/zrquotamanager.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* userBootstrapLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.user_bootstrap");
  return log;
}

// Saves the object; false (logged) when the session refuses it.
bool saveBootstrapObject(ZrDatastoreSession& session, ZrDatastoreObject& object) {
  const int32_t status = session.saveObject(object);
  if (status == ZrVolume::OK) return true;
  ZR_LOG_LOC(userBootstrapLog(), ZR_LOG_ERROR,
             L"bootstrap save of " << object.getName() << L" at " << object.getDsId().getPath()
                                   << L" failed with status " << status);
  return false;
}

}  // namespace

// ---- The steps ----

void ZrContactBootstrap::bootstrap(const ZrUser& user) {
  const int32_t bucket = user.getUserId();
  const ZrDsIdManager* ids = ZrDsIdManager::instance();
  struct Group {
    const wchar_t* name;
    void (ZrDsIdManager::*path)(ZrDsId&, int32_t) const;
  };
  const Group groups[] = {
      {kAcceptedSharesName, &ZrDsIdManager::getAcceptedSharesDsId},
      {kPendingSharesName, &ZrDsIdManager::getPendingSharesDsId},
      {kBlockedSharesName, &ZrDsIdManager::getBlockedSharesDsId},
  };
  bool saved = true;
  for (const Group& group : groups) {
    ZrCollection collection;
    ZrDsId path;
    (ids->*group.path)(path, bucket);
    collection.setDsId(path);
    collection.setName(group.name);
    saved = saveBootstrapObject(m_session, collection) && saved;
  }
  if (!saved) throw ZrDatastoreException(L"contact group bootstrap failed");
}

void ZrAclBootstrap::bootstrap(const ZrUser& user) {
  const int32_t bucket = user.getUserId();
  struct List {
    const wchar_t* principal;
    const wchar_t* name;
  };
  const List lists[] = {
      {ZrAcl::kAnonPrincipal, kAnonymousName},
      {ZrAcl::kPublicPrincipal, kPublicName},
  };
  bool saved = true;
  for (const List& list : lists) {
    ZrAcl acl;
    ZrDsId path;
    ZrDsIdManager::instance()->getAclDsId(path, bucket, list.principal);
    acl.setDsId(path);
    acl.setName(list.name);
    saved = saveBootstrapObject(m_session, acl) && saved;
  }
  if (!saved) throw ZrDatastoreException(L"acl bootstrap failed");
}

void UserQuotaBootstrap::bootstrap(const ZrUser& user) {
  ZR_LOG(userBootstrapLog(), ZR_LOG_INFO, L"initializing file quota to " << kInitialFileQuota << L" bytes");
  if (!ZrQuotaManager::instance()->setQuota(static_cast<uint32_t>(user.getUserId()), kInitialFileQuota)) {
    ZR_THROW(userBootstrapLog(), ZrDatastoreException(L"Quota bootstrap failed"));
  }
}

// ---- ZrUserBootstrapManager ----

ZrUserBootstrapManager* ZrUserBootstrapManager::instance() {
  static ZrUserBootstrapManager* const manager = new ZrUserBootstrapManager();
  return manager;
}

ZrUserBootstrapManager::ZrUserBootstrapManager() : m_log(userBootstrapLog()) {}

ZrUserBootstrapManager::~ZrUserBootstrapManager() = default;

void ZrUserBootstrapManager::registerBootstrap(const std::wstring& name, ZrUserBootstrap* bootstrap) {
  ZrMutexLock lock(m_lock);
  m_bootstraps[name] = bootstrap;
}

void ZrUserBootstrapManager::unregisterBootstrap(const std::wstring& name, ZrUserBootstrap* bootstrap) {
  ZrMutexLock lock(m_lock);
  const auto it = m_bootstraps.find(name);
  if (it != m_bootstraps.end() && it->second == bootstrap) m_bootstraps.erase(it);
}

void ZrUserBootstrapManager::bootstrapUser(const ZrUser& user) {
  ZrMutexLock lock(m_lock);
  ZR_LOG(m_log, ZR_LOG_INFO, L"Bootstrapping user " << user);
  for (const auto& [name, bootstrap] : m_bootstraps) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Bootstrapping process " << name);
    bootstrap->bootstrap(user);
  }
}

size_t ZrUserBootstrapManager::getBootstrapCount() {
  ZrMutexLock lock(m_lock);
  return m_bootstraps.size();
}
