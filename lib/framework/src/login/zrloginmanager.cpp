#include "login/zrloginmanager.h"

#include "config/zrconfigelement.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrloginhandler.h"
#include "login/zrloginstatusupdatelistener.h"
#include "login/zrsavedloginstore.h"

namespace {

ZrLogger* loginManagerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.login_manager");
  return s_log;
}

// Whether two logins hold the same credentials and identity; the clear
// password, which is never saved, does not count.
bool sameLogin(const ZrLoginInfo& a, const ZrLoginInfo& b) {
  ZrLoginInfo left = a;
  ZrLoginInfo right = b;
  left.setPassword(L"");
  right.setPassword(L"");
  return left == right;
}

// Whether two logins name different accounts.
bool otherAccount(const ZrLoginInfo& a, const ZrLoginInfo& b) {
  return a.getDomain() != b.getDomain() || a.getUserName() != b.getUserName() || a.getUserId() != b.getUserId();
}

}  // namespace

ZrLoginManager* ZrLoginManager::instance() {
  static ZrLoginManager* const s_manager = new ZrLoginManager(true);
  return s_manager;
}

ZrLoginManager::ZrLoginManager(bool registerWithConfig)
    : ZrConfigListener(kComponentName, registerWithConfig), m_log(loginManagerLog()) {
  ZrMutexLock lock(m_lock);
  m_agentVersion = ZrVersion(kDefaultAgentMajor, 0, 0, 0, 0);
}

ZrLoginManager::~ZrLoginManager() = default;

void ZrLoginManager::refreshIdentity(bool force) {
  if (!force && m_bucketId != kNoBucket) return;
  m_bucketId = m_login.getUserId();
  m_displayName = m_login.getDisplayName();
}

// ---- Credentials and outcomes ----

bool ZrLoginManager::getLogin(ZrLoginInfo& login) {
  bool cached = false;
  {
    ZrMutexLock lock(m_lock);
    cached = m_loginCached;
  }
  if (cached || tryCacheSavedLogin()) {
    ZrMutexLock lock(m_lock);
    if (m_loginCached) {
      if (m_login.isDisabled()) return false;
      login = m_login;
      return true;
    }
  }
  ZrLoginHandler* handler = nullptr;
  {
    ZrMutexLock lock(m_lock);
    handler = m_handler;
    if (handler == nullptr) return false;
    if (m_savedLoginInvalid) {
      login.setUserId(m_bucketId);
      login.setUserName(m_login.getUserName());
      login.setDisplayName(m_displayName);
    }
  }
  if (!handler->getLogin(login, false, kDefaultLoginDomain)) return false;
  ZrMutexLock lock(m_lock);
  m_login = login;
  refreshIdentity(false);
  m_loginCached = true;
  return true;
}

void ZrLoginManager::onLoginStatus(const ZrLoginInfo& login, int32_t status) {
  ZrLoginHandler* handler = nullptr;
  {
    ZrMutexLock lock(m_lock);
    handler = m_handler;
  }
  bool save = false;
  switch (status) {
    case ZrLoginHandler::kStatusSucceeded: {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Login succeeded");
      // The digest is what is kept: the clear password goes.
      ZrLoginInfo next = login;
      next.setPassword(L"");
      ZrLoginInfo cached;
      bool changed = false;
      {
        ZrMutexLock lock(m_lock);
        changed = m_loginCached && !sameLogin(next, m_login);
        cached = m_login;
      }
      if (changed && handler != nullptr && !handler->confirmLoginChange(cached, next)) {
        ZR_LOG(m_log, ZR_LOG_INFO, L"login change refused; keeping " << cached.toString());
        return;
      }
      ZrMutexLock lock(m_lock);
      // Another account takes over the identity: its bucket, not the first
      // user's, is where this client works from now on.
      const bool switched = m_bucketId != kNoBucket && otherAccount(cached, next);
      m_login = next;
      refreshIdentity(switched);
      m_loginCached = true;
      save = true;
      break;
    }
    case ZrLoginHandler::kStatusError:
    case ZrLoginHandler::kStatusConnection:
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Failed connection");
      break;
    case ZrLoginHandler::kStatusRedirect:
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Failed connection: Redirect connection needed");
      break;
    default: {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Login failed");
      ZrMutexLock lock(m_lock);
      m_loginCached = false;
      m_savedLoginInvalid = true;
      break;
    }
  }
  if (save) {
    try {
      saveCachedLogin();
    } catch (const ZrException&) {
      // The store logged what it threw; the login stays cached.
    }
  }
  notifyListeners(status);
  if (handler != nullptr) handler->loginStatus(login, status);
}

void ZrLoginManager::forwardCapability(const ZrCapability& capability) {
  // Under the lock, so a handler being cleared is not called afterwards.
  ZrMutexLock lock(m_lock);
  if (m_handler != nullptr) m_handler->capability(capability);
}

void ZrLoginManager::notifyListeners(int32_t status) {
  ZrMutexLock lock(m_listenersLock);
  for (ZrLoginStatusUpdateListener* listener : m_statusListeners) listener->loginStatus(status);
}

// ---- The logged-in user ----

bool ZrLoginManager::identityAvailable() {
  {
    ZrMutexLock lock(m_lock);
    if (m_bucketId != kNoBucket) return true;
  }
  if (!tryCacheSavedLogin()) return false;
  ZrMutexLock lock(m_lock);
  return m_bucketId != kNoBucket;
}

int32_t ZrLoginManager::getBucketId() {
  if (!identityAvailable()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"working path unavailable");
    return kNoBucket;
  }
  ZrMutexLock lock(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"bucketId " << m_bucketId);
  return m_bucketId;
}

int32_t ZrLoginManager::getUserId() {
  ZrMutexLock lock(m_lock);
  if (m_bucketId != kNoBucket || m_loginCached) return m_bucketId;
  ZR_LOG(m_log, ZR_LOG_INFO, L"user id not available");
  return kNoBucket;
}

std::wstring ZrLoginManager::getDisplayName() {
  if (!identityAvailable()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"display name not available");
    return std::wstring();
  }
  ZrMutexLock lock(m_lock);
  return m_displayName;
}

std::wstring ZrLoginManager::getUserName() {
  bool known = false;
  {
    ZrMutexLock lock(m_lock);
    known = m_bucketId != kNoBucket || m_loginCached;
  }
  if (!known && !tryCacheSavedLogin()) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"user name not available");
    return std::wstring();
  }
  ZrMutexLock lock(m_lock);
  return m_login.getUserName();
}

void ZrLoginManager::getPasswordHash(std::vector<uint8_t>& hash) {
  bool cached = false;
  {
    ZrMutexLock lock(m_lock);
    cached = m_loginCached;
  }
  if (!cached && !tryCacheSavedLogin()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"password hash not available");
    return;
  }
  ZrMutexLock lock(m_lock);
  hash = m_login.getPasswordHash();
}

bool ZrLoginManager::hasCachedLogin() {
  ZrMutexLock lock(m_lock);
  return m_loginCached;
}

void ZrLoginManager::clearLogin() {
  ZrMutexLock lock(m_lock);
  m_loginCached = false;
}

void ZrLoginManager::forgetUser() {
  ZrMutexLock lock(m_lock);
  m_loginCached = false;
  m_savedLoginInvalid = false;
  m_datastoreAccessEnabled = false;
  m_login = ZrLoginInfo();
  m_bucketId = kNoBucket;
  m_displayName.clear();
}

// ---- The saved login ----

void ZrLoginManager::setSavedLoginStore(ZrSavedLoginStore* store) {
  ZrMutexLock lock(m_lock);
  m_store = store;
}

ZrSavedLoginStore* ZrLoginManager::openStore() {
  ZrSavedLoginStore* store = nullptr;
  {
    ZrMutexLock lock(m_lock);
    if (!m_datastoreAccessEnabled) return nullptr;
    store = m_store;
  }
  return store != nullptr && store->open() ? store : nullptr;
}

bool ZrLoginManager::getSavedLogin(ZrLoginInfo& out) {
  ZrSavedLoginStore* store = openStore();
  if (store == nullptr) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"getSavedLogin - no local session");
    return false;
  }
  if (!store->read(out)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Saved login unavailable");
    return false;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Retrieved saved login");
  return true;
}

bool ZrLoginManager::cacheSavedLogin() {
  {
    ZrMutexLock lock(m_lock);
    if (m_savedLoginInvalid) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"saved login invalid - not caching");
      return false;
    }
  }
  ZrLoginInfo saved;
  if (!getSavedLogin(saved)) return false;
  ZrMutexLock lock(m_lock);
  if (m_loginCached) return true;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"caching saved login");
  m_login = saved;
  refreshIdentity(false);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"m_loginCached is " << m_login.toString());
  m_loginCached = true;
  return true;
}

bool ZrLoginManager::tryCacheSavedLogin() {
  try {
    return cacheSavedLogin();
  } catch (const ZrException&) {
    // The store logged what it threw: no saved login can be had now.
    return false;
  }
}

void ZrLoginManager::saveCachedLogin() {
  ZrSavedLoginStore* store = openStore();
  if (store == nullptr) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"saveCachedLogin - no local session");
    return;
  }
  ZrLoginInfo saved;
  const bool haveSaved = store->read(saved);
  ZrLoginInfo current;
  {
    ZrMutexLock lock(m_lock);
    current = m_login;
  }
  if (haveSaved && sameLogin(saved, current)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"saved login up to date");
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Updating saved login");
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"m_loginCached is " << current.toString());
  {
    ZrMutexLock lock(m_lock);
    m_savedLoginInvalid = false;
  }
  store->write(current);
}

void ZrLoginManager::enableDatastoreAccess() {
  bool cached = false;
  {
    ZrMutexLock lock(m_lock);
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"enabling datastore access");
    m_datastoreAccessEnabled = true;
    cached = m_loginCached;
  }
  try {
    if (cached) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Saving cached login");
      saveCachedLogin();
    } else {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Caching saved login");
      cacheSavedLogin();
    }
  } catch (const ZrException&) {
    // The store logged what it threw; the volumes stay usable.
  }
}

void ZrLoginManager::disableLogin() {
  ZrSavedLoginStore* store = openStore();
  if (store == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"disableLogin: no local session");
    return;
  }
  ZrLoginInfo saved;
  if (!store->read(saved)) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"disableLogin: no saved login");
    return;
  }
  if (saved.isDisabled()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"login already disabled");
    return;
  }
  ZrLoginInfo disabled;
  disabled.setUserId(saved.getUserId());
  disabled.setDisabled(true);
  {
    ZrMutexLock lock(m_lock);
    m_login = disabled;
    m_savedLoginInvalid = false;
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"login disabled. m_loginCached is " << m_login.toString());
  }
  store->write(disabled);
}

void ZrLoginManager::closeSavedLoginStore() {
  ZrSavedLoginStore* store = nullptr;
  {
    ZrMutexLock lock(m_lock);
    store = m_store;
  }
  if (store != nullptr) store->close();
}

// ---- Handler and listeners ----

void ZrLoginManager::setLoginHandler(ZrLoginHandler* handler) {
  ZrMutexLock lock(m_lock);
  m_handler = handler;
}

ZrLoginHandler* ZrLoginManager::clearLoginHandler() {
  ZrMutexLock lock(m_lock);
  ZrLoginHandler* previous = m_handler;
  m_handler = nullptr;
  return previous;
}

ZrLoginHandler* ZrLoginManager::getLoginHandler() {
  ZrMutexLock lock(m_lock);
  return m_handler;
}

void ZrLoginManager::registerLogStatusListner(ZrLoginStatusUpdateListener* listener) {
  if (listener == nullptr) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Fail registering LogStatusListner " << 0 << L" to " << static_cast<void*>(this));
    return;
  }
  ZrMutexLock lock(m_listenersLock);
  m_statusListeners.insert(listener);
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         L"registerLogStatusListner " << static_cast<void*>(listener) << L" to " << static_cast<void*>(this));
}

void ZrLoginManager::unregisterLogStatusListner(ZrLoginStatusUpdateListener* listener) {
  ZrMutexLock lock(m_listenersLock);
  m_statusListeners.erase(listener);
}

void ZrLoginManager::notifyVolBootstrapStarting() {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyVolBootstrapStarting");
  ZrLoginHandler* handler = getLoginHandler();
  if (handler != nullptr) handler->volBootstrapStarting();
}

void ZrLoginManager::notifyVolBootstrapDone() {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"notifyVolBootstrapDone");
  ZrLoginHandler* handler = getLoginHandler();
  if (handler != nullptr) handler->volBootstrapDone();
}

// ---- Configuration ----

void ZrLoginManager::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  ZrMutexLock lock(m_lock);
  if (ZrConfigElementPtr element = root->getChild(L"login_manager", false)) {
    const std::wstring admin = element->getAttribute(L"admin_hostname", false);
    if (!admin.empty()) {
      m_adminHostname = admin;
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             L"Setting login manager admin hostname (to be used in ManageAcctDlg) to " << m_adminHostname);
    }
    // A false value leaves an earlier true as it was.
    if (element->getBoolAttribute(L"do_autologin", false, false)) {
      m_autoLogin = true;
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Autologin set to true");
    }
  }
  if (ZrConfigElementPtr agent = root->getChild(L"agent", false)) {
    const auto major = static_cast<uint8_t>(agent->getIntAttribute(L"majorVersion", false, 0));
    const auto minor = static_cast<uint8_t>(agent->getIntAttribute(L"minorVersion", false, 0));
    const auto revision = static_cast<uint8_t>(agent->getIntAttribute(L"revisionVersion", false, 0));
    ZR_LOG(m_log, ZR_LOG_INFO, L"agent majorversion = " << static_cast<int>(major));
    ZR_LOG(m_log, ZR_LOG_INFO, L"agent minorVersion = " << static_cast<int>(minor));
    ZR_LOG(m_log, ZR_LOG_INFO, L"agent revisionVersion = " << static_cast<int>(revision));
    ZR_LOG(m_log, ZR_LOG_INFO, L"agent buildDate = " << kAgentBuildDate);
    ZR_LOG(m_log, ZR_LOG_INFO, L"agent build = " << kAgentBuild);
    m_agentVersion = ZrVersion(major, minor, revision, kAgentBuild, kAgentBuildDate);
  }
}

void ZrLoginManager::setLoginDomain(const std::wstring& domain) {
  ZrMutexLock lock(m_lock);
  m_loginDomain = domain;
}

std::wstring ZrLoginManager::getLoginDomain() {
  ZrMutexLock lock(m_lock);
  return m_loginDomain;
}

std::wstring ZrLoginManager::getAdminHostname() {
  ZrMutexLock lock(m_lock);
  return m_adminHostname;
}

bool ZrLoginManager::getAutoLogin() {
  ZrMutexLock lock(m_lock);
  return m_autoLogin;
}

ZrVersion ZrLoginManager::getAgentVersion() {
  ZrMutexLock lock(m_lock);
  return m_agentVersion;
}
