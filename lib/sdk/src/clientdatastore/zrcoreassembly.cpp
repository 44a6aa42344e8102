#include "clientdatastore/zrcoreassembly.h"

#include <cerrno>
#include <climits>
#include <cwchar>
#include <map>
#include <utility>

#include "clientdatastore/zrconnectionstatus.h"
#include "clientdatastore/zrvolumeidbootstrap.h"
#include "config/zrconfigmanager.h"
#include "db/zrmemdatabase.h"
#include "dbmanager/zrdatabasemanager.h"
#include "diffsync/zrdiffsyncmanager.h"
#include "disk/zrfsdiskmanager.h"
#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "fssync/zrfssyncmoduleimpl.h"
#include "fssync/zrfssyncstarthost.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "login/zrloginmanager.h"
#include "manager/zrfsmanager.h"
#include "net/zrserveraddress.h"
#include "notify/zrtasknotificationpolicy.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "protocol/zrconnectionmanager.h"
#include "schema/zrdefaultrecordschemas.h"
#include "session/zrdatastorelogininfo.h"
#include "session/zrfilegroupcallbacks.h"
#include "session/zrvolumemanager.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "stoppoint/zrstoppointserver.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "syncmanager/zrsyncmanager.h"
#include "text/zrunicode.h"
#include "upload/zrfssyncstorageprovider.h"
#include "util/zrpath.h"
#include "volume/zrvolumeexception.h"
#include "wipe/zrdatastorewiper.h"
#include "wipe/zrwipemanager.h"

namespace ZRIMPL {

namespace {

// The record schemas of the databases the assembly makes; each text is
// parsed once per process (the texts never change).
class AssemblySchemas {
 public:
  std::shared_ptr<const ZrRecordSchemaSet> of(const std::wstring& text) ZR_EXCLUDES(m_lock) {
    ZrMutexLock guard(m_lock);
    std::unique_ptr<ZrXmlSchemaData>& data = m_parsed[text];
    if (!data) data = std::make_unique<ZrXmlSchemaData>(text);
    return data->schemaSet();
  }

 private:
  ZrMutex m_lock;
  std::map<std::wstring, std::unique_ptr<ZrXmlSchemaData>> m_parsed ZR_GUARDED_BY(m_lock);
};

std::shared_ptr<const ZrRecordSchemaSet> assemblySchemas(const std::wstring& text) {
  static AssemblySchemas* const schemas = new AssemblySchemas();
  return schemas->of(text);
}

std::wstring assemblyDataPath(const std::wstring& dataDir, const wchar_t* name) {
  if (!dataDir.empty() && dataDir.back() == L'/') return dataDir + name;
  return dataDir + L"/" + name;
}

}  // namespace

ZrCoreAssembly::ZrCoreAssembly(ZrLogger* log)
    : m_log(log), m_bootstrapGate(std::make_shared<ZrVolumeIdBootstrap::Gate>()) {}

ZrCoreAssembly::~ZrCoreAssembly() {
  releaseRedirectStore();
  stopEngine();
  releaseVolume(false);
}

int ZrCoreAssembly::assemble(const Settings& settings) {
  // 7.
  auto local = std::make_unique<ZrLocalStorageProvider>();
  local->addFileServer(ZrPath(settings.dataDir));
  m_registeredProviders.push_back(local.get());
  ZrStorageManager::instance()->registerProvider(std::move(local));
  // 8 to 13.
  for (int (ZrCoreAssembly::*step)(const Settings&) :
       {&ZrCoreAssembly::openLocalVolume, &ZrCoreAssembly::openSyncEngine, &ZrCoreAssembly::openFileCache}) {
    const int failure = (this->*step)(settings);
    if (failure != ZrConnectionStatus::kNone) return failure;
  }
  // 14 to 16.
  configureConnections(settings);
  m_redirectStore = settings.redirectStore;
  configureSync(settings);
  configureWipes(settings);
  return ZrConnectionStatus::kNone;
}

std::unique_ptr<ZrDatabase> ZrCoreAssembly::makeDatabase(const Settings& settings, const wchar_t* name,
                                                         const std::wstring& schemas) {
  if (settings.cacheDatabaseKind == kCacheDatabaseMemory) return std::make_unique<ZrMemDatabase>();
  if (settings.cacheDatabaseKind != kCacheDatabaseFile) return nullptr;
  return std::make_unique<ZrSqliteDatabase>(ZrPath(assemblyDataPath(settings.dataDir, name)), assemblySchemas(schemas));
}

int ZrCoreAssembly::openLocalVolume(const Settings& settings) {
  std::unique_ptr<ZrDatabase> database =
      makeDatabase(settings, kLocalVolumeDatabaseName, ZrDefaultRecordSchemas::localVolumeDatabase());
  if (!database) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"unknown cache database kind " << settings.cacheDatabaseKind);
    return ZrConnectionStatus::kConfigurationError;
  }
  auto volume = std::make_unique<ZrLocalVolume>();
  volume->setDatabase(std::move(database));
  volume->setServer(false);
  volume->setSavedLoginRecordMaker(std::make_unique<ZrDatastoreLoginRecordMaker>());
  // A new replica asks the service for its volume id, on connections of
  // its own: the process's start only once the volume is open.
  ZrVolumeIdBootstrap::Settings bootstrap;
  bootstrap.service = ZrServerAddress(settings.host, static_cast<uint16_t>(settings.port), settings.ssl);
  bootstrap.tlsConfigured = settings.tlsConfigured;
  bootstrap.tls = settings.tls;
  bootstrap.caFile = settings.caFile;
  volume->setBootstrapChannelFactory([bootstrap, gate = m_bootstrapGate]() -> std::unique_ptr<ZrVolumeIdSource> {
    return std::make_unique<ZrVolumeIdBootstrap>(bootstrap, gate);
  });
  // A client volume that does not open ends the process, unless the open
  // was cancelled (the client is being deleted): then the open throws.
  volume->setProcessStopper([gate = m_bootstrapGate](int exitCode) {
    if (gate->cancelled()) {
      throw ZrVolumeException(L"the open was cancelled (exit code " + std::to_wstring(exitCode) + L" not taken)");
    }
  });
  installFileGroupCallbacks(*volume, ZrFileGroupCallbackSet::kClientDatastore);
  try {
    volume->open();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"the local volume did not open: " << e.message());
    return ZrConnectionStatus::kConfigurationError;
  }
  m_volume = std::move(volume);
  ZrVolumeManager::instance()->mountVolume(ZrDsId(kRootMountPoint), m_volume.get());
  // The saved login lives in the replica: once it is mounted the login
  // manager reads it (a replica opened again knows its user before the
  // service answers) and writes the logins that follow.
  ZrLoginManager::instance()->enableDatastoreAccess();
  return ZrConnectionStatus::kNone;
}

int ZrCoreAssembly::openSyncEngine(const Settings& settings) {
  // 9.
  if (ZrFsSyncModuleImpl* module = ZrFsSyncModuleImpl::getInstance()) module->createProgressListener(settings.policy);
  // 10.
  m_startHost = std::make_unique<ZrFsSyncStartHost>();
  ZrFsManager::Options options;
  options.dataDirectory = settings.dataDir;
  options.reconcileDelaySeconds = settings.startDelay;
  options.volume = m_volume.get();
  options.host = m_startHost.get();
  m_fsManager = std::make_unique<ZrFsManager>(options);
  ZrFsSyncModuleImpl::setFsManager(m_fsManager.get());
  // The mounted volumes are known before the engine places a path, and are
  // met only after the engine manager (made above) has handed the disk
  // manager its table of volume aliases: each keeps its alias of earlier
  // starts whatever the mount table's order is now.
  ZrFsDiskManager::instance()->startMountWatching();
  if (settings.stopPointProcessing) {
    (void)ZrStopPointServer::startIfConfigured(ZrConfigManager::instance()->getRootElement());
  }
  // 11.
  if (!m_fsManager->initializeDatabase()) return ZrConnectionStatus::kSyncEngineDatabaseFailed;
  // 12.
  auto provider = std::make_unique<ZrFsSyncStorageProvider>();
  provider->setSyncEngine(&m_fsManager->getLocalFileFinder());
  m_syncProvider = provider.get();
  m_registeredProviders.push_back(provider.get());
  ZrStorageManager::instance()->registerProvider(std::move(provider));
  if (settings.differentialSync) ZrDiffSyncManager::instance()->setEnabled(true);
  ZR_LOG(m_log, ZR_LOG_INFO, L"Enabling file cache");
  ZrFileCacheManager::instance()->setEnabled(true);
  return ZrConnectionStatus::kNone;
}

int ZrCoreAssembly::openFileCache(const Settings& settings) {
  std::unique_ptr<ZrDatabase> database =
      makeDatabase(settings, kFileCacheDatabaseName, ZrDefaultRecordSchemas::fileCacheDatabase());
  if (!database) return ZrConnectionStatus::kConfigurationError;
  ZrDatabaseManager::setDefaultOptions(database.get());
  database->cachesize = kFileCacheDatabaseCacheSize;
  database->pagesize = kFileCacheDatabasePageSize;
  ZrFileCacheManager::instance()->setDatabase(std::move(database));
  return ZrConnectionStatus::kNone;
}

void ZrCoreAssembly::configureConnections(const Settings& settings) {
  ZrConnectionManager* connections = ZrConnectionManager::instance();
  // The CA file given is the only trust of the client's connections.
  if (settings.tlsConfigured) {
    connections->loadTrustedCertificates(settings.caFile);
    connections->setStrictClient(settings.tls != 0);
  }
  connections->setRedirectStore(settings.redirectStore);
  if (settings.proxyConfigured) {
    connections->setProxy(settings.proxyPort, settings.proxyHost, settings.proxyUser, settings.proxyPassword,
                          settings.proxyDomain);
  }
  if (settings.throttleEnabled) {
    connections->setUploadThrottle(settings.throttlePercent);
  } else {
    connections->setUploadThrottleEnabled(false);
  }
  // The event loop's single reactor thread is its default; the connection
  // manager's teardown check is off for the client.
  connections->setDeadlockDetection(false);
}

void ZrCoreAssembly::configureSync(const Settings& settings) {
  ZrSyncManager* sync = ZrSyncManager::instance();
  sync->setServerAddress(ZrServerAddress(settings.host, static_cast<uint16_t>(settings.port), settings.ssl));
  const std::wstring& text = settings.publicBucket;
  if (text.empty() || text[0] < L'0' || text[0] > L'9') return;
  // An unsigned decimal number, nothing else.
  wchar_t* end = nullptr;
  errno = 0;
  const unsigned long long bucket = std::wcstoull(text.c_str(), &end, 10);
  if (errno == 0 && end != nullptr && *end == L'\0' && bucket <= INT32_MAX) {
    sync->setPublicBucketId(static_cast<int32_t>(bucket));
  }
}

void ZrCoreAssembly::configureWipes(const Settings& settings) {
  ZrWipeManager::instance()->setCaFile(zr::toSystemPath(settings.caFile));
  // The wipe manager keeps its handlers for the life of the process.
  static ZrDatastoreWiper* const datastoreWiper = [] {
    auto* wiper = new ZrDatastoreWiper(ZrDatastoreWiper::mountTypes());
    ZrWipeManager::instance()->addWipeRequestHandler(wiper);
    return wiper;
  }();
  (void)datastoreWiper;
}

void ZrCoreAssembly::cancelBootstrap() { m_bootstrapGate->cancel(); }

void ZrCoreAssembly::releaseRedirectStore() {
  if (m_redirectStore == nullptr) return;
  // The connection manager outlives the datastore: it must not reach it
  // any more (a store call in progress is waited for).
  ZrConnectionManager::instance()->setRedirectStore(nullptr);
  m_redirectStore = nullptr;
}

void ZrCoreAssembly::stopEngine() {
  if (!m_fsManager) return;
  // The datastore's uploads still read files through the provider: it lets
  // go of the engine (waiting for a read asking it) before the engine
  // stops. A provider the configuration dropped meanwhile is not touched.
  if (m_syncProvider != nullptr &&
      ZrStorageManager::instance()->getProvider(ZrFsSyncStorageProvider::kName) == m_syncProvider) {
    m_syncProvider->setSyncEngine(nullptr);
  }
  m_syncProvider = nullptr;
  m_fsManager->stop();
  if (ZrFsSyncModuleImpl::getFsManager() == m_fsManager.get()) ZrFsSyncModuleImpl::setFsManager(nullptr);
  m_fsManager.reset();
  m_startHost.reset();
}

void ZrCoreAssembly::releaseVolume(bool lifecycleStopped) {
  // Nothing reads through them once the lifecycle has stopped (or never
  // started).
  for (const ZrStorageProvider* provider : m_registeredProviders) {
    ZrStorageManager::instance()->removeProvider(provider);
  }
  m_registeredProviders.clear();
  if (!m_volume) return;
  // Mounted by an open that ended before the lifecycle started.
  if (!lifecycleStopped) ZrVolumeManager::instance()->stop();
  m_volume.reset();
}

}  // namespace ZRIMPL
