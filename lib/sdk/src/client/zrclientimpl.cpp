#include "client/zrclientimpl.h"

#include "api/zrmodule.h"
#include "api/zrstatuslistener.h"
#include "cache/zrfilecachename.h"
#include "client/zrupdatehandleradapter.h"
#include "client/zrvolumemigrationeventadapter.h"
#include "clientdatastore/zrdatastoreimpl.h"
#include "clientsession/zrsessionimpl.h"
#include "clientsession/zrstatuseventimpl.h"
#include "clientsession/zrwidecopy.h"
#include "constants/zrstartupconstants.h"
#include "credentials/zrmanualauthhandlerimpl.h"
#include "dbmanager/zrdatabasemanager.h"
#include "log/zrlog.h"
#include "login/zrloginmanager.h"
#include "net/zrwinhttplibrary.h"
#include "notify/zrtasknotificationpolicy.h"
#include "object/zrversion.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "update/zrupdatemanager.h"

namespace ZRIMPL {

namespace {

// The client library's logger, whose level the host reads and writes to.
ZrLogger* clientLibraryLog() {
  static ZrLogger* const logger = zrGetLogger(L"sdk");
  return logger;
}

}  // namespace

ZrClientImpl::ZrClientImpl(ZrTaskNotificationPolicy* policy)
    : ::ZrStatusListener(policy->getTaskManager()),
      m_policy(policy),
      m_connectPool(std::make_unique<ZrThreadTaskManager>(kConnectPoolName)),
      m_datastore(std::make_unique<ZrDatastoreImpl>(policy)) {
  m_connectPool->setNumThreads(1);
  m_connectPool->start();
  m_connectGroup = std::make_unique<ZrTaskGroup>(m_connectPool.get(), false);
  m_connectGroup->start();
  // The datastore's session notices come to the client first.
  m_datastore->addSessionListener(this);
  startListening();
}

ZrClientImpl::~ZrClientImpl() {
  // No status event reaches the host from here on.
  stopListening();
  // A login waiting for the host's credentials ends (also one the open
  // has not handed the handler yet); an open under way is waited for (one
  // waiting for the service is ended first); one not begun is dropped.
  if (auto* manual = dynamic_cast<ZrManualAuthHandlerImpl*>(m_authHandler)) manual->cancelRequests();
  m_datastore->cancelOpen();
  m_connectGroup->stop();
  m_connectPool->stop();
  // The update manager keeps the adapter after the client, but the session
  // the adapter was given goes with the datastore: a later update check
  // must find none rather than reach the session of a client that is gone,
  // and the clear waits for a check that is using it.
  if (m_updateAdapter != nullptr) m_updateAdapter->setSession(nullptr);
  m_migrationAdapter.reset();
  m_modules.clear();
  m_datastore.reset();
  // The update manager keeps the adapter; the host's handler may go.
  if (m_updateAdapter != nullptr) m_updateAdapter->detachHost();
}

// ---- start ----

int ZrClientImpl::start() {
  if (m_authHandler == nullptr) return kNoAuthHandler;
  if (m_host.empty() || m_port == 0) return kNoServer;
  if (m_dataDirectory.empty()) return kNoDataDirectory;
  m_datastore->setCacheDatabaseKind(m_cacheDatabaseKind);
  if (m_manualSync) m_datastore->setManualSync();
  // A handler that an earlier client cancelled when it was deleted waits for
  // answers again.
  if (auto* manual = dynamic_cast<ZrManualAuthHandlerImpl*>(m_authHandler)) manual->resumeRequests();
  ++m_opens;
  // The task holds copies of the texts.
  ZrClosureTask::post(m_connectGroup.get(),
                      [this, dataDirectory = m_dataDirectory, host = m_host, port = m_port, ssl = m_ssl,
                       clientName = m_clientName, version = ZR::ZrVersion(m_versionMajor, m_versionMinor),
                       osName = m_osName, publicBucket = m_publicBucket, handler = m_authHandler] {
                        m_datastore->open(dataDirectory.c_str(), host.c_str(), port, ssl, clientName.c_str(), version,
                                          osName.c_str(), publicBucket.c_str(), handler);
                      });
  return kStarted;
}

// ---- Other slots ----

int ZrClientImpl::checkpointDatabases() {
  ZrDatabaseManager::instance()->checkpointAll();
  return 0;
}

void ZrClientImpl::addModule(ZR::ZrModule* module) {
  if (module != nullptr) m_modules.push_back(module);
}

ZR::ZrVersion ZrClientImpl::getVersion() {
  const ::ZrVersion& version = zr::clientVersion();
  return ZR::ZrVersion(version.getMajor(), version.getMinor());
}

wchar_t* ZrClientImpl::getVersionString() { return zrNewWideCopy(zr::clientVersion().toString()); }

int ZrClientImpl::getLogLevel() { return clientLibraryLog()->getEffectiveLevel(); }

void ZrClientImpl::log(int level, const wchar_t* text) { ZR_LOG(clientLibraryLog(), level, zrWideText(text)); }

wchar_t* ZrClientImpl::getUserName() { return zrNewWideCopy(ZrLoginManager::instance()->getUserName()); }

void ZrClientImpl::setAuthHandler(ZR::ZrAuthHandler* handler) { m_authHandler = handler; }

void ZrClientImpl::setUpdateHandler(ZR::ZrUpdateHandler* handler) {
  // An earlier adapter may be the update manager's still: it is detached
  // from the host and kept.
  if (m_updateAdapter != nullptr) m_updateAdapter->detachHost();
  m_updateAdapter = new ZrUpdateHandlerAdapter(handler);
}

void ZrClientImpl::setUpdatePromptResult(bool accepted) {
  if (m_updateAdapter != nullptr) m_updateAdapter->setUserResponse(accepted);
}

void ZrClientImpl::setSessionListener(ZR::ZrSessionListener* listener) { m_sessionListener = listener; }

void ZrClientImpl::addConnectionListener(ZR::ZrConnectionListener* listener) {
  m_datastore->addConnectionListener(listener);
}

void ZrClientImpl::setSyncErrorListener(ZR::ZrSyncErrorListener* listener) {
  m_datastore->setSyncErrorListener(listener);
}

void ZrClientImpl::setStatusListener(ZR::ZrStatusListener* listener) { m_statusListener = listener; }

void ZrClientImpl::setSsl(bool ssl, const wchar_t* caFile) { m_datastore->setSsl(ssl ? 1 : 0, caFile); }

void ZrClientImpl::setThrottlePercent(int percent) { m_datastore->setThrottlePercent(percent); }

void ZrClientImpl::enableDifferentialSync() { m_datastore->enableDifferentialSync(); }

void ZrClientImpl::setThrottleEnabled(bool enabled) { m_datastore->setThrottleEnabled(enabled); }

void ZrClientImpl::setAutoUpdate(const wchar_t* url, int intervalSeconds, int delaySeconds) {
  ZrUpdateManager::instance()->setUpdateHandler(m_updateAdapter);
  m_datastore->setAutoUpdate(url, intervalSeconds, delaySeconds);
}

void ZrClientImpl::setStartDelay(int seconds) { m_datastore->setStartDelay(seconds); }

void ZrClientImpl::clearProxy() { m_datastore->clearProxy(); }

void ZrClientImpl::setProxy(const wchar_t* host, int port, const wchar_t* user, const wchar_t* password,
                            const wchar_t* domain) {
  m_datastore->setProxy(host, port, user, password, domain);
}

bool ZrClientImpl::detectSystemProxy(wchar_t** host, int* port) {
  if (host == nullptr || port == nullptr) return false;
  const ZrWinHttpLibrary library;
  std::wstring proxy;
  std::wstring proxyHost;
  int32_t proxyPort = 0;
  if (!getSystemProxy(library, proxy) || !splitHostPort(proxy, proxyHost, proxyPort)) return false;
  *host = zrNewWideCopy(proxyHost);
  *port = proxyPort;
  return true;
}

void ZrClientImpl::setServer(const wchar_t* host, int port, bool ssl, const wchar_t* clientName, int major, int minor,
                             const wchar_t* osName, const wchar_t* publicBucket) {
  m_host = zrWideText(host);
  m_port = port;
  m_ssl = ssl;
  m_clientName = zrWideText(clientName);
  m_versionMajor = major;
  m_versionMinor = minor;
  m_osName = zrWideText(osName);
  m_publicBucket = zrWideText(publicBucket);
}

void ZrClientImpl::setDataDirectory(const wchar_t* path) { m_dataDirectory = zrWideText(path); }

void ZrClientImpl::setCacheDatabaseKind(int kind) { m_cacheDatabaseKind = kind; }

void ZrClientImpl::setManualSync() { m_manualSync = true; }

void ZrClientImpl::startManualSync() { m_datastore->startManualSync(); }

void ZrClientImpl::stopSync() { m_datastore->stopSync(); }

void ZrClientImpl::setCacheSizes(int64_t smallSize, int64_t largeSize, int64_t mappedSize) {
  // A zero keeps the limit it stands for.
  ZrFileCacheName::setCacheLimits(smallSize, largeSize, mappedSize);
}

void ZrClientImpl::setVolumeMigrationProgressListener(ZR::ZrVolumeMigrationProgressListener* listener) {
  m_migrationListener = listener;
  m_migrationAdapter = std::make_unique<ZrVolumeMigrationEventAdapter>(m_policy->getTaskManager(), listener);
}

void ZrClientImpl::removeVolumeMigrationProgressListener() {
  m_migrationListener = nullptr;
  if (m_migrationAdapter) m_migrationAdapter->setListener(nullptr);
}

// ---- Session side ----

void ZrClientImpl::sessionCreated(ZR::ZrSession* session) {
  if (m_sessionListener != nullptr) m_sessionListener->sessionCreated(session);
  for (ZR::ZrModule* module : m_modules) module->start(session);
  if (m_sessionListener != nullptr) m_sessionListener->sessionCreatedManual(session);
  auto* own = dynamic_cast<ZrSessionImpl*>(session);
  if (own != nullptr && m_updateAdapter != nullptr) m_updateAdapter->setSession(own->getDatastoreSession());
}

void ZrClientImpl::sessionEnded(int reason) {
  for (ZR::ZrModule* module : m_modules) module->stop();
  if (m_sessionListener != nullptr) m_sessionListener->sessionEnded(reason);
  if (m_updateAdapter != nullptr) m_updateAdapter->setSession(nullptr);
}

// ---- Status side ----

void ZrClientImpl::handleStatusEvent(::ZrStatusEvent* event) {
  if (m_statusListener == nullptr) return;
  ZrStatusEventImpl delivered(event);
  m_statusListener->statusChanged(&delivered);
}

}  // namespace ZRIMPL
