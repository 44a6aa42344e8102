#pragma once
// ZrSyncStatus: the sync manager's status record (what it reports in its
// status log and in every "sync" event): the completed uploads, the pending
// downloads, whether a sync is active and whether the service is connected,
// the two bandwidths and the flags of the event being posted. Every
// instance, copies included, is counted by ZrClassInstanceCounterT.
//
// A plain value type: copies are independent; one object is not to be
// changed by two threads at once (the sync manager keeps its own under its
// lock).

#include <cstdint>
#include <iosfwd>
#include <string>

#include "util/zrclassinstancecounter.h"

class ZrSyncStatus {
 public:
  // Event flags.
  static constexpr uint32_t kFlagsRefresh = 0;
  static constexpr uint32_t kFlagsConnectionChanged = 64;

  ZrSyncStatus() = default;
  ZrSyncStatus(const ZrSyncStatus&) = default;
  ZrSyncStatus& operator=(const ZrSyncStatus&) = default;
  ~ZrSyncStatus();

  // "connected=true completed_uploads=N pending_downloads=M".
  std::wstring toString() const;

  // Not read by the sync manager; kept with the record.
  uint32_t m_reserved = 0;
  uint32_t m_completedUploads = 0;
  uint32_t m_pendingDownloads = 0;
  bool m_syncActive = false;
  bool m_connected = false;
  uint32_t m_uploadBandwidth = 0;
  uint32_t m_downloadBandwidth = 0;
  uint32_t m_eventFlags = kFlagsRefresh;
  ZrClassInstanceCounterT<ZrSyncStatus> m_instanceCounter;
};

// Writes toString().
std::wostream& operator<<(std::wostream& out, const ZrSyncStatus& status);
