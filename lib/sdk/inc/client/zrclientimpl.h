#pragma once
// ZRIMPL::ZrClientImpl: what ZR::ZrFactory::createClient returns, the object
// through which a host configures the client library, hands it its
// listeners, handler and modules, and starts it. It keeps the
// configuration, owns the client's datastore (ZrDatastoreImpl) and a
// one-thread pool, "ConnectTaskManager", on which the datastore is opened,
// fans the session and status notices out to the host and the modules, and
// adapts the host's update handler to the core's self-update manager.
//
// The client hears the datastore's session notices first (it is the
// datastore's first session listener): sessionCreated goes to the host's
// listener, then to each module's start in the order the modules were
// added, then to the host's sessionCreatedManual. The core's sync status
// events reach the host's status listener as a ZR::ZrStatusEvent valid for
// the call.
//
// Destroying the client ends every notice to the host: the status and
// migration listeners stop, the connect pool is stopped (an open under way
// is waited for), the datastore goes (see ZrDatastoreImpl), and the update
// adapter, which the update manager keeps, is detached from the host's
// handler.
//
// Thread safety: configuration, listeners and modules are set on the host's
// thread before start; the open runs on the connect thread; session,
// status and migration notices run on the notification policy's thread,
// one at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/zrclient.h"
#include "api/zrsessionlistener.h"
#include "event/zrstatuslistener.h"

class ZrTaskGroup;
class ZrThreadTaskManager;

namespace ZRIMPL {

class ZrDatastoreImpl;
class ZrTaskNotificationPolicy;
class ZrUpdateHandlerAdapter;
class ZrVolumeMigrationEventAdapter;

class ZrClientImpl : public ZR::ZrClient, public ZR::ZrSessionListener, public ::ZrStatusListener {
 public:
  // start's results.
  static constexpr int kStarted = 0;
  static constexpr int kNoAuthHandler = 1;
  static constexpr int kNoServer = 2;
  static constexpr int kNoDataDirectory = 3;
  static constexpr wchar_t kConnectPoolName[] = L"ConnectTaskManager";

  // The policy is not owned and outlives the client.
  explicit ZrClientImpl(ZrTaskNotificationPolicy* policy);
  ~ZrClientImpl() override;
  ZrClientImpl(const ZrClientImpl&) = delete;
  ZrClientImpl& operator=(const ZrClientImpl&) = delete;

  // ---- ZR::ZrClient ----
  int start() override;
  int checkpointDatabases() override;
  void addModule(ZR::ZrModule* module) override;
  ZR::ZrVersion getVersion() override;
  wchar_t* getVersionString() override;
  int getLogLevel() override;
  void log(int level, const wchar_t* text) override;
  wchar_t* getUserName() override;
  void setAuthHandler(ZR::ZrAuthHandler* handler) override;
  void setUpdateHandler(ZR::ZrUpdateHandler* handler) override;
  void setUpdatePromptResult(bool accepted) override;
  void setSessionListener(ZR::ZrSessionListener* listener) override;
  void addConnectionListener(ZR::ZrConnectionListener* listener) override;
  void setSyncErrorListener(ZR::ZrSyncErrorListener* listener) override;
  void setStatusListener(ZR::ZrStatusListener* listener) override;
  void setSsl(bool ssl, const wchar_t* caFile) override;
  void setThrottlePercent(int percent) override;
  void enableDifferentialSync() override;
  void setThrottleEnabled(bool enabled) override;
  void setAutoUpdate(const wchar_t* url, int intervalSeconds, int delaySeconds) override;
  void setStartDelay(int seconds) override;
  void clearProxy() override;
  void setProxy(const wchar_t* host, int port, const wchar_t* user, const wchar_t* password,
                const wchar_t* domain) override;
  bool detectSystemProxy(wchar_t** host, int* port) override;
  void setServer(const wchar_t* host, int port, bool ssl, const wchar_t* clientName, int major, int minor,
                 const wchar_t* osName, const wchar_t* publicBucket) override;
  void setDataDirectory(const wchar_t* path) override;
  void setCacheDatabaseKind(int kind) override;
  void setManualSync() override;
  void startManualSync() override;
  void stopSync() override;
  void setCacheSizes(int64_t smallSize, int64_t largeSize, int64_t mappedSize) override;
  void setVolumeMigrationProgressListener(ZR::ZrVolumeMigrationProgressListener* listener) override;
  void removeVolumeMigrationProgressListener() override;

  // ---- ZR::ZrSessionListener (the datastore's notices) ----
  void sessionCreated(ZR::ZrSession* session) override;
  void sessionEnded(int reason) override;

  // ---- ::ZrStatusListener ----
  void handleStatusEvent(::ZrStatusEvent* event) override;

  ZrDatastoreImpl* getDatastore() const { return m_datastore.get(); }
  // The number of opens posted so far.
  int getOpenCount() const { return m_opens; }

 private:
  ZrTaskNotificationPolicy* const m_policy;
  std::unique_ptr<ZrThreadTaskManager> m_connectPool;
  std::unique_ptr<ZrTaskGroup> m_connectGroup;
  ZR::ZrAuthHandler* m_authHandler = nullptr;
  ZrUpdateHandlerAdapter* m_updateAdapter = nullptr;
  std::wstring m_host;
  int m_port = 0;
  bool m_ssl = false;
  std::wstring m_clientName;
  int m_versionMajor = 0;
  int m_versionMinor = 0;
  std::wstring m_osName;
  std::wstring m_publicBucket;
  std::wstring m_dataDirectory;
  int m_cacheDatabaseKind = 0;
  bool m_manualSync = false;
  std::unique_ptr<ZrDatastoreImpl> m_datastore;
  std::vector<ZR::ZrModule*> m_modules;
  ZR::ZrSessionListener* m_sessionListener = nullptr;
  ZR::ZrStatusListener* m_statusListener = nullptr;
  ZR::ZrVolumeMigrationProgressListener* m_migrationListener = nullptr;
  std::unique_ptr<ZrVolumeMigrationEventAdapter> m_migrationAdapter;
  int m_opens = 0;
};

}  // namespace ZRIMPL
