#pragma once
// ZrFailedSyncResolver: clears the uploads the service refused. Its
// standing query on the local session reports each ZrFailedSyncUpload
// marker the upload syncer stored; for each it reads the refused object
// from the service, purges the local record, stores the service's copy
// when there is one (its change history repaired first) and removes the
// marker. A copy the downloads brought here while that ran goes with the
// purge: the service is read once more after the save, and its copy, when
// it changed since, is saved again (or the record purged when the service
// has none now). A marker whose object cannot be read from the service
// (other than not found or access denied), purged or saved stays where it
// is and is reported again when the query reopens. A folder's copy is
// stored announced, so the sync engine moves the folder back to where the
// service holds it; a file's is not, its bytes on disk kept. A
// shared-folder sync set and a bucket's each run a resolver, once their
// first downloads and uploads are complete.
//
// Thread safety: every operation may be called from any thread;
// resolveFailedUpload runs under the syncer's lock on the query listener's
// task thread and makes blocking calls on both sessions.

#include <cstdint>
#include <memory>

#include "syncmanager/zrvolumesyncer.h"

class ZrFailedSyncUpload;
class ZrRecord;

class ZrFailedSyncResolver : public ZrVolumeSyncer {
 public:
  static constexpr wchar_t kNameSuffix[] = L"_resolver";
  static constexpr uint32_t kNotifyMask = 3;
  // Added to the save flags for the purge of the refused local record
  // (purge, no notification) and for the save of the service's copy of a
  // file (no notification).
  static constexpr uint32_t kPurgeFlags = 0x42;
  static constexpr uint32_t kPurgeDeleteFlags = 1;
  static constexpr uint32_t kSaveCopyFlags = 0x2;
  // The removal of the marker itself.
  static constexpr uint32_t kMarkerRemoveFlags = 66;
  static constexpr uint32_t kMarkerDeleteFlags = 0;

  ZrFailedSyncResolver(ZrSyncSet* syncSet, int32_t bucketId);
  ~ZrFailedSyncResolver() override;

  void start() override ZR_EXCLUDES(m_lock);
  // Replaces the refused local record named by the marker with the
  // service's copy and removes the marker (see the file comment).
  void resolveFailedUpload(std::unique_ptr<ZrFailedSyncUpload> marker) ZR_EXCLUDES(m_lock);

 private:
  // Once the service's copy (readChangeId its change id as read) replaced
  // the local record: saves the service's copy again when it changed since
  // it was read, or purges the local record when the service has none now.
  void catchUpWithService(const ZrDsId& path, int64_t readChangeId) ZR_REQUIRES(m_lock);
};

// Makes sure the record's change history ("c_h", its entries in "h_v") ends
// with a null entry: a history whose entries are all records gains a null
// entry named by the entry count (ten digits) and "h_n" = the count. A
// history ending in null, one with an entry that is neither a record nor
// null (logged), and a record without a history are left alone. True when
// the record changed.
bool repairChangeHistory(ZrRecord& record);
