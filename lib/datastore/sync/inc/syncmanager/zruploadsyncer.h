#pragma once
// ZrUploadSyncer: sends the metadata of changed local records to the
// service. Its standing query on the local session reports every datastore
// object not yet synced (makeMetaSyncTest), in the order of the local saves
// (kOrderField); for each report it saves the record on the remote session,
// or removes it there, asynchronously, and reacts to the answer: a removal
// the service answers NOT_FOUND removes the local record too; ACCESS_DENIED
// stores a ZrFailedSyncUpload marker for the failed-sync resolver; other
// failures are logged and the record waits for the next opening of the
// query. File contents are not its business.
//
//   ZrUploadSyncer uploader(set, bucket);
//   uploader.start();        // the query is open; reports become requests
//   uploader.stop(false);    // closes the query, cancels requests in flight
//
// Each report makes one ZrUploadResultListener, tracked in a set until its
// answer arrives. The set has its own mutex, and a second mutex guards the
// flag that stop raises while it deletes the requests in flight, so that
// stop can run while answers are still being delivered. A stopped syncer
// takes no new requests until it is started again.
//
// Thread safety: every operation may be called from any thread. syncRecord
// and handleSyncResult run under the syncer's lock; the two listener
// mutexes are taken one after the other, never both, and never while the
// syncer's lock waits for another thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "syncmanager/zrvolumesyncer.h"

class ZrRecord;
class ZrUploadResultListener;

class ZrUploadSyncer : public ZrVolumeSyncer {
 public:
  static constexpr wchar_t kNameSuffix[] = L"_uploader";
  static constexpr wchar_t kQueryHints[] = L"qhints_bdb_metadata_sync";
  // The query's results come by local change id: what waited goes up in
  // the order it was saved (a folder before the item moved into it), as
  // later saves do, not in the order of the paths.
  static constexpr char kOrderField[] = "clch";
  static constexpr uint32_t kNotifyMask = 7;
  // The local removal of a record the service no longer has.
  static constexpr uint32_t kGoneSaveFlags = 16;
  static constexpr uint32_t kGoneDeleteFlags = 1;
  // The local save of a failed-upload marker.
  static constexpr uint32_t kMarkerSaveFlags = 0;

  ZrUploadSyncer(ZrSyncSet* syncSet, int32_t bucketId);
  // Deletes the requests still in flight.
  ~ZrUploadSyncer() override;

  // The base stop, then deleteAllResultListeners.
  void stop(bool keepTaskGroup) override;
  void start() override ZR_EXCLUDES(m_lock);
  // One reported record: saved on the service (update) or removed there.
  virtual void syncRecord(std::unique_ptr<ZrRecord> record, bool update) ZR_EXCLUDES(m_lock);

  // The service's answer to the request for dsId.
  void handleSyncResult(const ZrDsId& dsId, bool deletion, int32_t status) ZR_EXCLUDES(m_lock);
  // False (logged) when the listener is not tracked: the syncer is deleting
  // its requests, or the listener is in the set already.
  bool addResultListener(ZrUploadResultListener* listener) ZR_EXCLUDES(m_deletingLock, m_resultListenersLock);
  // True when the listener was taken out of the set: the caller deletes it.
  // False while the requests are being deleted, or when it is not there.
  bool removeResultListener(ZrUploadResultListener* listener) ZR_EXCLUDES(m_deletingLock, m_resultListenersLock);
  // Cancels and deletes every request in flight; a second call logs an
  // error and does nothing.
  void deleteAllResultListeners() ZR_EXCLUDES(m_deletingLock, m_resultListenersLock);

  // The requests in flight.
  size_t getResultListenerCount() ZR_EXCLUDES(m_resultListenersLock);

 private:
  // Takes every listener out of the set and deletes it.
  void deleteTrackedListeners() ZR_EXCLUDES(m_resultListenersLock);

  ZrMutex m_deletingLock;
  bool m_deletingListeners ZR_GUARDED_BY(m_deletingLock) = false;
  ZrMutex m_resultListenersLock;
  std::set<ZrUploadResultListener*> m_resultListeners ZR_GUARDED_BY(m_resultListenersLock);
};
