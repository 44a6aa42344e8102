#pragma once
// The kinds of platform event. Each kind is its own class so that listeners
// can pick events by class; the components that post a kind add its data
// here when they are written. Every kind has a fixed name (some have none).
//
// Thread-safety: as ZrPlatformEvent: an event's data is written before it is
// posted and only read afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "event/zrdiffuploadstatusentry.h"
#include "event/zrplatformevent.h"
#include "event/zrstatusevent.h"
#include "event/zrsyncstatus.h"
#include "util/zrpath.h"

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
// datastore path. Fields a constructor does not take are empty or 0; the
// flag is carried for the posters and read by no listener.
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
  // Progress.
  ZrFileTransferStatusEvent(std::wstring groupPath, std::wstring key, int32_t status, int64_t bytesTransferred,
                            int64_t totalBytes)
      : ZrPlatformEvent(L"file_upload_status"),
        m_groupPath(std::move(groupPath)),
        m_key(std::move(key)),
        m_status(status),
        m_bytesTransferred(bytesTransferred),
        m_totalBytes(totalBytes) {}
  // A place in a queue; nothing transferred.
  ZrFileTransferStatusEvent(std::wstring groupPath, std::wstring key, int32_t status, int64_t totalBytes,
                            std::wstring precedingVersionPath, int32_t flag)
      : ZrPlatformEvent(L"file_upload_status"),
        m_groupPath(std::move(groupPath)),
        m_key(std::move(key)),
        m_status(status),
        m_totalBytes(totalBytes),
        m_precedingVersionPath(std::move(precedingVersionPath)),
        m_flag(flag) {}
  // Every field.
  ZrFileTransferStatusEvent(std::wstring groupPath, std::wstring key, int32_t status, int64_t bytesTransferred,
                            int64_t totalBytes, std::wstring precedingVersionPath, int32_t flag, std::wstring name)
      : ZrPlatformEvent(L"file_upload_status"),
        m_groupPath(std::move(groupPath)),
        m_key(std::move(key)),
        m_status(status),
        m_bytesTransferred(bytesTransferred),
        m_totalBytes(totalBytes),
        m_precedingVersionPath(std::move(precedingVersionPath)),
        m_flag(flag),
        m_name(std::move(name)) {}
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

// An upload that failed and is to be retried ("file_upload_failed"): the
// file group's datastore id and the version key.
class ZrFileUploadFailedEvent : public ZrPlatformEvent {
 public:
  ZrFileUploadFailedEvent() : ZrPlatformEvent(L"file_upload_failed") {}
  ZrFileUploadFailedEvent(ZrPath dsId, std::wstring key)
      : ZrPlatformEvent(L"file_upload_failed"), m_dsId(std::move(dsId)), m_key(std::move(key)) {}
  ~ZrFileUploadFailedEvent() override;

  ZrPath m_dsId;
  std::wstring m_key;
};

// An upload the service refused and that is not tried again
// ("file_upload_refused"): the file group's datastore id and the version
// key. The version's bytes are on this computer only.
class ZrFileUploadRefusedEvent : public ZrPlatformEvent {
 public:
  ZrFileUploadRefusedEvent() : ZrPlatformEvent(L"file_upload_refused") {}
  ZrFileUploadRefusedEvent(ZrPath dsId, std::wstring key)
      : ZrPlatformEvent(L"file_upload_refused"), m_dsId(std::move(dsId)), m_key(std::move(key)) {}
  ~ZrFileUploadRefusedEvent() override;

  ZrPath m_dsId;
  std::wstring m_key;
};

// What the folder watcher's event consolidator works on ("fs_watch"): the
// path, or empty when its queue is empty.
class ZrFileSystemWatchEvent : public ZrPlatformEvent {
 public:
  explicit ZrFileSystemWatchEvent(std::wstring text = {}) : ZrPlatformEvent(L"fs_watch"), m_text(std::move(text)) {}
  ~ZrFileSystemWatchEvent() override;

  std::wstring m_text;
};

// The folder scanner's progress ("fs_scan"): the path it scans, or empty.
class ZrFileSystemScanEvent : public ZrPlatformEvent {
 public:
  explicit ZrFileSystemScanEvent(std::wstring text = {}) : ZrPlatformEvent(L"fs_scan"), m_text(std::move(text)) {}
  ~ZrFileSystemScanEvent() override;

  std::wstring m_text;
};

// The sync manager's status ("sync"): a copy of its status record, which
// counts as one more live ZrSyncStatus while the event lives.
class ZrSyncEvent : public ZrPlatformEvent {
 public:
  ZrSyncEvent() : ZrPlatformEvent(L"sync") {}
  explicit ZrSyncEvent(const ZrSyncStatus& status) : ZrPlatformEvent(L"sync"), m_status(status) {}
  ~ZrSyncEvent() override;

  const ZrSyncStatus& getStatus() const { return m_status; }

 private:
  const ZrSyncStatus m_status;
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

// The first download pass of one sync priority is saved ("priority_sync"):
// the priority value.
class ZrPrioritySyncEvent : public ZrPlatformEvent {
 public:
  ZrPrioritySyncEvent() : ZrPlatformEvent(L"priority_sync") {}
  explicit ZrPrioritySyncEvent(int32_t priority) : ZrPlatformEvent(L"priority_sync"), m_priority(priority) {}
  ~ZrPrioritySyncEvent() override;

  int32_t m_priority = 0;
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

// The local data was wiped ("data-wiped"): the datastore id of the wiped
// device.
class ZrDataWipedEvent : public ZrPlatformEvent {
 public:
  explicit ZrDataWipedEvent(ZrPath deviceDsId = {})
      : ZrPlatformEvent(L"data-wiped"), m_deviceDsId(std::move(deviceDsId)) {}
  ~ZrDataWipedEvent() override;

  ZrPath m_deviceDsId;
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

// An event about the signed-in user: its subclasses give the name. Carries
// the wall-clock time of its construction in whole seconds since 1970
// (32 bits).
class ZrUserEvent : public ZrPlatformEvent {
 public:
  ~ZrUserEvent() override;

  uint32_t getTime() const { return m_time; }

 protected:
  explicit ZrUserEvent(std::wstring name);

 private:
  const uint32_t m_time;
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

// A differential transfer's status (no name): the state of one
// differential upload (target file group's path, version key, display name
// and state, as ZrDiffSyncManager numbers them: 1 requested ... 7 failed),
// owned by the event; null when the poster had none.
class ZrDiffTransferStatusEvent : public ZrPlatformEvent {
 public:
  ZrDiffTransferStatusEvent() = default;
  explicit ZrDiffTransferStatusEvent(std::unique_ptr<ZrDiffUploadStatusEntry> entry) : m_entry(std::move(entry)) {}
  ~ZrDiffTransferStatusEvent() override;

  // May be null.
  const ZrDiffUploadStatusEntry* getEntry() const { return m_entry.get(); }

 private:
  const std::unique_ptr<ZrDiffUploadStatusEntry> m_entry;
};

// A shared folder's quota (no name): an upload to the folder ended while
// the file group is over quota there.
class ZrSharedFolderQuotaEvent : public ZrPlatformEvent {
 public:
  ZrSharedFolderQuotaEvent() = default;
  ZrSharedFolderQuotaEvent(std::wstring displayName, int32_t bucketId, bool overQuota)
      : m_displayName(std::move(displayName)), m_bucketId(bucketId), m_overQuota(overQuota) {}
  ~ZrSharedFolderQuotaEvent() override;

  std::wstring m_displayName;
  int32_t m_bucketId = 0;
  bool m_overQuota = false;
};

// A folder scan starting or ending (no name): the scanner's text and value.
class ZrFolderScannedEvent : public ZrPlatformEvent {
 public:
  ZrFolderScannedEvent() = default;
  ZrFolderScannedEvent(std::wstring text, int32_t value) : m_text(std::move(text)), m_value(value) {}
  ~ZrFolderScannedEvent() override;

  std::wstring m_text;
  int32_t m_value = 0;
};

// The progress of a root's stop (no name): the local path the stop is at
// (empty once it has finished), the root's datastore id and the count of
// records still to be removed, 0 when the stop has finished.
class ZrFsSyncStatusEvent : public ZrPlatformEvent {
 public:
  ZrFsSyncStatusEvent() = default;
  ZrFsSyncStatusEvent(std::wstring path, ZrPath dsId, int32_t remaining)
      : m_path(std::move(path)), m_dsId(std::move(dsId)), m_remaining(remaining) {}
  ~ZrFsSyncStatusEvent() override;

  std::wstring m_path;
  ZrPath m_dsId;
  int32_t m_remaining = 0;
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
  // state: 0 started, 1 progress (text: the key of the record just
  // written), 2 finished, 3 failed; count: the records written so far by
  // the running migration (0 for state 3).
  ZrFsDbMigrationProgressEvent(int32_t state, std::wstring text, int64_t count)
      : m_state(state), m_text(std::move(text)), m_count(count) {}
  ~ZrFsDbMigrationProgressEvent() override;

  int32_t getState() const { return m_state; }
  const std::wstring& getText() const { return m_text; }
  int64_t getCount() const { return m_count; }

 private:
  const int32_t m_state = 0;
  const std::wstring m_text;
  const int64_t m_count = 0;
};
