#pragma once
// ZrLoginManager: the process-wide keeper of the current login. Protocol
// channels ask it for credentials (getLogin) and tell it each outcome
// (loginStatus); it caches a login that succeeded, drops it after a refused
// one so that the registered handler is asked again, and passes every
// outcome and capability on to the handler that the client library
// registers.
//
// Thread safety: every operation may be called from any thread; one lock
// guards the cached login and the handler. The handler is called without
// it, except for capability.

#include <cstdint>
#include <mutex>
#include <string>

#include "login/zrlogininfo.h"

class ZrCapability;
class ZrLoginHandler;
class ZrLogger;

class ZrLoginManager {
 public:
  // The domain a login handler is offered when none is configured.
  static constexpr wchar_t kDefaultLoginDomain[] = L"nimbulark.com";

  // The process's manager, created on first use (kept to process exit).
  static ZrLoginManager* instance();

  ZrLoginManager();
  ZrLoginManager(const ZrLoginManager&) = delete;
  ZrLoginManager& operator=(const ZrLoginManager&) = delete;

  // Copies the cached login into login and answers true (false for a
  // disabled one); without one, asks the registered handler, caches what it
  // gives and answers as it did; false without a handler.
  bool getLogin(ZrLoginInfo& login);
  // 0 caches the login; 4, 8 and 13 are failed connections that keep it;
  // any other value drops it. Then tells the registered handler.
  void loginStatus(const ZrLoginInfo& login, int32_t status);
  void capability(const ZrCapability& capability);

  // The registered handler (not owned), or null.
  void setLoginHandler(ZrLoginHandler* handler);
  ZrLoginHandler* getLoginHandler();
  // Forgets the cached login.
  void clearLogin();
  bool hasCachedLogin();
  // The user id of the cached login that is not disabled, else
  // ZrLoginInfo::kNoUserId; never asks the handler, so it cannot block.
  int32_t getUserId();

  // A new local volume is asking the bootstrap server for its id, and later
  // has finished its first filling from the server. Logged at debug2; the
  // handler is not told (it has no such notice yet).
  void notifyVolBootstrapStarting();
  void notifyVolBootstrapDone();

 private:
  std::mutex m_lock;
  ZrLoginHandler* m_handler = nullptr;
  bool m_cached = false;
  ZrLoginInfo m_login;
};
