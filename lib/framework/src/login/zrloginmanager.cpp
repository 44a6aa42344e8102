#include "login/zrloginmanager.h"

#include "log/zrlog.h"
#include "login/zrloginhandler.h"

namespace {

ZrLogger* loginLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.login_manager");
  return s_log;
}

}  // namespace

ZrLoginManager* ZrLoginManager::instance() {
  static std::mutex creationLock;
  static ZrLoginManager* manager = nullptr;
  std::lock_guard<std::mutex> guard(creationLock);
  if (manager == nullptr) manager = new ZrLoginManager();
  return manager;
}

ZrLoginManager::ZrLoginManager() = default;

bool ZrLoginManager::getLogin(ZrLoginInfo& login) {
  ZrLoginHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_cached) {
      if (m_login.isDisabled()) return false;
      login = m_login;
      return true;
    }
    handler = m_handler;
  }
  if (handler == nullptr) return false;
  ZrLoginInfo given;
  if (!handler->getLogin(given, false, kDefaultLoginDomain)) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  m_login = given;
  m_cached = true;
  login = given;
  return true;
}

void ZrLoginManager::loginStatus(const ZrLoginInfo& login, int32_t status) {
  ZrLoginHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    switch (status) {
      case ZrLoginHandler::kStatusSucceeded:
        ZR_LOG(loginLog(), ZR_LOG_INFO, L"Login succeeded");
        // The digest is what is kept: the clear password is gone by now.
        m_login = login;
        m_login.setPassword(L"");
        m_cached = true;
        break;
      case ZrLoginHandler::kStatusError:
      case ZrLoginHandler::kStatusConnection:
        ZR_LOG(loginLog(), ZR_LOG_INFO, L"Failed connection");
        break;
      case ZrLoginHandler::kStatusRedirect:
        ZR_LOG(loginLog(), ZR_LOG_INFO, L"Failed connection: Redirect connection needed");
        break;
      default:
        ZR_LOG(loginLog(), ZR_LOG_INFO, L"Login failed");
        m_cached = false;
        m_login.clear();
        break;
    }
    handler = m_handler;
  }
  if (handler != nullptr) handler->loginStatus(login, status);
}

void ZrLoginManager::capability(const ZrCapability& capability) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_handler != nullptr) m_handler->capability(capability);
}

void ZrLoginManager::setLoginHandler(ZrLoginHandler* handler) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_handler = handler;
}

ZrLoginHandler* ZrLoginManager::getLoginHandler() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_handler;
}

void ZrLoginManager::clearLogin() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_cached = false;
  m_login.clear();
}

bool ZrLoginManager::hasCachedLogin() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_cached;
}

int32_t ZrLoginManager::getUserId() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_cached && !m_login.isDisabled() ? m_login.getUserId() : ZrLoginInfo::kNoUserId;
}

void ZrLoginManager::notifyVolBootstrapStarting() { ZR_LOG(loginLog(), ZR_LOG_DEBUG2, L"notifyVolBootstrapStarting"); }

void ZrLoginManager::notifyVolBootstrapDone() { ZR_LOG(loginLog(), ZR_LOG_DEBUG2, L"notifyVolBootstrapDone"); }
