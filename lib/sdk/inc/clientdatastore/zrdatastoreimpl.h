#pragma once
// ZRIMPL::ZrDatastoreImpl: the client's engine room. The client owns one and
// forwards most of its configuration to it; open then brings the whole core
// up in a fixed order: the framework's lifecycle components, the data
// directory's configuration file ("sdk_override.conf", else "sdk.conf"),
// what ZrCoreAssembly puts together (the local volume, the sync engine, the
// file cache's database, the connection and sync settings, the wipe
// handler), the lifecycle start and finally the client's session,
// announced to the session listeners on the notification policy. With
// "sdk_override.conf" the datastore applies no volume, cache or connection
// settings of its own: that file configures them.
//
// Afterwards it is the login manager's login handler (credentials come from
// the host's authentication handler; login outcomes become connection
// status codes, ZrConnectionStatus), a platform-event listener (the sync
// manager's connection state, shared-folder quota, remote wipe) and the
// connection manager's redirect store. Every outcome reaches the host as a
// connection status code on the thread that found it; nothing is thrown.
//
// Once destruction has begun no listener of the host is called any more:
// the reports and the notification tasks run only inside a scope of the
// datastore's weak anchor, which the destructor invalidates first (waiting
// for a report in progress), before it stops the notification group.
//
// The data directory is made the user's alone (0700, and the files in it
// lose the group's and others' permissions) before anything is read from
// it; a configuration file that others may write is named in a warning.
// A password given to setProxy is kept only in memory, overwritten when it
// is replaced or cleared, and never logged.
//
// Thread safety: configuration and the listener vectors are set on the
// host's thread before the client starts and only read afterwards; open
// runs on the client's connect thread; the login-handler calls on the login
// manager's threads; events and the second step of the connectivity check
// on the notification policy's thread; the first step of the check on the
// default pool. The cached metadata generation, the connection state and
// the login-progress flag are atomics.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/zrdatastore.h"
#include "event/zrplatformeventlistener.h"
#include "login/zrloginhandler.h"
#include "protocol/zrstoreredirectinfointerface.h"
#include "task/zrweakhandle.h"
#include "transport/zrnetworkstatusfunctor.h"

class ZrLogger;
class ZrTaskGroup;

namespace ZRIMPL {

class ZrCoreAssembly;
class ZrSessionImpl;
class ZrTaskNotificationPolicy;

class ZrDatastoreImpl : public ZR::ZrDatastore,
                        public ZrLoginHandler,
                        public ZrPlatformEventListener,
                        public ZrStoreRedirectInfoInterface {
 public:
  // The configuration files in the data directory.
  static constexpr wchar_t kOverrideConfigName[] = L"sdk_override.conf";
  static constexpr wchar_t kConfigName[] = L"sdk.conf";
  // The auto-update defaults.
  static constexpr int kDefaultAutoUpdatePeriodSeconds = 86400;
  // The connectivity check: its delay after a volume starts asking the
  // service for its id, the public host it tries directly, and the time
  // the try may take.
  static constexpr int kConnectivityCheckDelaySeconds = 20;
  static constexpr char kConnectivityProbeHost[] = "example.com";
  static constexpr uint16_t kConnectivityProbePort = 443;
  static constexpr int kConnectivityProbeSeconds = 5;
  // The volume the local volume is mounted at.
  static constexpr wchar_t kRootMountPoint[] = L"/";
  static constexpr int32_t kNoMetadataGeneration = -1;

  // Told by the connection manager whether a direct connection to the
  // public host worked: 100 when it did (the service alone is out of
  // reach), 108 when it did not (a proxy is needed).
  class ProxyRequiredFunctor : public ZrNetworkStatusFunctor {
   public:
    ProxyRequiredFunctor(ZrDatastoreImpl* datastore, ZrWeakHandle handle)
        : m_datastore(datastore), m_handle(std::move(handle)) {}
    void operator()(bool reached) override;

   private:
    ZrDatastoreImpl* const m_datastore;
    const ZrWeakHandle m_handle;
  };

  // The policy is not owned and outlives the datastore.
  explicit ZrDatastoreImpl(ZrTaskNotificationPolicy* policy);
  // Unregisters as the login handler, stops reporting (see above), shuts
  // the core down, deletes the task groups and the session.
  ~ZrDatastoreImpl() override;
  ZrDatastoreImpl(const ZrDatastoreImpl&) = delete;
  ZrDatastoreImpl& operator=(const ZrDatastoreImpl&) = delete;

  // ---- ZR::ZrDatastore ----
  void addSessionListener(ZR::ZrSessionListener* listener) override;
  void addConnectionListener(ZR::ZrConnectionListener* listener) override;
  void setSyncErrorListener(ZR::ZrSyncErrorListener* listener) override;
  void setCacheDatabaseKind(int kind) override;
  void setManualSync() override;
  void startManualSync() override;
  void stopSync() override;
  void setSsl(uint8_t ssl, const wchar_t* caFile) override;
  void setThrottlePercent(int percent) override;
  void setThrottleEnabled(bool enabled) override;
  void enableDifferentialSync() override;
  void setAutoUpdate(const wchar_t* url, int periodSeconds, int delaySeconds) override;
  void setStartDelay(int seconds) override;
  void clearProxy() override;
  void setProxy(const wchar_t* host, int port, const wchar_t* user, const wchar_t* password,
                const wchar_t* domain) override;
  void open(const wchar_t* dataDir, const wchar_t* host, int port, bool ssl, const wchar_t* clientName,
            ZR::ZrVersion version, const wchar_t* osName, const wchar_t* publicBucket,
            ZR::ZrAuthHandler* authHandler) override;
  void shutdown() override;
  // Ends an open that waits for the service to give a new replica its id
  // (the open then reports nothing more), ends a request for credentials
  // waiting for the host (the library's manual handler answers it as
  // cancelled; the login fails) and silences the host's listeners; called
  // before the open is waited for. Any thread.
  void cancelOpen();

  // ---- The login handler (the login manager's calls and their names here) ----
  bool getLogin(ZrLoginInfo& login, bool interactive, const std::wstring& defaultDomain) override;
  void loginStatus(const ZrLoginInfo& login, int32_t status) override;
  void capability(const ZrCapability& capability) override;
  void setMetadataGeneration(int32_t generation) override;
  int32_t getMetadataGeneration() override;
  void volBootstrapStarting() override;
  void volBootstrapDone() override {}
  bool confirmLoginChange(const ZrLoginInfo& cached, const ZrLoginInfo& next) override;
  // Reports 2, asks the host's authentication handler (blocking until it
  // answers) and copies its answer into the login.
  bool getCredentials(ZrLoginInfo& login, const std::wstring& domain);
  void notifyLoginStatus(int32_t status);
  void checkCapability(const ZrCapability& capability);
  // Calls off nothing itself: clears the login-progress flag and queues the
  // check kConnectivityCheckDelaySeconds later on the default pool.
  void checkConnectivity();
  // True when the old id is -1 or equals the new one; otherwise reports 115.
  bool checkUserId(int32_t oldId, int32_t newId);

  // ---- Platform events ----
  bool accepts(ZrPlatformEvent* event) override;
  void handle(ZrPlatformEvent* event) override;

  // ---- The redirect store ----
  bool storeRedirectInfo(const ZrRedirectInfo& endPoint) override;
  bool loadRedirectInfo(ZrRedirectInfo& endPoint) override;

  // Reports the code to every connection listener in order of addition,
  // unless destruction has begun.
  void reportStatus(int code);

  bool isOpened() const { return m_opened.load(); }
  ZrSessionImpl* getSession() const { return m_session.get(); }
  // How many changes of throttling were handed to the connection manager.
  int getThrottleChangeCount() const { return m_throttleChanges; }

 private:
  // Steps of open; false ends it (the failure reported).
  bool readConfiguration(const std::wstring& dataDir, bool& overridden);
  void createSession();
  void configureAutoUpdate(const std::wstring& clientName);
  // The connectivity check's second step, on the notification thread.
  void runConnectivityCheck();
  // Whether the local volume at "/" can be used.
  static bool isVolumeManagerReady();
  void applyThrottle();
  // reportStatus for a caller already inside a scope of the anchor.
  void deliverStatus(int code);

  std::unique_ptr<ZrSessionImpl> m_session;
  ZrTaskNotificationPolicy* const m_policy;
  int m_cacheDatabaseKind = 0;
  std::wstring m_host;
  int m_port = 0;
  bool m_sslConfigured = false;
  uint8_t m_ssl = 0;
  std::wstring m_caFile;
  bool m_throttleEnabled = false;
  int m_throttlePercent = 0;
  int m_throttleChanges = 0;
  bool m_differentialSync = false;
  bool m_autoUpdate = false;
  std::wstring m_autoUpdateUrl;
  int m_autoUpdatePeriod = kDefaultAutoUpdatePeriodSeconds;
  int m_autoUpdateDelay = 0;
  bool m_proxyConfigured = false;
  std::wstring m_proxyHost;
  int m_proxyPort = 0;
  std::wstring m_proxyUser;
  std::wstring m_proxyPassword;
  std::wstring m_proxyDomain;
  std::atomic<int32_t> m_metadataGeneration{kNoMetadataGeneration};
  std::unique_ptr<ZrTaskGroup> m_checkGroup;
  std::atomic<bool> m_loginProgress{false};
  // A failed attempt at a new replica's volume id without any login under
  // way has been reported (100), once until a login gets under way.
  std::atomic<bool> m_unreachableReported{false};
  // Set by open, read by the login threads and cancelOpen.
  std::atomic<ZR::ZrAuthHandler*> m_authHandler{nullptr};
  std::atomic<bool> m_connected{false};
  std::unique_ptr<ZrTaskGroup> m_notificationGroup;
  int m_startDelay = 0;
  std::vector<ZR::ZrConnectionListener*> m_connectionListeners;
  std::vector<ZR::ZrSessionListener*> m_sessionListeners;
  ZR::ZrSyncErrorListener* m_syncErrorListener = nullptr;
  std::atomic<bool> m_opened{false};

  bool m_stopPointProcessing = false;
  ZrLogger* const m_log;
  // What open puts together itself; kept until shutdown.
  std::unique_ptr<ZrCoreAssembly> m_assembly;
  // Invalidated first by the destructor: reports, notification tasks and
  // requests for credentials run inside its scopes.
  ZrWeakAnchor m_anchor;
};

}  // namespace ZRIMPL
