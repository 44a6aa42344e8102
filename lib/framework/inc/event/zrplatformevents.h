#pragma once
// The kinds of platform event. Each kind is its own class so that listeners
// can pick events by class; the components that post a kind add its data
// here when they are written. Every kind has a fixed name (some have none).
//
// Thread-safety: as ZrPlatformEvent: an event's data is written before it is
// posted and only read afterwards.

#include <cstdint>
#include <string>
#include <utility>

#include "event/zrplatformevent.h"

// A file transfer's progress ("file_progress"): the storage key of the file
// a connection sends, the bytes of its range handed to the connection's
// output so far and the length of the range.
class ZrFileProgressEvent : public ZrPlatformEvent {
 public:
  explicit ZrFileProgressEvent(std::wstring fileKey = {}, uint64_t bytesBuffered = 0, int64_t expectedSize = 0)
      : ZrPlatformEvent(L"file_progress"),
        m_fileKey(std::move(fileKey)),
        m_bytesBuffered(bytesBuffered),
        m_expectedSize(expectedSize) {}
  ~ZrFileProgressEvent() override;

  std::wstring m_fileKey;
  uint64_t m_bytesBuffered;
  int64_t m_expectedSize;
};

// A file transfer's status ("file_upload_status"): where an upload or a
// download of one version stands. The group is named by the text of its
// datastore path.
class ZrFileTransferStatusEvent : public ZrPlatformEvent {
 public:
  // What the event tells.
  enum Status : int32_t {
    kUploadProgress = 0,
    kDownloadProgress = 1,
    kUploadQueuePosition = 2,
    kDownloadQueuePosition = 3,
    kUploadRemovedFromQueue = 4,
    kDownloadRemovedFromQueue = 5,
  };

  ZrFileTransferStatusEvent() : ZrPlatformEvent(L"file_upload_status") {}
  ZrFileTransferStatusEvent(std::wstring groupPath, std::wstring key, int32_t status, int64_t bytesTransferred,
                            int64_t totalBytes)
      : ZrPlatformEvent(L"file_upload_status"),
        m_groupPath(std::move(groupPath)),
        m_key(std::move(key)),
        m_status(status),
        m_bytesTransferred(bytesTransferred),
        m_totalBytes(totalBytes) {}
  ~ZrFileTransferStatusEvent() override;

  std::wstring m_groupPath;
  // The version key.
  std::wstring m_key;
  int32_t m_status = kUploadProgress;
  int64_t m_bytesTransferred = 0;
  int64_t m_totalBytes = 0;
  // The path text of the preceding version; may be empty.
  std::wstring m_precedingVersionPath;
  // The upload queue passes its locked flag.
  int32_t m_flag = 0;
  // The group's display name; may be empty.
  std::wstring m_name;
};

// An upload that failed ("file_upload_failed").
class ZrFileUploadFailedEvent : public ZrPlatformEvent {
 public:
  ZrFileUploadFailedEvent() : ZrPlatformEvent(L"file_upload_failed") {}
  ~ZrFileUploadFailedEvent() override;
};

// A change seen by the folder watcher ("fs_watch").
class ZrFileSystemWatchEvent : public ZrPlatformEvent {
 public:
  ZrFileSystemWatchEvent() : ZrPlatformEvent(L"fs_watch") {}
  ~ZrFileSystemWatchEvent() override;
};

// The folder scanner's progress ("fs_scan").
class ZrFileSystemScanEvent : public ZrPlatformEvent {
 public:
  ZrFileSystemScanEvent() : ZrPlatformEvent(L"fs_scan") {}
  ~ZrFileSystemScanEvent() override;
};

// A sync pass ("sync").
class ZrSyncEvent : public ZrPlatformEvent {
 public:
  ZrSyncEvent() : ZrPlatformEvent(L"sync") {}
  ~ZrSyncEvent() override;
};

// A bucket's sync state ("bucket_sync"): whether its sync is in progress
// and whether its initial uploads and downloads are complete.
class ZrBucketSyncEvent : public ZrPlatformEvent {
 public:
  ZrBucketSyncEvent() : ZrPlatformEvent(L"bucket_sync") {}
  ZrBucketSyncEvent(int32_t bucketId, bool inProgress, bool initialUploadsComplete, bool initialDownloadsComplete)
      : ZrPlatformEvent(L"bucket_sync"),
        m_bucketId(bucketId),
        m_inProgress(inProgress),
        m_initialUploadsComplete(initialUploadsComplete),
        m_initialDownloadsComplete(initialDownloadsComplete) {}
  ~ZrBucketSyncEvent() override;

  int32_t m_bucketId = -1;
  bool m_inProgress = false;
  bool m_initialUploadsComplete = false;
  bool m_initialDownloadsComplete = false;
};

// A priority sync ("priority_sync").
class ZrPrioritySyncEvent : public ZrPlatformEvent {
 public:
  ZrPrioritySyncEvent() : ZrPlatformEvent(L"priority_sync") {}
  ~ZrPrioritySyncEvent() override;
};

// The sync status ("sync_status").
class ZrStatusEvent : public ZrPlatformEvent {
 public:
  ZrStatusEvent() : ZrPlatformEvent(L"sync_status") {}
  ~ZrStatusEvent() override;
};

// An input or output error on a connection ("connection_io_error"): the
// storage key of the file whose reading failed while it was being sent.
class ZrConnectionIOErrorEvent : public ZrPlatformEvent {
 public:
  explicit ZrConnectionIOErrorEvent(std::wstring fileKey = {})
      : ZrPlatformEvent(L"connection_io_error"), m_fileKey(std::move(fileKey)) {}
  ~ZrConnectionIOErrorEvent() override;

  std::wstring m_fileKey;
};

// An error on a message channel ("channel").
class ZrMessageChannelErrorEvent : public ZrPlatformEvent {
 public:
  // The error status of the reply that carried it (0 when none was given).
  explicit ZrMessageChannelErrorEvent(int32_t status = 0) : ZrPlatformEvent(L"channel"), m_status(status) {}
  ~ZrMessageChannelErrorEvent() override;

  int32_t m_status;
};

// A volume bootstrap attempt ("volumeBootstrap") with the volume id it got,
// 0 for a failed attempt.
class ZrVolumeBootstrapEvent : public ZrPlatformEvent {
 public:
  explicit ZrVolumeBootstrapEvent(int32_t volumeId = 0) : ZrPlatformEvent(L"volumeBootstrap"), m_volumeId(volumeId) {}
  ~ZrVolumeBootstrapEvent() override;

  int32_t m_volumeId;
};

// The local data was wiped ("data-wiped").
class ZrDataWipedEvent : public ZrPlatformEvent {
 public:
  ZrDataWipedEvent() : ZrPlatformEvent(L"data-wiped") {}
  ~ZrDataWipedEvent() override;
};

// The user's desktop session disconnected ("ZrFsUserDisconnectEvent").
class ZrFsUserSessionDisconnectEvent : public ZrPlatformEvent {
 public:
  ZrFsUserSessionDisconnectEvent() : ZrPlatformEvent(L"ZrFsUserDisconnectEvent") {}
  ~ZrFsUserSessionDisconnectEvent() override;
};

// The user's desktop session reconnected ("ZrFsUserReconnectEvent").
class ZrFsUserSessionReconnectEvent : public ZrPlatformEvent {
 public:
  ZrFsUserSessionReconnectEvent() : ZrPlatformEvent(L"ZrFsUserReconnectEvent") {}
  ~ZrFsUserSessionReconnectEvent() override;
};

// An event about the signed-in user: its subclasses give the name.
class ZrUserEvent : public ZrPlatformEvent {
 public:
  ~ZrUserEvent() override;

 protected:
  explicit ZrUserEvent(std::wstring name) : ZrPlatformEvent(std::move(name)) {}
};

// A login that the accepting side handled ("login"): its status (the
// login status codes), the user name and the peer's agent name and host
// text. No secret travels with it.
class ZrLoginEvent : public ZrUserEvent {
 public:
  ZrLoginEvent() : ZrUserEvent(L"login") {}
  ZrLoginEvent(int32_t status, std::wstring userName, std::wstring agentName, std::wstring agentHostInfo)
      : ZrUserEvent(L"login"),
        m_status(status),
        m_userName(std::move(userName)),
        m_agentName(std::move(agentName)),
        m_agentHostInfo(std::move(agentHostInfo)) {}
  ~ZrLoginEvent() override;

  int32_t getStatus() const { return m_status; }
  const std::wstring& getUserName() const { return m_userName; }
  const std::wstring& getAgentName() const { return m_agentName; }
  const std::wstring& getAgentHostInfo() const { return m_agentHostInfo; }
  // Whether the event carries a login's outcome (the default one does not).
  bool hasOutcome() const { return m_status >= 0; }

 private:
  int32_t m_status = -1;
  std::wstring m_userName;
  std::wstring m_agentName;
  std::wstring m_agentHostInfo;
};

// Bytes a connection sent or received ("network"): the count of one socket
// write or read and whether it was received.
class ZrNetworkEvent : public ZrUserEvent {
 public:
  ZrNetworkEvent() : ZrUserEvent(L"network") {}
  ZrNetworkEvent(uint32_t byteCount, bool received)
      : ZrUserEvent(L"network"), m_byteCount(byteCount), m_received(received) {}
  ~ZrNetworkEvent() override;

  uint32_t m_byteCount = 0;
  bool m_received = false;
};

// A differential transfer's status (no name): the target file group's DsId
// path, the version key, the target's display name and the transfer status
// (1 requested ... 7 failed, as differential sync numbers them).
class ZrDiffTransferStatusEvent : public ZrPlatformEvent {
 public:
  struct Status {
    std::wstring targetPath;
    std::wstring targetKey;
    std::wstring displayName;
    int32_t status = 0;
  };

  ZrDiffTransferStatusEvent() = default;
  explicit ZrDiffTransferStatusEvent(Status status) : m_status(std::move(status)) {}
  ~ZrDiffTransferStatusEvent() override;

  const Status& getStatus() const { return m_status; }

 private:
  Status m_status;
};

// A shared folder's quota (no name).
class ZrSharedFolderQuotaEvent : public ZrPlatformEvent {
 public:
  ZrSharedFolderQuotaEvent() = default;
  ~ZrSharedFolderQuotaEvent() override;
};

// A folder scan starting or ending (no name).
class ZrFolderScannedEvent : public ZrPlatformEvent {
 public:
  ZrFolderScannedEvent() = default;
  ~ZrFolderScannedEvent() override;
};

// A synced item's status (no name).
class ZrFsSyncStatusEvent : public ZrPlatformEvent {
 public:
  ZrFsSyncStatusEvent() = default;
  ~ZrFsSyncStatusEvent() override;
};

// The cache database migration's progress (no name).
class ZrClientCacheMigrationProgressEvent : public ZrPlatformEvent {
 public:
  ZrClientCacheMigrationProgressEvent() = default;
  // state: 0 started, 1 one record migrated (text: its key), 2 finished;
  // count: the records migrated so far.
  ZrClientCacheMigrationProgressEvent(int32_t state, std::wstring text, int64_t count)
      : m_state(state), m_text(std::move(text)), m_count(count) {}
  ~ZrClientCacheMigrationProgressEvent() override;

  int32_t getState() const { return m_state; }
  const std::wstring& getText() const { return m_text; }
  int64_t getCount() const { return m_count; }

 private:
  const int32_t m_state = 0;
  const std::wstring m_text;
  const int64_t m_count = 0;
};

// The volume database migration's progress (no name).
class ZrClientVolumeMigrationProgressEvent : public ZrPlatformEvent {
 public:
  ZrClientVolumeMigrationProgressEvent() = default;
  // state: 0 started, 1 one record migrated (text: its key), 2 finished;
  // count: the records migrated so far.
  ZrClientVolumeMigrationProgressEvent(int32_t state, std::wstring text, int64_t count)
      : m_state(state), m_text(std::move(text)), m_count(count) {}
  ~ZrClientVolumeMigrationProgressEvent() override;

  int32_t getState() const { return m_state; }
  const std::wstring& getText() const { return m_text; }
  int64_t getCount() const { return m_count; }

 private:
  const int32_t m_state = 0;
  const std::wstring m_text;
  const int64_t m_count = 0;
};

// The file-system database migration's progress (no name).
class ZrFsDbMigrationProgressEvent : public ZrPlatformEvent {
 public:
  ZrFsDbMigrationProgressEvent() = default;
  ~ZrFsDbMigrationProgressEvent() override;
};
