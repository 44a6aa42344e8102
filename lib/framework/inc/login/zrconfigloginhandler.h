#pragma once
// ZrConfigLoginHandler: a login handler that supplies the login named in
// the configuration's "login" element (attributes "domain", "username",
// "password"), for set-ups driven by configuration alone (tools, the relay
// server's own client). When the core starts it registers itself with the
// login manager, whose login domain becomes the configured one; at clean-up
// it lets the login manager release its saved-login store.
//
// A clear password in a configuration file is readable by anyone who can
// read the file, so "password" is taken only by builds made with the
// ZR_TEST_LOGIN_PASSWORD option (the test builds); other builds ignore it
// with a warning line and hand out the login without a password.
//
// Thread safety: configure and the lifecycle phases run on the thread that
// drives them; the handler operations may be called from any thread (one
// mutex guards the login and the last status).

#include <cstdint>
#include <string>

#include "config/zrconfiglistener.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "login/zrloginhandler.h"
#include "login/zrlogininfo.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrLogger;
class ZrLoginManager;

class ZrConfigLoginHandler : public ZrLoginHandler, public ZrConfigListener, public ZrLifecycleListener {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrConfigLoginHandler";
  // Whether this build takes the clear password from the configuration.
  static const bool kReadsConfiguredPassword;

  // The process's handler, registered for configuration; kept to exit.
  static ZrConfigLoginHandler* instance();

  // A handler of its own for the manager (tests); registered for
  // configuration when asked.
  ZrConfigLoginHandler(ZrLoginManager& manager, bool registerWithConfig);
  ~ZrConfigLoginHandler() override;

  // ---- ZrConfigListener ----
  void configure(ZrConfigElement* root) override ZR_EXCLUDES(m_lock);

  // ---- ZrLifecycleListener ----
  void initialize() override {}
  // Registers with the login manager when a login was configured.
  void start() override ZR_EXCLUDES(m_lock);
  void stop() override {}
  void cleanup() override;

  // ---- ZrLoginHandler ----
  bool getLogin(ZrLoginInfo& login, bool interactive, const std::wstring& defaultDomain) override ZR_EXCLUDES(m_lock);
  void loginStatus(const ZrLoginInfo& login, int32_t status) override ZR_EXCLUDES(m_lock);
  void capability(const ZrCapability& /*capability*/) override {}
  void setMetadataGeneration(int32_t /*generation*/) override {}
  int32_t getMetadataGeneration() override { return -1; }

  bool isConfigured() ZR_EXCLUDES(m_lock);
  int32_t getLastStatus() ZR_EXCLUDES(m_lock);

 private:
  ZrLogger* const m_log;
  ZrLoginManager& m_manager;
  ZrMutex m_lock;
  ZrLoginInfo m_login ZR_GUARDED_BY(m_lock);
  bool m_configured ZR_GUARDED_BY(m_lock) = false;
  int32_t m_status ZR_GUARDED_BY(m_lock) = ZrLoginHandler::kStatusError;
};
