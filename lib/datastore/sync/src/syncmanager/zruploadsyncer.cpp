#include "syncmanager/zruploadsyncer.h"

#include <utility>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrsynchost.h"
#include "syncmanager/zrsyncset.h"
#include "syncmanager/zrsynctests.h"
#include "syncmanager/zrsyncuploadlistener.h"
#include "syncmanager/zruploadresultlistener.h"
#include "upload/zrfailedsyncupload.h"
#include "volume/zrvolume.h"

namespace {
namespace uploadsyncer {
constexpr wchar_t kDatastoreObjectType[] = L"ZrDatastoreObject";
constexpr int32_t kFirstResult = 0;
}  // namespace uploadsyncer
}  // namespace

ZrUploadSyncer::ZrUploadSyncer(ZrSyncSet* syncSet, int32_t bucketId)
    : ZrVolumeSyncer(syncSet, bucketId, kNameSuffix, syncSet->getSyncHost()->getLocalSession(),
                     syncSet->getSyncHost()->getRemoteSession(), kUploadSaveFlags) {}

ZrUploadSyncer::~ZrUploadSyncer() {
  // The query first: it reports into syncRecord, which makes requests.
  std::unique_ptr<ZrQuery> query;
  std::unique_ptr<ZrQueryListener> listener;
  {
    ZrMutexLock lock(m_lock);
    m_running = false;
    query = std::move(m_query);
    listener = std::move(m_listener);
  }
  if (listener) quiesceListener(*listener);
  if (query) query->close();
  {
    ZrMutexLock deleting(m_deletingLock);
    m_deletingListeners = true;
  }
  deleteTrackedListeners();
}

void ZrUploadSyncer::start() {
  ZrMutexLock lock(m_lock);
  m_running = true;
  {
    // A restarted syncer takes requests again.
    ZrMutexLock deleting(m_deletingLock);
    m_deletingListeners = false;
  }
  auto query = std::make_unique<ZrQuery>(m_sourceSession);
  auto listener = std::make_unique<ZrSyncUploadListener>(m_sourceSession, this);
  query->setName(m_name);
  query->setPath(m_path);
  query->setHints(kQueryHints);
  query->addTestSpec(ZrObjectType(uploadsyncer::kDatastoreObjectType), makeMetaSyncTest(), nullptr, kOrderField, true,
                     ZrQuery::kNoLimit, uploadsyncer::kFirstResult);
  ZrQuery* opened = query.get();
  ZrQueryListener* bound = listener.get();
  replaceQuery(std::move(query), std::move(listener));
  ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - opening sync query for path " << m_path.getPath());
  opened->open(bound, kNotifyMask, false);
}

void ZrUploadSyncer::syncRecord(std::unique_ptr<ZrRecord> record, bool update) {
  if (!record) return;
  {
    ZrMutexLock lock(m_lock);
    bool found = false;
    const ZrDsId dsId = ZrDatastoreObject::readDsIdIfPresent(*record, found);
    if (!found) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - reported record without a dsid skipped");
      return;
    }
    bool hasChangeId = false;
    const int64_t changeId = ZrDatastoreObject::readChangeId(*record, hasChangeId);
    auto* listener = new ZrUploadResultListener(this, m_taskGroup.get(), dsId, changeId);
    if (!addResultListener(listener)) {
      // An untracked request could be neither cancelled nor deleted.
      delete listener;
      return;
    }
    const std::wstring& typeName = record->getObjectType().getName();
    if (update) {
      ZR_LOG(m_log, ZR_LOG_INFO,
             m_name << L" - updating rec with type " << typeName << L" at path " << dsId.getPath() << L" with chid "
                    << changeId << L" and save flags " << m_saveFlags);
      m_targetSession->saveRecordAsync(listener, *record, m_saveFlags);
    } else {
      const uint32_t deleteFlags = ZrDatastoreObject::readDf(*record);
      ZR_LOG(m_log, ZR_LOG_INFO,
             m_name << L" - removing rec with type " << typeName << L" at path " << dsId.getPath() << L" with chid "
                    << changeId << L", save flags " << m_saveFlags << L", and del flags " << deleteFlags);
      m_targetSession->removeRecordAsync(listener, dsId, m_saveFlags, deleteFlags);
    }
  }
  record.reset();
}

void ZrUploadSyncer::handleSyncResult(const ZrDsId& dsId, bool deletion, int32_t status) {
  ZrMutexLock lock(m_lock);
  if (status == ZrVolume::OK) {
    ZR_LOG(m_log, ZR_LOG_DEBUG3, m_name << L" - synced record. dsid = " << dsId.getPath());
  } else if (status == ZrVolume::NOT_FOUND && deletion) {
    ZR_LOG(m_log, ZR_LOG_INFO,
           m_name << L" - unable to delete " << dsId.getPath()
                  << L" on the server. object not found. remove object locally to clear flags.");
    (void)m_sourceSession->removeRecord(dsId, kGoneSaveFlags, kGoneDeleteFlags);
  } else if (status == ZrVolume::NOT_FOUND) {
    ZR_LOG(m_log, ZR_LOG_DEBUG3, m_name << L" - record deleted. dsid = " << dsId.getPath());
  } else if (status == ZrVolume::ACCESS_DENIED) {
    ZR_LOG(
        m_log, ZR_LOG_INFO,
        m_name << L" - access denied " << dsId.getPath() << L". Creating a ZrFailedSyncUpload object to resolve it.");
    ZrFailedSyncUpload marker;
    marker.setObjectPath(dsId);
    marker.setAccessFlags(ZrFailedSyncUpload::kFailedSyncUploadAccessFlags);
    ZrDsId bucketPath;
    ZrDsIdManager::instance()->getWorkingDsId(bucketPath, ZrDsId::findBucketId(dsId));
    marker.setDsId(bucketPath);
    // A marker that is not stored is made again when the record is
    // refused again after the query reopens.
    (void)m_sourceSession->saveObject(marker, kMarkerSaveFlags);
  } else {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               m_name << L" - sync failed with status " << status << L". dsid = " << dsId.getPath() << L", bDeletion = "
                      << (deletion ? 1 : 0));
  }
}

bool ZrUploadSyncer::addResultListener(ZrUploadResultListener* listener) {
  {
    ZrMutexLock deleting(m_deletingLock);
    if (m_deletingListeners) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 m_name << L" - skip adding listener while deleting all listeners for path " << m_path.getPath());
      return false;
    }
  }
  ZrMutexLock set(m_resultListenersLock);
  if (!m_resultListeners.insert(listener).second) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - listener already added to the set for path " << m_path.getPath());
    return false;
  }
  return true;
}

bool ZrUploadSyncer::removeResultListener(ZrUploadResultListener* listener) {
  {
    ZrMutexLock deleting(m_deletingLock);
    if (m_deletingListeners) return false;
  }
  ZrMutexLock set(m_resultListenersLock);
  return m_resultListeners.erase(listener) != 0;
}

void ZrUploadSyncer::deleteAllResultListeners() {
  {
    ZrMutexLock deleting(m_deletingLock);
    if (m_deletingListeners) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - already deleting all listeners for path " << m_path.getPath());
      return;
    }
    m_deletingListeners = true;
  }
  deleteTrackedListeners();
}

void ZrUploadSyncer::deleteTrackedListeners() {
  std::set<ZrUploadResultListener*> listeners;
  {
    ZrMutexLock set(m_resultListenersLock);
    listeners.swap(m_resultListeners);
  }
  // Without the set's mutex: a listener's destructor cancels its request at
  // the volume and waits for an answer being delivered, whose callback asks
  // for the set.
  for (ZrUploadResultListener* listener : listeners) delete listener;
}

size_t ZrUploadSyncer::getResultListenerCount() {
  ZrMutexLock set(m_resultListenersLock);
  return m_resultListeners.size();
}

void ZrUploadSyncer::stop(bool keepTaskGroup) {
  ZrVolumeSyncer::stop(keepTaskGroup);
  ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - upload syncer. stopping " << m_path.getPath());
  deleteAllResultListeners();
}
