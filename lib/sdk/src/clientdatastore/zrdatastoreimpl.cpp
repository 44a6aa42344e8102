/*
 * Runs the client datastore from configuration to teardown and tells the host's listeners about
 * its state. Most setters only record values; open hands them to the assembly, starts the
 * lifecycle and creates the session, and shutdown takes all this down. Login results, platform
 * events and connectivity checks end in deliverStatus, which needs a scope held on m_anchor. Once
 * the destructor or cancelOpen has invalidated that anchor, no further status reaches a listener.
 * The object is also the connection manager's redirect store and keeps the metadata generation,
 * both through short super-user sessions on the replica.
 */
#include "clientdatastore/zrdatastoreimpl.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>

#include "api/zrauthhandler.h"
#include "api/zrconnectionlistener.h"
#include "api/zrsessionlistener.h"
#include "api/zrsyncerrorlistener.h"
#include "cache/zrfilecachename.h"
#include "clientdatastore/zrconnectionstatus.h"
#include "clientdatastore/zrcoreassembly.h"
#include "clientdatastore/zrloginstatustable.h"
#include "clientdatastore/zrnetworkstate.h"
#include "clientsession/zrsessionimpl.h"
#include "clientsession/zrwidecopy.h"
#include "config/zrconfigelement.h"
#include "config/zrconfigmanager.h"
#include "constants/zrstartupconstants.h"
#include "credentials/zrauthinfoimpl.h"
#include "credentials/zrmanualauthhandlerimpl.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreredirectinfo.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "handshake/zrcapability.h"
#include "lifecycle/zrlifecyclemanager.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrlogininfo.h"
#include "login/zrloginmanager.h"
#include "message/zrmessageobjecttypes.h"
#include "notify/zrtasknotificationpolicy.h"
#include "previousmember/zrmetadatageneration.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "session/zrprivatefiles.h"
#include "session/zrvolumemanager.h"
#include "syncmanager/zrsyncmanager.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"
#include "update/zrupdatemanager.h"
#include "util/zrosversionchecker.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"
#include "volume/zrvolumeexception.h"
#include "zrcorecomponents.h"
#include "zrdatastorecomponents.h"
#include "zrfslinkobjecttypes.h"
#include "zrkingfisherobjecttypes.h"

namespace ZRIMPL {

namespace {

// The configuration element whose presence turns stop points on.
constexpr wchar_t kStopPointElement[] = L"stop_point_processing";
// The agent name of the datastore's own sessions.
constexpr wchar_t kDatastoreAgentName[] = L"ZrDatastoreImpl";

// The core's components join the lifecycle once per process.
void registerClientCoreComponents() {
  static std::once_flag registered;
  // A thread that comes while another is still registering waits here, so every caller returns
  // with the components registered. If the lambda throws, the flag stays unset and the next call
  // tries again.
  std::call_once(registered, [] {
    zrRegisterDatastoreCoreComponents();
    zrRegisterKingfisherObjectTypes();
    zrRegisterFsLinkObjectTypes();
    registerCoreComponents();
  });
}

// The token of the datastore's own sessions (metadata generation, redirect
// store): the internal user, super-user role.
ZrAuthToken datastoreToken() {
  ZrAuthToken token;
  token.setAgentName(kDatastoreAgentName);
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  return token;
}

std::wstring joinDataPath(const std::wstring& dataDir, const wchar_t* name) {
  // Both "/data" and "/data/" joined with "x" give "/data/x"; an empty directory gives "/x".
  if (!dataDir.empty() && dataDir.back() == L'/') return dataDir + name;
  return dataDir + L"/" + name;
}

// The replica mounted at "/", or null while none is (the login of a new
// replica's volume id comes before its mount).
ZrVolume* datastoreRootVolume() {
  try {
    return ZrVolumeManager::instance()->getVolume(ZrDsId(ZrDatastoreImpl::kRootMountPoint));
  } catch (const ZrVolumeException&) {
    // Only ZrVolumeException becomes null; any other exception goes on to the caller.
    return nullptr;
  }
}

// Whether a file exists that users other than its owner may write.
bool configOthersMayWrite(const std::wstring& path) {
  struct stat status {};
  // A path that cannot be examined, such as a missing file, counts as not writable by others, so
  // it causes no warning.
  if (::stat(zr::toSystemPath(path).c_str(), &status) != 0) return false;
  // Mode 0664 has the group write bit and gives true; 0644 has neither bit and gives false.
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

// Takes the result of the probe that runConnectivityCheck starts. If the probe host was reached,
// the network works without a proxy and the fault lies with the service; if not, a proxy error is
// reported. The scope comes before any use of m_datastore, since the result may arrive after the
// datastore is gone.
void ZrDatastoreImpl::ProxyRequiredFunctor::operator()(bool reached) {
  ZrWeakHandle::Scope scope(m_handle);
  if (!scope) return;
  ZR_LOG(m_datastore->m_log, ZR_LOG_INFO, L"ZrDatastoreImpl::ProxyRequiredFunctor bProxyUnnecessary=" << reached);
  m_datastore->deliverStatus(reached ? ZrConnectionStatus::kServiceUnreachable : ZrConnectionStatus::kProxyError);
}

// Two task groups split the work: m_checkGroup waits out the connectivity delay on the default
// thread task manager, while m_notificationGroup runs its tasks on the policy's task manager. The
// policy is dereferenced in the initializer list, so it must not be null.
ZrDatastoreImpl::ZrDatastoreImpl(ZrTaskNotificationPolicy* policy)
    : ZrPlatformEventListener(policy->getTaskManager()),
      m_policy(policy),
      m_checkGroup(std::make_unique<ZrTaskGroup>(ZrThreadTaskManager::getDefault(), false)),
      m_notificationGroup(std::make_unique<ZrTaskGroup>(policy->getTaskManager(), false)),
      m_log(zrGetLogger(L"sdk.ZrDatastoreImpl")),
      m_assembly(std::make_unique<ZrCoreAssembly>(m_log)) {
  ZrLoginManager::instance()->setLoginHandler(this);
  // Every protocol message, test operator and event class can be made by
  // name from here on.
  zrRegisterMessageObjectTypes();
  zrRegisterProtocolObjectTypes();
  zrRegisterKingfisherObjectTypes();
  zrRegisterFsLinkObjectTypes();
  // Comes last because handle may be called from here on, and it needs the members and registered
  // types set up above.
  startListening();
}

// The order matters. New logins are cut off first, then a waiting credentials request is
// cancelled, because it holds a scope that the invalidation waits for. Listening and both task
// groups stop before the listener lists are cleared, so no task walks a list while it is emptied.
// The session goes last, after shutdown.
ZrDatastoreImpl::~ZrDatastoreImpl() {
  ZrLoginManager* logins = ZrLoginManager::instance();
  // Another datastore made later may have put itself in as login handler; its registration must
  // stay.
  if (logins->getLoginHandler() == this) logins->clearLoginHandler();
  // No host listener is reached from here on; a report in progress is
  // waited for (a request for credentials waiting for the host ends first).
  if (auto* manual = dynamic_cast<ZrManualAuthHandlerImpl*>(m_authHandler.load())) manual->cancelRequests();
  m_anchor.invalidate();
  stopListening();
  m_checkGroup->stop();
  m_notificationGroup->stop();
  m_connectionListeners.clear();
  m_sessionListeners.clear();
  shutdown();
  m_session.reset();
}

// ---- Configuration ----

void ZrDatastoreImpl::addSessionListener(ZR::ZrSessionListener* listener) {
  // No lock guards the list, and createSession's task walks it on the policy's task manager. Add
  // listeners before open; one added after that task has run gets no sessionCreated call.
  if (listener != nullptr) m_sessionListeners.push_back(listener);
}

void ZrDatastoreImpl::addConnectionListener(ZR::ZrConnectionListener* listener) {
  if (listener != nullptr) m_connectionListeners.push_back(listener);
}

void ZrDatastoreImpl::setSyncErrorListener(ZR::ZrSyncErrorListener* listener) { m_syncErrorListener = listener; }

void ZrDatastoreImpl::setCacheDatabaseKind(int kind) { m_cacheDatabaseKind = kind; }

void ZrDatastoreImpl::setManualSync() {
  ZR_LOG(m_log, ZR_LOG_INFO, L"Manual sync requested. ZrSyncManager::manualStart() MUST be called in the future!");
  ZrSyncManager::instance()->requestManualStart();
}

void ZrDatastoreImpl::startManualSync() {
  ZR_LOG(m_log, ZR_LOG_INFO, L"Manual sync starting.");
  ZrSyncManager::instance()->manualStart();
}

void ZrDatastoreImpl::stopSync() {
  ZR_LOG(m_log, ZR_LOG_INFO, L"Stopping sync manager");
  ZrSyncManager::instance()->stop();
}

void ZrDatastoreImpl::setSsl(uint8_t ssl, const wchar_t* caFile) {
  m_sslConfigured = true;
  // Only recorded here and applied by open through the assembly. For the client's connections, 0
  // turns the strict mode off and any other value turns it on.
  m_ssl = ssl;
  m_caFile = zrWideText(caFile);
}

void ZrDatastoreImpl::applyThrottle() {
  ++m_throttleChanges;
  ZrConnectionManager* connections = ZrConnectionManager::instance();
  if (m_throttleEnabled) {
    connections->setUploadThrottle(m_throttlePercent);
  } else {
    connections->setUploadThrottleEnabled(false);
  }
}

void ZrDatastoreImpl::setThrottlePercent(int percent) {
  // Setting a percentage also switches throttling on, so both values are compared. After 50, then
  // setThrottleEnabled(false), a second 50 passes this test and turns throttling on again.
  if (m_throttleEnabled && m_throttlePercent == percent) return;
  m_throttleEnabled = true;
  m_throttlePercent = percent;
  // Before open has finished, the value is only stored and open hands it to the assembly.
  // Afterwards it must go to the connection manager directly.
  if (m_opened.load()) applyThrottle();
}

void ZrDatastoreImpl::setThrottleEnabled(bool enabled) {
  if (m_throttleEnabled == enabled) return;
  m_throttleEnabled = enabled;
  if (m_opened.load()) applyThrottle();
}

void ZrDatastoreImpl::enableDifferentialSync() { m_differentialSync = true; }

void ZrDatastoreImpl::setAutoUpdate(const wchar_t* url, int periodSeconds, int delaySeconds) {
  m_autoUpdate = true;
  m_autoUpdateUrl = zrWideText(url);
  m_autoUpdatePeriod = periodSeconds;
  m_autoUpdateDelay = delaySeconds;
}

void ZrDatastoreImpl::setStartDelay(int seconds) { m_startDelay = seconds; }

void ZrDatastoreImpl::clearProxy() {
  // Without a proxy set through setProxy there is nothing to clear, and the connection manager is
  // left as it is.
  if (!m_proxyConfigured) return;
  m_proxyConfigured = false;
  m_proxyHost.clear();
  m_proxyPort = 0;
  m_proxyUser.clear();
  // clear alone would only set the length and leave the characters in the buffer, so they are
  // overwritten first.
  m_proxyPassword.assign(m_proxyPassword.size(), L'\0');
  m_proxyPassword.clear();
  m_proxyDomain.clear();
  ZrConnectionManager::instance()->clearProxy();
}

void ZrDatastoreImpl::setProxy(const wchar_t* host, int port, const wchar_t* user, const wchar_t* password,
                               const wchar_t* domain) {
  m_proxyHost = zrWideText(host);
  m_proxyPort = port;
  m_proxyUser = zrWideText(user);
  m_proxyPassword.assign(m_proxyPassword.size(), L'\0');
  m_proxyPassword = zrWideText(password);
  m_proxyDomain = zrWideText(domain);
  m_proxyConfigured = true;
  // Takes effect at once, unlike the TLS settings. The members are kept as well, because open
  // passes them on again through the assembly.
  ZrConnectionManager::instance()->setProxy(m_proxyPort, m_proxyHost, m_proxyUser, m_proxyPassword, m_proxyDomain);
}

// ---- open ----

void ZrDatastoreImpl::open(const wchar_t* dataDir, const wchar_t* host, int port, bool ssl, const wchar_t* clientName,
                           ZR::ZrVersion version, const wchar_t* osName, const wchar_t* publicBucket,
                           ZR::ZrAuthHandler* authHandler) {
  // 1, 2.
  if (dataDir == nullptr || *dataDir == L'\0' || host == nullptr || *host == L'\0' || port == 0) {
    // open returns nothing, so the host learns of bad arguments only through its connection
    // listeners, which must be added beforehand. Nothing has been stored or started at this point.
    reportStatus(ZrConnectionStatus::kConfigurationError);
    return;
  }
  const std::wstring directory = dataDir;
  m_host = host;
  m_port = port;
  m_authHandler = authHandler;
  // The data directory holds the replica and the saved login: the user's
  // alone.
  (void)ZrPrivateFiles::secureFolder(directory);

  // 3, 4.
  registerClientCoreComponents();
  ZrProtocolManager* protocol = ZrProtocolManager::instance();
  protocol->setAgentName(zrWideText(clientName));
  protocol->setAgentVersion(static_cast<uint8_t>(version.getMajor()), static_cast<uint8_t>(version.getMinor()));
  protocol->setAgentHostInfo(zrWideText(osName));
  ZrLifecycleManager* lifecycle = ZrLifecycleManager::instance();
  (void)lifecycle->initialize();

  // 5, 6.
  bool overridden = false;
  // readConfiguration has already reported the failure, so a second report here would reach the
  // host twice.
  if (!readConfiguration(directory, overridden)) return;
  // With an override configuration the assembly is skipped, so the databases, sync engine, TLS and
  // proxy values collected here are not applied by it.
  if (!overridden) {
    // 7 to 16.
    ZrCoreAssembly::Settings settings;
    settings.dataDir = directory;
    settings.cacheDatabaseKind = m_cacheDatabaseKind;
    settings.host = m_host;
    settings.port = m_port;
    settings.ssl = ssl;
    settings.publicBucket = zrWideText(publicBucket);
    settings.startDelay = m_startDelay;
    settings.differentialSync = m_differentialSync;
    settings.stopPointProcessing = m_stopPointProcessing;
    settings.tlsConfigured = m_sslConfigured;
    settings.tls = m_ssl;
    settings.caFile = m_caFile;
    settings.proxyConfigured = m_proxyConfigured;
    settings.proxyHost = m_proxyHost;
    settings.proxyPort = m_proxyPort;
    settings.proxyUser = m_proxyUser;
    settings.proxyPassword = m_proxyPassword;
    settings.proxyDomain = m_proxyDomain;
    settings.throttleEnabled = m_throttleEnabled;
    settings.throttlePercent = m_throttlePercent;
    // The connection manager keeps this pointer until shutdown calls releaseRedirectStore.
    settings.redirectStore = this;
    settings.policy = m_policy;
    const int failure = m_assembly->assemble(settings);
    // Overwrites this copy of the password before the result is tested, so it happens on failure
    // too.
    settings.proxyPassword.assign(settings.proxyPassword.size(), L'\0');
    // assemble may stop halfway. What it mounted or registered by then stays until shutdown, whose
    // release calls cope with parts that were never made.
    if (failure != ZrConnectionStatus::kNone) {
      reportStatus(failure);
      return;
    }
  }
  // 17.
  if (lifecycle->start() != ZrLifecycleManager::kSuccess) return;
  // A cache without a limit takes no file: once the file cache runs, each
  // cache the engine and the downloads use gets its limit (the client's
  // cache sizes or the defaults).
  if (!overridden) ZrFileCacheName::registerCacheLimits(ZrFileCacheManager::instance());
  // 18 to 20.
  createSession();
  // Must follow createSession, since the update manager is given the new session's datastore
  // session.
  if (m_autoUpdate) configureAutoUpdate(zrWideText(clientName));
  // Set last: from now on the throttle setters act on the connections themselves.
  m_opened.store(true);
}

void ZrDatastoreImpl::cancelOpen() {
  // A request waiting for the host ends first: the anchor waits for it.
  if (auto* manual = dynamic_cast<ZrManualAuthHandlerImpl*>(m_authHandler.load())) manual->cancelRequests();
  // From here reportStatus is silent and getCredentials returns false. The bootstrap is cancelled
  // next, which makes a volume that cannot open throw instead of ending the process; the status
  // that follows no longer reaches a listener.
  m_anchor.invalidate();
  m_assembly->cancelBootstrap();
}

bool ZrDatastoreImpl::readConfiguration(const std::wstring& dataDir, bool& overridden) {
  ZrConfigManager* config = ZrConfigManager::instance();
  // Both candidate files are checked, but a file others may write only causes a warning and is
  // still loaded.
  for (const wchar_t* name : {kOverrideConfigName, kConfigName}) {
    const std::wstring path = joinDataPath(dataDir, name);
    if (configOthersMayWrite(path)) {
      ZR_LOG(m_log, ZR_LOG_WARNING, L"the configuration file " << path << L" may be written by other users");
    }
  }
  std::wstring loaded;
  try {
    loaded = config->loadDataDirectoryConfiguration(dataDir);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"configuration refused: " << e.message());
    reportStatus(ZrConnectionStatus::kConfigurationError);
    return false;
  }
  if (!loaded.empty()) {
    ZrConfigElement* root = config->getRootElement();
    // Only the presence of the element under the root counts, whatever it contains.
    m_stopPointProcessing = root != nullptr && root->getChild(kStopPointElement, false) != nullptr;
    (void)checkOsVersion();
  }
  // A plain text comparison, so joinDataPath must spell the path just as the configuration manager
  // returns it. When no file was loaded the text is empty and the result is false.
  overridden = loaded == joinDataPath(dataDir, kOverrideConfigName);
  return true;
}

void ZrDatastoreImpl::createSession() {
  m_session = std::make_unique<ZrSessionImpl>(m_policy);
  m_notificationGroup->start();
  ZrSessionImpl* session = m_session.get();
  const ZrWeakHandle handle = m_anchor.handle();
  // The task may run after the datastore is gone, so it captures the handle and opens a scope
  // before touching any member. The raw session pointer holds for the same reason: the destructor
  // invalidates the anchor and stops this group before it releases the session.
  ZrClosureTask::post(m_notificationGroup.get(), [this, session, handle] {
    ZrWeakHandle::Scope scope(handle);
    if (!scope) return;
    for (ZR::ZrSessionListener* listener : m_sessionListeners) listener->sessionCreated(session);
  });
}

void ZrDatastoreImpl::configureAutoUpdate(const std::wstring& clientName) {
  ZrUpdateManager* updates = ZrUpdateManager::instance();
  // The program's whole version: the host's major and minor alone would make
  // any required revision look newer, so the same installer would run again
  // at every check.
  updates->setUpdateParameters(zr::clientVersion(), m_autoUpdateUrl,
                               static_cast<uint32_t>(m_autoUpdatePeriod > 0 ? m_autoUpdatePeriod : 0), clientName,
                               m_session->getDatastoreSession());
  // Negative values become 0, as with the period above. A bare cast would turn -1 into 4294967295
  // and put the check off for more than a century.
  updates->scheduleCheck(static_cast<uint32_t>(m_autoUpdateDelay > 0 ? m_autoUpdateDelay : 0));
}

void ZrDatastoreImpl::shutdown() {
  // Must come before the volume is released, because the store calls read and write the replica.
  m_assembly->releaseRedirectStore();
  // The engine first: no thread of it runs once the replica closes.
  m_assembly->stopEngine();
  ZrLifecycleManager* lifecycle = ZrLifecycleManager::instance();
  // Read before stop changes the state. releaseVolume needs the answer: when the lifecycle never
  // started, it has to stop the volume manager itself.
  const bool started = lifecycle->getState() == ZrLifecycleManager::STARTED;
  if (started) {
    (void)lifecycle->stop();
    (void)lifecycle->cleanup();
  }
  m_assembly->releaseVolume(started);
  // The user's login goes with the client: the process's next client, maybe
  // another user's, must not sign in with it nor save it in its replica.
  ZrLoginManager::instance()->forgetUser();
  // So does its proxy, with its credentials: the connection manager outlives
  // the client, and the next one sets or configures a proxy of its own.
  ZrConnectionManager::instance()->clearProxy();
  m_opened.store(false);
}

// ---- Reports ----

void ZrDatastoreImpl::reportStatus(int code) {
  // For callers that hold no scope yet. Code already inside one calls deliverStatus directly.
  ZrWeakHandle::Scope scope(m_anchor.handle());
  if (scope) deliverStatus(code);
}

void ZrDatastoreImpl::deliverStatus(int code) {
  // Takes no scope of its own, so the caller must hold one on m_anchor for as long as the
  // listeners run.
  for (ZR::ZrConnectionListener* listener : m_connectionListeners) listener->connectionStatusChanged(code);
}

// ---- The login handler ----

bool ZrDatastoreImpl::getLogin(ZrLoginInfo& login, bool /*interactive*/, const std::wstring& defaultDomain) {
  return getCredentials(login, defaultDomain);
}

void ZrDatastoreImpl::loginStatus(const ZrLoginInfo& /*login*/, int32_t status) { notifyLoginStatus(status); }

void ZrDatastoreImpl::capability(const ZrCapability& capability) { checkCapability(capability); }

void ZrDatastoreImpl::volBootstrapStarting() { checkConnectivity(); }

bool ZrDatastoreImpl::confirmLoginChange(const ZrLoginInfo& cached, const ZrLoginInfo& next) {
  return checkUserId(cached.getUserId(), next.getUserId());
}

bool ZrDatastoreImpl::getCredentials(ZrLoginInfo& login, const std::wstring& domain) {
  // The datastore stays while the host is asked; once it is being deleted
  // no request reaches the host.
  ZrWeakHandle::Scope scope(m_anchor.handle());
  if (!scope) return false;
  // Sent before the handler is looked up, so a host without an authentication handler still learns
  // that credentials are wanted.
  deliverStatus(ZrConnectionStatus::kAuthenticationRequired);
  ZR::ZrAuthHandler* handler = m_authHandler.load();
  if (handler == nullptr) return false;
  ZrAuthInfoImpl credentials;
  // Blocks until the host has answered, or the request was cancelled; no
  // lock is held meanwhile.
  if (!handler->authRequested(&credentials)) return false;
  // login is changed only from here on; each false return above leaves it as it came in.
  login.setDomain(domain);
  login.setUserName(zrWideText(credentials.getUserName()));
  login.setPassword(zrWideText(credentials.getPassword()));
  ZrValue hash;
  credentials.getPasswordHash(hash);
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  hash.getBinary(bytes, length);
  // The hash is optional. A null or empty value leaves the hash in login alone, while name and
  // password are set in either case.
  if (bytes != nullptr && length != 0) login.setPasswordHash(std::vector<uint8_t>(bytes, bytes + length));
  return true;
}

void ZrDatastoreImpl::notifyLoginStatus(int32_t status) {
  const ZrLoginStatusTable::Outcome outcome = ZrLoginStatusTable::outcomeOf(status);
  // Progress stops a pending connectivity check from reporting and also rearms the unreachable
  // report, so a later bootstrap failure can be announced again.
  if (outcome.marksLoginProgress) {
    m_loginProgress.store(true);
    m_unreachableReported.store(false);
  }
  if (ZrLoginStatusTable::isProxyFailure(status)) {
    ZR_LOG(m_log, 6, L"ZrDatastoreImpl::notifyLoginStatus: Proxy error: " << status);
  }
  if (outcome.code == ZrConnectionStatus::kNone) return;
  // Some outcomes matter only while no user is known. If the login manager already has a user id,
  // for example from the login saved in the replica, they are dropped.
  if (outcome.onlyWithoutUserId && ZrLoginManager::instance()->getUserId() != ZrLoginManager::kNoBucket) return;
  reportStatus(outcome.code);
}

void ZrDatastoreImpl::checkCapability(const ZrCapability& capability) {
  // Any capability message shows that the service has answered, so the pending connectivity check
  // has nothing to report.
  m_loginProgress.store(true);
  // The service's verdict on the protocol: anything but a mandatory update
  // is satisfied.
  if (capability.getKey() == ZrCapability::kProtocolKey && capability.getUpdateStatus() == ZrCapability::MANDATORY) {
    reportStatus(ZrConnectionStatus::kProtocolUnsupported);
  }
}

void ZrDatastoreImpl::checkConnectivity() {
  // Cleared before the delay starts, so the check sees only progress made from now on and not that
  // of an earlier login.
  m_loginProgress.store(false);
  m_checkGroup->start();
  const ZrWeakHandle handle = m_anchor.handle();
  // Two hops: the delay passes on the check group, then the check itself runs on the notification
  // group. Each hop opens its own scope, because the datastore may go away during the delay or
  // between the two tasks.
  ZrClosureTask::post(
      m_checkGroup.get(),
      [this, handle] {
        ZrWeakHandle::Scope scope(handle);
        if (!scope) return;
        ZrClosureTask::post(m_notificationGroup.get(), [this, handle] {
          ZrWeakHandle::Scope inner(handle);
          if (inner) runConnectivityCheck();
        });
      },
      ACE_Time_Value(kConnectivityCheckDelaySeconds));
}

void ZrDatastoreImpl::runConnectivityCheck() {
  // A login got under way meanwhile: the service is reachable.
  if (m_loginProgress.load()) return;
  // Without a local network the probe could not tell a proxy error from an unreachable service, so
  // this case is reported first and ends the check.
  if (!zrIsNetworkAlive()) {
    deliverStatus(ZrConnectionStatus::kNoNetwork);
    return;
  }
  // The probe goes to a fixed host and not to the service. ProxyRequiredFunctor turns the result
  // into a status and carries its own handle for a late answer.
  ZrConnectionManager::instance()->testConnection(new ProxyRequiredFunctor(this, m_anchor.handle()),
                                                  kConnectivityProbeSeconds, kConnectivityProbeHost,
                                                  kConnectivityProbePort);
}

bool ZrDatastoreImpl::checkUserId(int32_t oldId, int32_t newId) {
  // With a saved user 7, a login as 7 passes and a login as 9 is refused and reported as
  // kUserChanged. A replica that knows no user yet accepts anyone.
  if (oldId == ZrLoginInfo::kNoUserId || oldId == newId) return true;
  reportStatus(ZrConnectionStatus::kUserChanged);
  return false;
}

// ---- Metadata generation ----

bool ZrDatastoreImpl::isVolumeManagerReady() { return datastoreRootVolume() != nullptr; }

int32_t ZrDatastoreImpl::getMetadataGeneration() {
  // The member is a cache, and kNoMetadataGeneration also means "not read yet". While the replica
  // holds no number, each call therefore looks it up again.
  if (m_metadataGeneration.load() != kNoMetadataGeneration || !isVolumeManagerReady()) {
    return m_metadataGeneration.load();
  }
  ZrVolume* volume = datastoreRootVolume();
  // Looked up a second time, so the volume may have been unmounted since the test above.
  if (volume == nullptr) return m_metadataGeneration.load();
  ZrDatastoreSession session(volume, ZrThreadTaskManager::getDefault());
  session.open(datastoreToken());
  ZrDsId path;
  ZrDsIdManager::instance()->getMetadataGenerationDsId(path, ZrLoginManager::instance()->getBucketId());
  std::unique_ptr<ZrDatastoreObject> object;
  if (session.getObject(object, path) == ZrVolume::OK) {
    if (auto* record = dynamic_cast<ZrMetadataGeneration*>(object.get())) {
      const uint32_t number = record->getNumber();
      // The record's own "none" value is mapped to the member's, so it is never handed out as a
      // real generation number.
      m_metadataGeneration.store(number == ZrMetadataGeneration::kNoGeneration ? kNoMetadataGeneration
                                                                               : static_cast<int32_t>(number));
    }
  }
  session.close();
  return m_metadataGeneration.load();
}

void ZrDatastoreImpl::setMetadataGeneration(int32_t generation) {
  if (generation == m_metadataGeneration.load()) return;
  ZR_LOG(m_log, ZR_LOG_INFO, L"saving metadata generation number: " << generation);
  m_metadataGeneration.store(generation);
  ZrVolume* volume = datastoreRootVolume();
  if (volume == nullptr) {
    // Undoes the store above. If 5 stayed in the member, the next call with 5 would return at the
    // first test and never reach the replica.
    m_metadataGeneration.store(kNoMetadataGeneration);
    return;
  }
  ZrDatastoreSession session(volume, ZrThreadTaskManager::getDefault());
  session.open(datastoreToken());
  ZrDsId path;
  ZrDsIdManager::instance()->getMetadataGenerationDsId(path, ZrLoginManager::instance()->getBucketId());
  std::unique_ptr<ZrDatastoreObject> object;
  std::unique_ptr<ZrMetadataGeneration> record;
  if (session.getObject(object, path) == ZrVolume::OK && dynamic_cast<ZrMetadataGeneration*>(object.get())) {
    // The type was tested just above, so the static_cast holds. release passes ownership on,
    // leaving one owner for the record.
    record.reset(static_cast<ZrMetadataGeneration*>(object.release()));
  } else {
    // Used when the lookup fails or finds an object of another type; the new record takes the same
    // id, where getMetadataGeneration looks for it.
    record = std::make_unique<ZrMetadataGeneration>();
    record->setDsId(path);
  }
  record->setNumber(static_cast<uint32_t>(generation));
  if (session.saveObject(*record) != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"the metadata generation number was not saved");
  }
  session.close();
}

// ---- Events ----

bool ZrDatastoreImpl::accepts(ZrPlatformEvent* event) {
  // Keep this list in step with the branches of handle: a type missing here is refused before
  // handle could deal with it.
  return dynamic_cast<ZrSyncEvent*>(event) != nullptr || dynamic_cast<ZrSharedFolderQuotaEvent*>(event) != nullptr ||
         dynamic_cast<ZrDataWipedEvent*>(event) != nullptr || dynamic_cast<ZrVolumeBootstrapEvent*>(event) != nullptr;
}

void ZrDatastoreImpl::handle(ZrPlatformEvent* event) {
  if (auto* sync = dynamic_cast<ZrSyncEvent*>(event)) {
    const bool connected = sync->getStatus().m_connected;
    // exchange stores the new state and returns the old one, so only changes are reported: true,
    // true, false gives at most one kConnected and then one kDisconnected.
    if (m_connected.exchange(connected) == connected) return;
    reportStatus(connected ? ZrConnectionStatus::kConnected : ZrConnectionStatus::kDisconnected);
    return;
  }
  if (auto* quota = dynamic_cast<ZrSharedFolderQuotaEvent*>(event)) {
    // The quota goes to the sync error listener and not through reportStatus, so this branch needs
    // a scope of its own.
    ZrWeakHandle::Scope scope(m_anchor.handle());
    if (scope && m_syncErrorListener != nullptr) {
      m_syncErrorListener->ownerOverQuota(quota->m_bucketId, quota->m_displayName.c_str(), quota->m_overQuota);
    }
    return;
  }
  if (auto* bootstrap = dynamic_cast<ZrVolumeBootstrapEvent*>(event)) {
    // A new replica's request for its id failed before any login got under
    // way: nothing answers at the service's address.
    if (bootstrap->m_volumeId == 0 && !m_loginProgress.load() && !m_unreachableReported.exchange(true)) {
      reportStatus(ZrConnectionStatus::kServiceUnreachable);
    }
    return;
  }
  if (dynamic_cast<ZrDataWipedEvent*>(event) != nullptr) reportStatus(ZrConnectionStatus::kDataWiped);
}

// ---- The redirect store ----

bool ZrDatastoreImpl::storeRedirectInfo(const ZrRedirectInfo& endPoint) {
  if (!isVolumeManagerReady()) return false;
  ZrDsId working;
  ZrDsIdManager::instance()->getWorkingDsId(working, ZrLoginManager::instance()->getBucketId());
  ZrDatastoreSession session(ZrThreadTaskManager::getDefault(), working);
  session.open(datastoreToken());
  ZrDatastoreRedirectInfo info;
  info.setRedirect(endPoint);
  const bool saved = session.saveObject(info) == ZrVolume::OK;
  session.close();
  return saved;
}

bool ZrDatastoreImpl::loadRedirectInfo(ZrRedirectInfo& endPoint) {
  if (!isVolumeManagerReady()) return false;
  ZrDsId working;
  ZrDsIdManager::instance()->getWorkingDsId(working, ZrLoginManager::instance()->getBucketId());
  ZrDatastoreSession session(ZrThreadTaskManager::getDefault(), working);
  session.open(datastoreToken());
  // Serves only to supply its id. storeRedirectInfo saves an object made the same way without
  // setting another id, so both meet at the same record.
  const ZrDatastoreRedirectInfo where;
  std::unique_ptr<ZrDatastoreObject> object;
  bool found = false;
  // If nothing is found, or the object has another type, endPoint keeps its value and the result
  // is false.
  if (session.getObject(object, where.getDsId()) == ZrVolume::OK) {
    if (auto* info = dynamic_cast<ZrDatastoreRedirectInfo*>(object.get())) {
      endPoint = info->getRedirect();
      found = true;
    }
  }
  session.close();
  return found;
}

}  // namespace ZRIMPL
