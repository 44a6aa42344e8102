#include "login/zrconfigloginhandler.h"

#include "config/zrconfigelement.h"
#include "log/zrlog.h"
#include "login/zrloginmanager.h"

namespace {

ZrLogger* configLoginLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.login_manager");
  return s_log;
}

}  // namespace

#ifdef ZR_TEST_LOGIN_PASSWORD
const bool ZrConfigLoginHandler::kReadsConfiguredPassword = true;
#else
const bool ZrConfigLoginHandler::kReadsConfiguredPassword = false;
#endif

ZrConfigLoginHandler* ZrConfigLoginHandler::instance() {
  static ZrConfigLoginHandler* const s_handler = new ZrConfigLoginHandler(*ZrLoginManager::instance(), true);
  return s_handler;
}

ZrConfigLoginHandler::ZrConfigLoginHandler(ZrLoginManager& manager, bool registerWithConfig)
    : ZrConfigListener(kComponentName, registerWithConfig),
      ZrLifecycleListener(kComponentName),
      m_log(configLoginLog()),
      m_manager(manager) {}

ZrConfigLoginHandler::~ZrConfigLoginHandler() = default;

void ZrConfigLoginHandler::configure(ZrConfigElement* root) {
  ZrConfigElementPtr element = root != nullptr ? root->getChild(L"login", false) : nullptr;
  if (element == nullptr) return;
  ZrMutexLock lock(m_lock);
  m_login.setDomain(element->getAttribute(L"domain", false));
  m_login.setUserName(element->getAttribute(L"username", false));
  const std::wstring password = element->getAttribute(L"password", false);
  if (kReadsConfiguredPassword) {
    m_login.setPassword(password);
  } else if (!password.empty()) {
    ZR_LOG(m_log, ZR_LOG_WARNING,
           L"the configured login's clear password is ignored: only test builds read it (ZR_TEST_LOGIN_PASSWORD)");
  }
  m_configured = true;
}

void ZrConfigLoginHandler::start() {
  std::wstring domain;
  {
    ZrMutexLock lock(m_lock);
    if (!m_configured) return;
    ZR_LOG(m_log, ZR_LOG_INFO, L"Registering login via configuration: " << m_login.toString());
    domain = m_login.getDomain();
  }
  m_manager.setLoginDomain(domain);
  m_manager.setLoginHandler(this);
}

void ZrConfigLoginHandler::cleanup() { m_manager.closeSavedLoginStore(); }

bool ZrConfigLoginHandler::getLogin(ZrLoginInfo& login, bool, const std::wstring&) {
  ZrMutexLock lock(m_lock);
  login = m_login;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"getLogin() called: " << m_login.toString());
  return true;
}

void ZrConfigLoginHandler::loginStatus(const ZrLoginInfo&, int32_t status) {
  ZrMutexLock lock(m_lock);
  m_status = status;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"login status: " << status);
}

bool ZrConfigLoginHandler::isConfigured() {
  ZrMutexLock lock(m_lock);
  return m_configured;
}

int32_t ZrConfigLoginHandler::getLastStatus() {
  ZrMutexLock lock(m_lock);
  return m_status;
}
