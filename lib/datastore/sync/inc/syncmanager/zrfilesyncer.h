#pragma once
// ZrFileSyncer: turns the download requests recorded in file groups into
// file transfers. Its standing query on the local session follows every
// file group of the bucket with a version that is on the service, requested
// for download and not here; each such group is handed to the sync host's
// handleDownloadRequest, which fetches the contents. When a group leaves the
// query (removed, or no longer matching because its download finished or
// its request was withdrawn) the host's cancelDownload is called for it
// (by ZrFileSyncerListener).
//
// The sync set creates it with its other syncers and starts it only once
// the set's initial downloads and uploads are both complete, so that file
// contents are requested against complete metadata.
//
// Thread safety: as ZrVolumeSyncer. handleFileGroup runs on the listener's
// task group, under the syncer's lock, and calls into the host.

#include <cstdint>
#include <memory>

#include "syncmanager/zrvolumesyncer.h"

class ZrFileGroup;

class ZrFileSyncer : public ZrVolumeSyncer {
 public:
  static constexpr wchar_t kNameSuffix[] = L"_files";
  static constexpr uint32_t kSaveFlags = 0;
  static constexpr wchar_t kQueryHints[] = L"qhints_bdb_file_sync";
  // Live matches, removals (live and executed), and groups that stop
  // matching.
  static constexpr uint32_t kNotifyMask = 0x107;

  // The source is the host's local session, the target its remote one.
  ZrFileSyncer(ZrSyncSet* syncSet, int32_t bucketId);

  // Opens the standing query over the bucket's file groups waiting for
  // download.
  void start() override ZR_EXCLUDES(m_lock);

  // Hands the group to the host when one of its versions ("global_map"
  // first, then "local_map") is on the service, requested for download and
  // not here; otherwise drops it.
  void handleFileGroup(std::unique_ptr<ZrFileGroup> group) ZR_EXCLUDES(m_lock);
};
