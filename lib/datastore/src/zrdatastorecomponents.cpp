#include "zrdatastorecomponents.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "authhandler/zrdatastoreauthhandler.h"
#include "authhandler/zrdatastoreprotoauthbackend.h"
#include "authhandler/zrloginrecorder.h"
#include "authhandler/zruserbootstrap.h"
#include "dbmanager/zrdatabasemanager.h"
#include "diffsync/zrdiffsyncmanager.h"
#include "dsid/zrdsidmanager.h"
#include "event/zrtransferstatusentry.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrfilechannel.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekeysource.h"
#include "filehash/zrfilehashsignature.h"
#include "filekey/zrfilekeymanager.h"
#include "filemessage/zrfilechannelconfig.h"
#include "handshake/zrprotoauthbackend.h"
#include "lifecycle/zrlifecyclemanager.h"
#include "login/zrauthtoken.h"
#include "monitor/zrplatformmonitoragent.h"
#include "protocol/zrprotocolmanager.h"
#include "query/zrquerysession.h"
#include "relayserver/zrvolumerelayserver.h"
#include "relayserver/zrvolumerelayserverconfig.h"
#include "remotevolume/zrpodmanager.h"
#include "remotevolume/zrremotevolume.h"
#include "searchprocessor/zrsearchqueryprocessorconfig.h"
#include "servicechannels/zrservicechannels.h"
#include "services/zrclienteventaggregator.h"
#include "services/zrdatastoreallocator.h"
#include "services/zrlogrequestmanager.h"
#include "services/zrservicesession.h"
#include "services/zrsessionallocatorservices.h"
#include "services/zrthumbnailmanager.h"
#include "session/zrdatastoresession.h"
#include "session/zrlocalloginstore.h"
#include "session/zrsessionquotastore.h"
#include "session/zrvolumemanager.h"
#include "status/zrsyncstatusmanager.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstorageconfig.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrstoragepreferences.h"
#include "storageprovider/zrstorageserviceprovider.h"
#include "storageprovider/zrstoredfileaccess.h"
#include "syncmanager/zrsyncmanager.h"
#include "upload/zrclientfailurereporterconfigurator.h"
#include "upload/zrclientfilequotamanager.h"
#include "upload/zrfileuploadqueue.h"
#include "url/zrcurllifecycle.h"
#include "url/zrurlhandle.h"
#include "util/zrpath.h"
#include "volume/zrquotamanager.h"
#include "zrcorecomponents.h"
#include "zrdatastoreobjecttypes.h"

namespace {

// The handle of a read transaction of the storage manager, which keeps the
// transaction alive; null when none is made.
std::shared_ptr<ZrURLHandle> openStoredContents(const std::wstring& key) {
  return ZrStorageManager::instance()->openRead(key);
}

// The "file://" key of a local path; empty for an empty path.
std::wstring localStorageKey(const ZrPath& path) {
  std::wstring key;
  ZrStorageManager::makeLocalStorageKey(path, key);
  return key;
}

}  // namespace

void zrRegisterDatastoreCoreComponents() {
  // Every record type is known before the first object is created by name.
  zrRegisterDatastoreObjectTypes();
  // The failure reports' configurator reads the public bucket of the sync
  // manager.
  ZrClientFailureReporterConfigurator::setDefaultPublicBucketSource(
      [] { return ZrSyncManager::instance()->getPublicBucketId(); });
  // The upload queue starts only when the sync manager has a configuration.
  ZrFileUploadQueue::setDefaultSyncConfigurationSource([] { return ZrSyncManager::instance()->isConfigured(); });
  // A pre-empted upload is announced again with the name the sync status
  // manager knows it by.
  ZrFileUploadQueue::setDefaultUploadTransfersSource([] {
    std::vector<ZrTransferStatusEntry> active;
    ZrSyncStatusManager::instance()->getActiveUploads(active);
    std::vector<ZrFileUploadQueue::UploadTransfer> transfers;
    transfers.reserve(active.size());
    for (const ZrTransferStatusEntry& entry : active) transfers.push_back({entry.m_key, entry.m_displayName});
    return transfers;
  });
  // File versions link to stored contents through the storage manager.
  ZrFileInfo::installStorageAccess({openStoredContents, localStorageKey});
  // The storage manager reads a user's storage preferences through a session.
  ZrStoragePreferences::setObjectReader(
      [](ZrDatastoreSession& session, const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out) {
        return session.getObject(out, path);
      });

  // Steps 7 and 13: the platform monitor agent comes into existence early, so
  // components can report to it from their start, and joins the lifecycle
  // after the connection manager.
  addCoreComponent(7, ZrCoreStepAction::kCreate, L"ZrPlatformMonitorAgent", []() -> ZrLifecycleListener* {
    ZrPlatformMonitorAgent::instance();
    return nullptr;
  });
  addCoreComponent(13, ZrCoreStepAction::kRegister, L"ZrPlatformMonitorAgent",
                   []() -> ZrLifecycleListener* { return ZrPlatformMonitorAgent::instance(); });

  // Step 14: the volume manager builds the volumes from configuration, opens
  // the local ones and connects the remote ones when the core starts.
  // The login manager keeps the saved login in the client volume it opens;
  // a new client volume gets its id over the volume bootstrap channel and
  // its user's quota record through a remote volume (the client
  // bootstrap). The service channels, which serve peers through the
  // manager's volumes, may be opened by peers from now on (the protocol
  // manager exists since step 6). Volumes that take new users are declared
  // to the datastore allocator (which joins the lifecycle at step 22).
  addCoreComponent(14, ZrCoreStepAction::kRegister, ZrVolumeManager::kComponentName, []() -> ZrLifecycleListener* {
    ZrLocalLoginStore::installForProcess();
    ZrVolumeManager* volumes = ZrVolumeManager::instance();
    // A configured "remote_volume" is a relay client of the service.
    volumes->setRemoteVolumeFactory([](int32_t channelCount) -> std::unique_ptr<ZrRemoteVolumeBase> {
      return std::make_unique<ZrRemoteVolume>(channelCount);
    });
    zr_servicechannels::installVolumeBootstrap(*volumes);
    volumes->setClientBootstrapEnabled(true);
    volumes->setAllocator(ZrDatastoreAllocator::instance());
    zr_servicechannels::allowPeerChannels(*ZrProtocolManager::instance());
    return volumes;
  });

  // Step 15: the pod table exists (and reads its configuration) before any
  // remote volume asks it for an address.
  addCoreComponent(15, ZrCoreStepAction::kCreate, L"ZrPodManager", []() -> ZrLifecycleListener* {
    ZrPodManager::instance();
    return nullptr;
  });

  // Step 16: the file cache manager, after the volume manager whose volumes
  // its session reads. It does its recovery work at start only when the
  // "file_cache" element or the client library enabled it.
  addCoreComponent(16, ZrCoreStepAction::kRegister, ZrFileCacheManager::kComponentName,
                   []() -> ZrLifecycleListener* { return ZrFileCacheManager::instance(); });

  // Step 17: the client file quota manager, which joins the lifecycle right
  // after the file cache manager. It starts only when the sync is
  // configured.
  addCoreComponent(17, ZrCoreStepAction::kRegister, ZrClientFileQuotaManager::kComponentName,
                   []() -> ZrLifecycleListener* { return ZrClientFileQuotaManager::instance(); });

  // Step 18: differential sync, after the file cache manager that fetches
  // its signatures. It starts only when its "diff_sync_manager" element enables it
  // (clients).
  addCoreComponent(18, ZrCoreStepAction::kRegister, ZrDiffSyncManager::kComponentName,
                   []() -> ZrLifecycleListener* { return ZrDiffSyncManager::instance(); });

  // Step 19: the sync manager, after differential sync and the file cache
  // manager it hands uploads and downloads to. Without a "sync_manager"
  // element (the service) it stays idle.
  addCoreComponent(19, ZrCoreStepAction::kRegister, ZrSyncManager::kComponentName,
                   []() -> ZrLifecycleListener* { return ZrSyncManager::instance()->getLifecycleListener(); });

  // Step 20: the sync status manager, right after the sync manager whose
  // configuration it needs and whose status it asks for at start.
  addCoreComponent(20, ZrCoreStepAction::kRegister, ZrSyncStatusManager::kComponentName,
                   []() -> ZrLifecycleListener* { return ZrSyncStatusManager::instance(); });

  // Step 21: the upload queue, after the sync manager that joins it as its
  // uploader; it starts only when the sync manager is configured.
  addCoreComponent(21, ZrCoreStepAction::kRegister, ZrFileUploadQueue::kComponentName,
                   []() -> ZrLifecycleListener* { return ZrFileUploadQueue::instance(); });

  // Step 22: the placement of new users on volumes and file servers; the
  // root volume and the user saves come through the volume manager.
  addCoreComponent(22, ZrCoreStepAction::kRegister, L"ZrDatastoreAllocator", []() -> ZrLifecycleListener* {
    ZrDatastoreAllocator* allocator = ZrDatastoreAllocator::instance();
    allocator->setServices(ZrSessionAllocatorServices::instance());
    // A user's file server is checked, and assigned when missing, by the
    // allocator whenever a local provider makes a key in the user's name.
    ZrLocalStorageProvider::setDefaultFileServerValidator(
        [allocator](ZrUser& user) { return allocator->ensureFileServer(user); });
    return allocator;
  });

  // Step 23: the registry of the steps every new user runs through.
  addCoreComponent(23, ZrCoreStepAction::kCreate, L"ZrUserBootstrapManager", []() -> ZrLifecycleListener* {
    ZrUserBootstrapManager::instance();
    return nullptr;
  });

  // Step 24: the authentication handler of the service's domain joins the
  // lifecycle (it registers with the authentication manager when it starts,
  // before the configured users loader creates users in it), and the
  // accepting side of the handshake gets its back end over the manager.
  addCoreComponent(24, ZrCoreStepAction::kRegister, ZrDatastoreAuthHandler::kComponentName,
                   []() -> ZrLifecycleListener* {
                     ZrProtoAuthBackend::install(ZrDatastoreProtoAuthBackend::instance());
                     return ZrDatastoreAuthHandler::instance();
                   });

  // Step 25: the recorder of peers' logins (idle unless this is a proxy).
  addCoreComponent(25, ZrCoreStepAction::kRegister, ZrLoginRecorder::kComponentName,
                   []() -> ZrLifecycleListener* { return ZrLoginRecorder::instance(); });

  // Steps 26, 28 and 33: service-side shells that do nothing in the client
  // but keep the order in which components configure and start. The first
  // opens a datastore session of its own, made here above the session layer.
  ZrServiceSession::installMaker(
      [](ZrTaskManager* callbacks, const ZrAuthToken* openWith) -> std::unique_ptr<ZrQuerySession> {
        auto session = std::make_unique<ZrDatastoreSession>(callbacks);
        if (openWith != nullptr) session->open(*openWith);
        return session;
      });
  addCoreComponent(26, ZrCoreStepAction::kRegister, ZrLogRequestManager::kComponentName,
                   []() -> ZrLifecycleListener* { return ZrLogRequestManager::instance(); });

  // Step 27: the users' quota records, read and saved through the volume
  // manager.
  addCoreComponent(27, ZrCoreStepAction::kRegister, L"ZrQuotaManager", []() -> ZrLifecycleListener* {
    ZrQuotaManager* manager = ZrQuotaManager::instance();
    if (manager->getRecordStore() == nullptr) manager->setRecordStore(ZrSessionQuotaStore::instance());
    return manager;
  });

  addCoreComponent(28, ZrCoreStepAction::kRegister, ZrThumbnailManager::kComponentName,
                   []() -> ZrLifecycleListener* { return ZrThumbnailManager::instance(); });

  // Step 29: libcurl's process-wide set-up and the HTTP device's time-outs.
  addCoreComponent(29, ZrCoreStepAction::kRegister, L"ZrCURLLifecycle",
                   []() -> ZrLifecycleListener* { return ZrCURLLifecycle::instance(); });

  // Step 31: the database manager comes into existence (and so joins the
  // configuration listeners and becomes the registry of open databases).
  addCoreComponent(31, ZrCoreStepAction::kCreate, L"ZrDatabaseManager", []() -> ZrLifecycleListener* {
    ZrDatabaseManager::instance();
    return nullptr;
  });

  // Step 32: the id manager only comes into existence (and so joins the
  // configuration listeners in its place); it has no lifecycle of its own.
  addCoreComponent(32, ZrCoreStepAction::kCreate, L"ZrDsIdManager", []() -> ZrLifecycleListener* {
    ZrDsIdManager::instance();
    return nullptr;
  });

  addCoreComponent(33, ZrCoreStepAction::kRegister, ZrClientEventAggregator::kComponentName,
                   []() -> ZrLifecycleListener* { return ZrClientEventAggregator::instance(); });

  // Step 34: the storage configuration, the file channel's settings and the
  // relay server's settings join the configuration listeners before the
  // configuration is delivered, and peers may create relay channels
  // ("ZrVolumeRelayServer") and file channels ("ZrFileChannel"), made by
  // name from the type table.
  addCoreComponent(34, ZrCoreStepAction::kCreate, ZrStorageConfig::kComponentName, []() -> ZrLifecycleListener* {
    ZrStorageConfig::instance();
    // File replies are sized and streamed through the storage manager.
    ZrStoredFileAccess::installProcessAccess();
    // New storage-service files carry their version's hash, so the service
    // can match contents it holds.
    ZrStorageServiceProvider::setSignatureReader(zrReadFileHashSignature);
    ZrFileChannelConfig::instance();
    ZrVolumeRelayServerConfig::instance();
    // The search cluster's location, which the local volumes' searches use.
    ZrSearchQueryProcessorConfig::instance();
    ZrProtocolManager::instance()->allowPeerChannelType(ZrVolumeRelayServer::kTypeName);
    ZrProtocolManager::instance()->allowPeerChannelType(ZrFileChannel::kTypeName);
    return nullptr;
  });

  // Step 35: the file key manager joins the configuration listeners and
  // becomes the source from which file groups take new version keys.
  addCoreComponent(35, ZrCoreStepAction::kCreate, ZrFileKeyManager::kComponentName, []() -> ZrLifecycleListener* {
    ZrFileKeySource::install(ZrFileKeyManager::instance());
    return nullptr;
  });
}
