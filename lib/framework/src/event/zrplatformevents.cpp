/*
 * Gives the platform event kinds their destructors, all defaulted, so that each class is completed
 * in this one place. The only logic is in the constructor of ZrUserEvent, which reads the current
 * wall clock once and keeps the result in the event. The time therefore tells when the event
 * object was built, not when a listener handles it.
 */
#include "event/zrplatformevents.h"

#include <utility>

#include "util/zrclock.h"

namespace {
constexpr int64_t kZrUserEventMillisPerSecond = 1000;
}  // namespace

// Out-of-line destructors keep each kind's type information in one place.
ZrFileProgressEvent::~ZrFileProgressEvent() = default;
ZrFileTransferStatusEvent::~ZrFileTransferStatusEvent() = default;
ZrFileUploadFailedEvent::~ZrFileUploadFailedEvent() = default;
ZrFileUploadRefusedEvent::~ZrFileUploadRefusedEvent() = default;
ZrFileSystemWatchEvent::~ZrFileSystemWatchEvent() = default;
ZrFileSystemScanEvent::~ZrFileSystemScanEvent() = default;
ZrSyncEvent::~ZrSyncEvent() = default;
ZrBucketSyncEvent::~ZrBucketSyncEvent() = default;
ZrPrioritySyncEvent::~ZrPrioritySyncEvent() = default;
ZrConnectionIOErrorEvent::~ZrConnectionIOErrorEvent() = default;
ZrMessageChannelErrorEvent::~ZrMessageChannelErrorEvent() = default;
ZrVolumeBootstrapEvent::~ZrVolumeBootstrapEvent() = default;
ZrDataWipedEvent::~ZrDataWipedEvent() = default;
ZrFsUserSessionDisconnectEvent::~ZrFsUserSessionDisconnectEvent() = default;
ZrFsUserSessionReconnectEvent::~ZrFsUserSessionReconnectEvent() = default;
// The time is kept in whole seconds: 5999 ms becomes 5, as integer division drops the rest. The
// division must come before the cast, because a present-day millisecond count does not fit in 32
// bits.
ZrUserEvent::ZrUserEvent(std::wstring name)
    : ZrPlatformEvent(std::move(name)),
      m_time(static_cast<uint32_t>(ZrClock::current().wallMillis() / kZrUserEventMillisPerSecond)) {}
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
