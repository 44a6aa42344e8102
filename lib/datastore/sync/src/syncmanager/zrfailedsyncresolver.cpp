/*
 * Settles uploads that failed for good by making the local record match the service again. start
 * opens a query for ZrFailedSyncUpload markers, and resolveFailedUpload handles one marker: it
 * reads the remote record, purges the local one, saves the remote copy in its place and removes
 * the marker last. catchUpWithService then covers a change that reached the service between the
 * read and the save. repairChangeHistory stands apart from the class and is also used when shared
 * folder records are downloaded.
 */
#include "syncmanager/zrfailedsyncresolver.h"

#include <string>
#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrdatastoretypenames.h"
#include "log/zrlog.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrsynchost.h"
#include "syncmanager/zrsyncresolverlistener.h"
#include "syncmanager/zrsyncset.h"
#include "upload/zrfailedsyncupload.h"
#include "volume/zrvolume.h"

namespace {
namespace failedsyncresolver {
constexpr int32_t kFirstResult = 0;
// The history record sits in the synced record under c_h; within it h_v holds the entries and h_n
// their count.
constexpr char kChangeHistoryField[] = "c_h";
constexpr char kEntriesField[] = "h_v";
constexpr char kCountField[] = "h_n";

ZrLogger* resolverLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.sync.vol_syncer");
  return s_log;
}
}  // namespace failedsyncresolver
}  // namespace

// Source and target are the reverse of ZrDownloadSyncer: m_sourceSession is the local session, so
// the purges and saves below change local data, while m_targetSession is the service and is only
// read.
ZrFailedSyncResolver::ZrFailedSyncResolver(ZrSyncSet* syncSet, int32_t bucketId)
    : ZrVolumeSyncer(syncSet, bucketId, kNameSuffix, syncSet->getSyncHost()->getLocalSession(),
                     syncSet->getSyncHost()->getRemoteSession(), kDownloadSaveFlags) {}

ZrFailedSyncResolver::~ZrFailedSyncResolver() = default;

void ZrFailedSyncResolver::start() {
  ZrMutexLock lock(m_lock);
  // A second start leaves the open query and its listener alone instead of replacing them.
  if (m_running) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - already started for " << m_path.getPath());
    return;
  }
  ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - starting for path " << m_path.getPath());
  m_running = true;
  auto query = std::make_unique<ZrQuery>(m_sourceSession);
  auto listener = std::make_unique<ZrSyncResolverListener>(m_sourceSession, this);
  query->setName(m_name);
  query->setPath(m_path);
  const ZrObjectType markerType = ZrObjectManager::instance().getFactory(ZrFailedSyncUpload::kTypeName).getObjectType();
  query->addTest(markerType, nullptr, ZrQuery::kNoLimit, failedsyncresolver::kFirstResult);
  // Raw pointers are taken first because the moves into replaceQuery leave both unique_ptrs empty,
  // and open still needs the pair.
  ZrQuery* opened = query.get();
  ZrQueryListener* bound = listener.get();
  replaceQuery(std::move(query), std::move(listener));
  opened->open(bound, kNotifyMask, false);
}

// Takes over the marker, and holds m_lock for the whole exchange with both sessions. An early
// return leaves the stored marker in place, so the failed upload stays on record; only the object
// in memory is freed.
void ZrFailedSyncResolver::resolveFailedUpload(std::unique_ptr<ZrFailedSyncUpload> marker) {
  if (!marker) return;
  {
    ZrMutexLock lock(m_lock);
    // A reference into the marker, which therefore has to outlive the block; it is reset after the
    // lock is released.
    const ZrDsId& path = marker->getObjectPath();
    std::unique_ptr<ZrRecord> remote;
    int32_t status = m_targetSession->getRecord(remote, path);
    if (status == ZrVolume::OK) {
      ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - get remote record " << path.getPath());
    } else if (status == ZrVolume::NOT_FOUND || status == ZrVolume::ACCESS_DENIED) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             m_name << L" - get remote record " << path.getPath() << L" returns status " << status);
      remote.reset();
    } else {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 m_name << L" - get remote record " << path.getPath() << L" failed with status " << status);
      return;
    }

    // The purge comes before the save so that the service's copy does not meet the local version
    // that failed to upload. A record already gone counts as purged, which lets a run that stopped
    // after this step be repeated.
    status = m_sourceSession->removeRecord(path, m_saveFlags | kPurgeFlags, kPurgeDeleteFlags);
    if (status == ZrVolume::NOT_FOUND) {
      ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - record " << path.getPath() << L" already purged");
    } else if (status != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 m_name << L" - purge record " << path.getPath() << L" failed with status " << status);
      return;
    }

    if (remote) {
      // Noted before the save, as the reference against which catchUpWithService tells whether the
      // service's copy has moved on.
      const int64_t readChangeId = ZrDatastoreObject::readChangeId(*remote);
      repairChangeHistory(*remote);
      // A folder's record put back is announced, so the sync engine takes
      // the folder back to where the service holds it (a move the service
      // refused); a file's is not, its bytes on disk kept for the next
      // change to meet.
      const bool announced = remote->getObjectType().isA(zr_type_name::kCollection);
      status = m_sourceSession->saveRecord(*remote, m_saveFlags | (announced ? 0 : kSaveCopyFlags));
      if (status != ZrVolume::OK) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                   m_name << L" - save record " << path.getPath() << L" failed with status " << status);
        return;
      }
      catchUpWithService(path, readChangeId);
    }
    ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - resolved record " << path.getPath());

    // Removed last, since the marker is what leads back to this record if an earlier step fails.
    status = m_sourceSession->removeRecord(marker->getDsId(), kMarkerRemoveFlags, kMarkerDeleteFlags);
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(
          m_log, ZR_LOG_ERROR,
          m_name << L" - purge ZrFailedSyncUpload object " << path.getPath() << L" failed with status " << status);
    }
  }
  marker.reset();
}

// Runs with m_lock held by resolveFailedUpload. Failures are logged and not returned, so the
// caller goes on to remove the marker.
void ZrFailedSyncResolver::catchUpWithService(const ZrDsId& path, int64_t readChangeId) {
  // A newer copy the downloads saved here after the service's copy was
  // read went with the purge, and the downloads never bring it again. The
  // service had it before this computer did: read once more, its copy holds
  // it and goes in as a download's would, merged and announced; a record
  // gone from the service meanwhile goes from here too.
  std::unique_ptr<ZrRecord> now;
  const int32_t status = m_targetSession->getRecord(now, path);
  if (status == ZrVolume::OK && now != nullptr) {
    // If the first read gave change id 40 and this one gives 40 too, nothing came in between and
    // the saved copy stands. With 43 the newer copy is saved as well.
    if (ZrDatastoreObject::readChangeId(*now) == readChangeId) return;
    ZR_LOG(m_log, ZR_LOG_INFO,
           m_name << L" - remote record " << path.getPath() << L" changed while it was resolved; saving it again");
    repairChangeHistory(*now);
    // Saved with m_saveFlags alone, for files as well as folders, whereas the first save adds
    // kSaveCopyFlags for anything that is not a folder.
    if (const int32_t saved = m_sourceSession->saveRecord(*now, m_saveFlags); saved != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 m_name << L" - save record " << path.getPath() << L" failed with status " << saved);
    }
    return;
  }
  if (status != ZrVolume::NOT_FOUND && status != ZrVolume::ACCESS_DENIED) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               m_name << L" - get remote record " << path.getPath() << L" again failed with status " << status);
    return;
  }
  ZR_LOG(m_log, ZR_LOG_INFO,
         m_name << L" - remote record " << path.getPath() << L" went while it was resolved (status " << status
                << L"); purging it");
  if (const int32_t purged = m_sourceSession->removeRecord(path, m_saveFlags | kPurgeFlags, kPurgeDeleteFlags);
      purged != ZrVolume::OK && purged != ZrVolume::NOT_FOUND) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               m_name << L" - purge record " << path.getPath() << L" failed with status " << purged);
  }
}

// Closes a change history that lacks its final null entry. Returns true only if it changed the
// record; a history that is absent, oddly typed or already closed is left as it was. The nested
// records are bound rather than copied, so the writes at the end reach the record passed in.
bool repairChangeHistory(ZrRecord& record) {
  using namespace failedsyncresolver;
  ZrRecordField historyField = record.lookupField(kChangeHistoryField);
  if (!historyField.isValid() || historyField.getType() != ZrValue::kRecord) return false;
  ZrRecord history(ZrRecord::kUnbound);
  if (!historyField.bindRecord(history)) return false;
  ZrRecordField entriesField = history.lookupField(kEntriesField);
  if (!entriesField.isValid() || entriesField.getType() != ZrValue::kRecord) return false;
  ZrRecord entries(ZrRecord::kUnbound);
  if (!entriesField.bindRecord(entries)) return false;

  const uint32_t used = entries.usedFieldCount();
  uint32_t count = 0;
  for (uint32_t i = 0; i < used; ++i) {
    const int kind = entries.fieldAt(i).getType();
    // A null entry means the list is already terminated, so there is nothing to add.
    if (kind == ZrValue::kNull) return false;
    // An entry that is neither null nor a record makes the list unreadable as a history, so it is
    // logged and left untouched.
    if (kind != ZrValue::kRecord) {
      bool found = false;
      const ZrDsId dsId = ZrDatastoreObject::readDsIdIfPresent(record, found);
      ZR_LOG_LOC(resolverLog(), ZR_LOG_ERROR, L"Found non-record entry in change history. dsid: " << dsId.getPath());
      return false;
    }
    ++count;
  }
  bool found = false;
  const ZrDsId dsId = ZrDatastoreObject::readDsIdIfPresent(record, found);
  ZR_LOG(resolverLog(), ZR_LOG_INFO, L"Found change history with no terminating null record. dsid: " << dsId.getPath());
  char name[11];
  // Here count equals the number of entries. With three records at indexes 0 to 2, the null goes
  // in at index 3 and h_n becomes 3, leaving the null uncounted. An empty list gets its null at
  // index 0 and a count of 0.
  ZrRecordAccess::indexName(count, name);
  entries.getField(name).setValue(ZrValue(), ZrRecordAccess::kKeepFlags);
  ZrRecordAccess::setInt32(history, kCountField, count, ZrRecordAccess::kKeepFlags);
  return true;
}
