#pragma once
// ZrLoginManager: the process-wide keeper of the logged-in user. It caches
// the user's login (domain, user name, password salt and digest, display
// name, user id), keeps it in a saved-login store so that it survives a
// restart, and tells every component who is logged in: the user id, which is
// also the user's bucket id, the display name, the user name and the
// password digest.
//
// Protocol channels ask it for credentials (getLogin) and report each
// outcome (onLoginStatus); without a cached or saved login it asks the
// registered ZrLoginHandler (the client library, or ZrConfigLoginHandler in
// configuration-driven set-ups). A refused login marks the saved login
// invalid, so the handler is asked again; a successful one is cached and
// saved. A successful login of another account while one is cached replaces
// it only when the handler confirms the change, and then the identity (user
// id, bucket id, display name) becomes the new account's.
//
// The saved login lives in the datastore, which the framework cannot reach:
// the datastore installs the store (setSavedLoginStore) and the volume
// manager enables its use once the local volumes are open
// (enableDatastoreAccess). Until then nothing is read or saved.
//
// Thread safety: every operation may be called from any thread. One mutex
// guards the state; the store and the handler are called without it (the
// state may change meanwhile: the later writer wins). A second mutex guards
// the status listeners, taken alone. getUserId never reads the store: the
// local volume asks for it while it holds its own locks.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config/zrconfiglistener.h"
#include "login/zrlogininfo.h"
#include "object/zrversion.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrCapability;
class ZrLoginHandler;
class ZrLoginStatusUpdateListener;
class ZrLogger;
class ZrSavedLoginStore;

class ZrLoginManager : public ZrConfigListener {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrLoginManager";
  // The domain a login handler is offered when none is configured.
  static constexpr wchar_t kDefaultLoginDomain[] = L"nimbulark.com";
  // The agent version's fixed parts and its default major number.
  static constexpr uint8_t kDefaultAgentMajor = 4;
  static constexpr uint32_t kAgentBuild = 122879;
  static constexpr uint32_t kAgentBuildDate = 20140122;
  static constexpr int32_t kNoBucket = -1;

  // The process's manager, created on first use and registered for
  // configuration; kept to process exit.
  static ZrLoginManager* instance();

  // A manager of its own (tests); registered for configuration when asked.
  explicit ZrLoginManager(bool registerWithConfig = false);
  ZrLoginManager(const ZrLoginManager&) = delete;
  ZrLoginManager& operator=(const ZrLoginManager&) = delete;
  ~ZrLoginManager() override;

  // ---- Credentials and outcomes (protocol channels) ----
  // The cached login, or the saved one, copied into login: true unless it is
  // disabled. Without either, asks the handler (after a refused login with
  // the known user id, user name and display name filled in), caches what
  // it gives and answers as it did; false without a handler.
  bool getLogin(ZrLoginInfo& login) ZR_EXCLUDES(m_lock);
  // 0 caches and saves the login (another account only when the handler
  // confirms); 4, 8 and 13 are failed connections that change nothing; any
  // other status drops the cached login and marks the saved one invalid.
  // Then tells the status listeners and the handler.
  void onLoginStatus(const ZrLoginInfo& login, int32_t status) ZR_EXCLUDES(m_lock);
  // The protocol's name for onLoginStatus.
  void loginStatus(const ZrLoginInfo& login, int32_t status) { onLoginStatus(login, status); }
  // Hands the capability to the handler, if any.
  void forwardCapability(const ZrCapability& capability) ZR_EXCLUDES(m_lock);
  // The protocol's name for forwardCapability.
  void capability(const ZrCapability& capability) { forwardCapability(capability); }

  // ---- The logged-in user ----
  // The user's bucket id (the user id); kNoBucket while nobody is known.
  int32_t getBucketId() ZR_EXCLUDES(m_lock);
  // The bucket id of a cached login or a known user; never reads the store.
  int32_t getUserId() ZR_EXCLUDES(m_lock);
  std::wstring getDisplayName() ZR_EXCLUDES(m_lock);
  std::wstring getUserName() ZR_EXCLUDES(m_lock);
  // Leaves hash unchanged when no login is known.
  void getPasswordHash(std::vector<uint8_t>& hash) ZR_EXCLUDES(m_lock);
  bool hasCachedLogin() ZR_EXCLUDES(m_lock);
  // Forgets the cached login (the identity stays).
  void clearLogin() ZR_EXCLUDES(m_lock);
  // The client that worked for the user has ended and its volumes are
  // closed: the cached login, the identity and the mark of a refused saved
  // login go, and no store is read until the next client's volumes are open
  // (enableDatastoreAccess). The next client, maybe another user's, then
  // signs in with its own saved login or its host's credentials.
  void forgetUser() ZR_EXCLUDES(m_lock);

  // ---- The saved login ----
  // The store (not owned; null removes it). Installed by the datastore.
  void setSavedLoginStore(ZrSavedLoginStore* store) ZR_EXCLUDES(m_lock);
  // The local volumes are open: saves the cached login, or caches the saved
  // one. A failure of the store is logged, not thrown.
  void enableDatastoreAccess() ZR_EXCLUDES(m_lock);
  // The saved login into out: false when there is none or no store can be
  // used. Throws the store's ZrException when it cannot be read.
  bool getSavedLogin(ZrLoginInfo& out) ZR_EXCLUDES(m_lock);
  // Saves the cached login unless the saved one equals it. Throws the
  // store's ZrException on a failure.
  void saveCachedLogin() ZR_EXCLUDES(m_lock);
  // The device was wiped: the saved and the cached login keep only the user
  // id and are marked disabled, so getLogin answers false until a new login
  // is saved.
  void disableLogin() ZR_EXCLUDES(m_lock);
  // Releases the store's resources (the configuration handler's clean-up).
  void closeSavedLoginStore() ZR_EXCLUDES(m_lock);

  // ---- Handler and listeners ----
  // The registered handler (not owned), or null.
  void setLoginHandler(ZrLoginHandler* handler) ZR_EXCLUDES(m_lock);
  // Removes the handler and returns it.
  ZrLoginHandler* clearLoginHandler() ZR_EXCLUDES(m_lock);
  ZrLoginHandler* getLoginHandler() ZR_EXCLUDES(m_lock);
  // Adds a listener (not owned; once); null only logs.
  void registerLogStatusListner(ZrLoginStatusUpdateListener* listener) ZR_EXCLUDES(m_listenersLock);
  void unregisterLogStatusListner(ZrLoginStatusUpdateListener* listener) ZR_EXCLUDES(m_listenersLock);

  // A new local volume is asking the bootstrap server for its id, and later
  // has finished; the handler is told.
  void notifyVolBootstrapStarting() ZR_EXCLUDES(m_lock);
  void notifyVolBootstrapDone() ZR_EXCLUDES(m_lock);

  // ---- Configuration ----
  // "login_manager" (admin_hostname, do_autologin) and "agent" (the version).
  void configure(ZrConfigElement* root) override ZR_EXCLUDES(m_lock);
  void setLoginDomain(const std::wstring& domain) ZR_EXCLUDES(m_lock);
  std::wstring getLoginDomain() ZR_EXCLUDES(m_lock);
  std::wstring getAdminHostname() ZR_EXCLUDES(m_lock);
  bool getAutoLogin() ZR_EXCLUDES(m_lock);
  ZrVersion getAgentVersion() ZR_EXCLUDES(m_lock);

 private:
  // Takes the identity of the login while none is known, or when force is
  // set (a confirmed change of account).
  void refreshIdentity(bool force) ZR_REQUIRES(m_lock);
  // The usable store, opened; null (logged) when there is none.
  ZrSavedLoginStore* openStore() ZR_EXCLUDES(m_lock);
  // Caches the saved login unless it is marked invalid; true when a login
  // is cached afterwards.
  bool cacheSavedLogin() ZR_EXCLUDES(m_lock);
  // cacheSavedLogin, a store that cannot be read counting as none.
  bool tryCacheSavedLogin() ZR_EXCLUDES(m_lock);
  // Whether the identity is known, caching the saved login when needed.
  bool identityAvailable() ZR_EXCLUDES(m_lock);
  void notifyListeners(int32_t status) ZR_EXCLUDES(m_listenersLock);

  ZrLogger* const m_log;

  ZrMutex m_lock;
  ZrSavedLoginStore* m_store ZR_GUARDED_BY(m_lock) = nullptr;
  ZrLoginHandler* m_handler ZR_GUARDED_BY(m_lock) = nullptr;
  bool m_loginCached ZR_GUARDED_BY(m_lock) = false;
  bool m_savedLoginInvalid ZR_GUARDED_BY(m_lock) = false;
  bool m_datastoreAccessEnabled ZR_GUARDED_BY(m_lock) = false;
  ZrLoginInfo m_login ZR_GUARDED_BY(m_lock);
  int32_t m_bucketId ZR_GUARDED_BY(m_lock) = kNoBucket;
  std::wstring m_displayName ZR_GUARDED_BY(m_lock);
  std::wstring m_loginDomain ZR_GUARDED_BY(m_lock);
  std::wstring m_adminHostname ZR_GUARDED_BY(m_lock);
  bool m_autoLogin ZR_GUARDED_BY(m_lock) = false;
  ZrVersion m_agentVersion ZR_GUARDED_BY(m_lock);

  ZrMutex m_listenersLock;
  std::set<ZrLoginStatusUpdateListener*> m_statusListeners ZR_GUARDED_BY(m_listenersLock);
};
