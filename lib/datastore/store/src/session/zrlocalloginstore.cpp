#include "session/zrlocalloginstore.h"

#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "session/zrdatastorelogininfo.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "volume/zrvolumeexception.h"

namespace {

ZrLogger* loginStoreLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.login_manager");
  return s_log;
}

ZrDsId loginInfoDsId() {
  ZrDsId path;
  ZrDsIdManager::instance()->getLoginInfoDsId(path);
  return path;
}

}  // namespace

void ZrLocalLoginStore::installForProcess() {
  static ZrLocalLoginStore* const s_store = [] {
    auto* store = new ZrLocalLoginStore(*ZrVolumeManager::instance());
    ZrLoginManager::instance()->setSavedLoginStore(store);
    ZrDsIdManager::instance()->setLoginBucketProvider([] { return ZrLoginManager::instance()->getBucketId(); });
    return store;
  }();
  (void)s_store;
}

ZrLocalLoginStore::ZrLocalLoginStore(ZrVolumeManager& volumes) : m_log(loginStoreLog()), m_volumes(volumes) {}

ZrLocalLoginStore::~ZrLocalLoginStore() { close(); }

bool ZrLocalLoginStore::open() {
  ZrMutexLock lock(m_lock);
  return openLocked();
}

bool ZrLocalLoginStore::openLocked() {
  // The volume is looked up on every use: the one the session was opened on
  // may have been unmounted and destroyed since (the client library's
  // replica goes with its client), and its session must not reach it.
  ZrVolume* volume = nullptr;
  bool mounted = true;
  try {
    volume = m_volumes.getVolume(loginInfoDsId());
  } catch (const ZrException&) {
    mounted = false;
  }
  if (m_session && volume == m_volume) return true;
  if (m_session) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"the login's volume changed: closing the local session");
    std::unique_ptr<ZrDatastoreSession> stale = std::move(m_session);
    m_volume = nullptr;
    stale->close();
  }
  if (!mounted) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"No volumes mounted.  Disabling session");
    return false;
  }
  if (volume == nullptr || !volume->isLocal() || !volume->isOpen()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"no local volumes mounted");
    return false;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"opening local session");
  ZrAuthToken token;
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(kAgentName);
  m_session = std::make_unique<ZrDatastoreSession>(volume, nullptr);
  m_session->open(token);
  m_volume = volume;
  return true;
}

bool ZrLocalLoginStore::readLocked(ZrDatastoreLoginInfo& out) {
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_session->getObject(object, loginInfoDsId());
  if (status == ZrVolume::NOT_FOUND) return false;
  if (status != ZrVolume::OK) ZR_THROW(m_log, ZrVolumeException(L"Could not retrieve login object"));
  // A record of another type at the DsId is no saved login.
  auto* saved = dynamic_cast<ZrDatastoreLoginInfo*>(object.get());
  if (saved == nullptr) return false;
  out = *saved;
  return true;
}

bool ZrLocalLoginStore::getSavedLogin(ZrDatastoreLoginInfo& out) {
  ZrMutexLock lock(m_lock);
  return openLocked() && readLocked(out);
}

bool ZrLocalLoginStore::read(ZrLoginInfo& out) {
  ZrMutexLock lock(m_lock);
  ZrDatastoreLoginInfo saved;
  if (!openLocked() || !readLocked(saved)) return false;
  out = saved.getLogin();
  return true;
}

void ZrLocalLoginStore::write(const ZrLoginInfo& login) {
  ZrMutexLock lock(m_lock);
  if (!openLocked()) ZR_THROW(m_log, ZrVolumeException(L"Could not save login object"));
  // The saved record keeps its other fields; only the login changes.
  ZrDatastoreLoginInfo saved;
  if (!readLocked(saved)) saved.setDsId(loginInfoDsId());
  saved.setLogin(login);
  if (m_session->saveObject(saved, 0) != ZrVolume::OK) {
    ZR_THROW(m_log, ZrVolumeException(L"Could not save login object"));
  }
}

void ZrLocalLoginStore::close() {
  std::unique_ptr<ZrDatastoreSession> session;
  {
    ZrMutexLock lock(m_lock);
    session = std::move(m_session);
    m_volume = nullptr;
  }
  if (session) session->close();
}
