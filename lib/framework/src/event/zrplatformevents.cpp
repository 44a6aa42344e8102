#include "event/zrplatformevents.h"

// Out-of-line destructors keep each kind's type information in one place.
ZrFileProgressEvent::~ZrFileProgressEvent() = default;
ZrFileTransferStatusEvent::~ZrFileTransferStatusEvent() = default;
ZrFileUploadFailedEvent::~ZrFileUploadFailedEvent() = default;
ZrFileSystemWatchEvent::~ZrFileSystemWatchEvent() = default;
ZrFileSystemScanEvent::~ZrFileSystemScanEvent() = default;
ZrSyncEvent::~ZrSyncEvent() = default;
ZrBucketSyncEvent::~ZrBucketSyncEvent() = default;
ZrPrioritySyncEvent::~ZrPrioritySyncEvent() = default;
ZrStatusEvent::~ZrStatusEvent() = default;
ZrConnectionIOErrorEvent::~ZrConnectionIOErrorEvent() = default;
ZrMessageChannelErrorEvent::~ZrMessageChannelErrorEvent() = default;
ZrVolumeBootstrapEvent::~ZrVolumeBootstrapEvent() = default;
ZrDataWipedEvent::~ZrDataWipedEvent() = default;
ZrFsUserSessionDisconnectEvent::~ZrFsUserSessionDisconnectEvent() = default;
ZrFsUserSessionReconnectEvent::~ZrFsUserSessionReconnectEvent() = default;
ZrUserEvent::~ZrUserEvent() = default;
ZrLoginEvent::~ZrLoginEvent() = default;
ZrNetworkEvent::~ZrNetworkEvent() = default;
ZrDiffTransferStatusEvent::~ZrDiffTransferStatusEvent() = default;
ZrSharedFolderQuotaEvent::~ZrSharedFolderQuotaEvent() = default;
ZrFolderScannedEvent::~ZrFolderScannedEvent() = default;
ZrFsSyncStatusEvent::~ZrFsSyncStatusEvent() = default;
ZrClientCacheMigrationProgressEvent::~ZrClientCacheMigrationProgressEvent() = default;
ZrClientVolumeMigrationProgressEvent::~ZrClientVolumeMigrationProgressEvent() = default;
ZrFsDbMigrationProgressEvent::~ZrFsDbMigrationProgressEvent() = default;
