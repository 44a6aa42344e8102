/*
 * Downloads one bucket's records from a source session into a target session, first through
 * limited queries for one sync priority after another, then through one standing query over all
 * priorities. start() opens a query, syncRecord() takes its results, and handleExecComplete()
 * chooses the next step. During this first pass records collect in m_batch and are saved by a
 * background task; afterwards they are saved as they arrive. Progress is kept as a change id in
 * one local record per priority, from which a later start resumes. m_lock guards the state shared
 * by the threads, and restarts are requested after it is released.
 */
#include "syncmanager/zrbucketdownloadsyncer.h"

#include <ace/Time_Value.h>
#include <memory>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "response/zrvolumestatus.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrsyncdownloadlistener.h"
#include "syncmanager/zrsynchost.h"
#include "syncmanager/zrsyncset.h"
#include "task/zrtask.h"
#include "transfer/zrclientsyncdownloadfailure.h"
#include "upload/zrchidrecord.h"
#include "volume/zrvolume.h"

namespace {

constexpr wchar_t kBdsDatastoreObjectType[] = L"ZrDatastoreObject";
constexpr char kBdsAccessFlagsField[] = "f";
constexpr char kBdsSyncPriorityField[] = "sp";
constexpr char kBdsChangeIdField[] = "ch";
// What a record without "f" or "sp" holds (the fields are left out at their
// defaults).
constexpr uint32_t kBdsDefaultAccessFlags = ZrDatastoreObject::kDefaultAccessFlags;
constexpr uint32_t kBdsDefaultSyncPriority = ZrDatastoreObject::kDefaultSyncPriority;

// Pauses of the wait for the background group: from the first up to the
// longest, doubling.
constexpr auto kBdsFirstDrainPause = std::chrono::milliseconds(1);
constexpr auto kBdsLongestDrainPause = std::chrono::milliseconds(100);

// The status of a live update gathered and not yet saved (no volume status).
constexpr int32_t kGatheredStatus = -1;

// The bulk save of one batch; runs on the syncer's background group.
class ZrBdsBatchSaveTask : public ZrTask {
 public:
  // Takes ownership of the records. The syncer and the session are only borrowed and must outlive
  // the task; for the syncer its destructor sees to that by stopping the group.
  ZrBdsBatchSaveTask(ZrBucketDownloadSyncer* syncer, ZrTaskManager* manager,
                     ZrBucketDownloadSyncer::RecordBatch records, ZrDatastoreSession* session, uint32_t saveFlags,
                     ZrSyncPriority priority, int64_t maxChid, bool lastBatch)
      : ZrTask(0, manager),
        m_syncer(syncer),
        m_records(std::move(records)),
        m_session(session),
        m_saveFlags(saveFlags),
        m_priority(priority),
        m_maxChid(maxChid),
        m_lastBatch(lastBatch) {}

  void execute() override {
    // The records are moved out, so a task can do its work only once.
    m_syncer->batchSave(std::move(m_records), m_session, m_saveFlags, m_priority, m_maxChid, m_lastBatch);
  }

 private:
  ZrBucketDownloadSyncer* const m_syncer;
  ZrBucketDownloadSyncer::RecordBatch m_records;
  ZrDatastoreSession* const m_session;
  const uint32_t m_saveFlags;
  const ZrSyncPriority m_priority;
  const int64_t m_maxChid;
  const bool m_lastBatch;
};

}  // namespace

ZrBucketDownloadSyncer::ZrBucketDownloadSyncer(ZrSyncSet* syncSet, int32_t bucketId)
    : ZrDownloadSyncer(syncSet, bucketId),
      m_batchGroup(ZrTaskGroup::create(syncSet->getSyncHost()->getBackgroundTaskManager(), true)) {
  // Started here, before a query is opened, so that handleExecComplete() finds the group ready
  // when it adds a task.
  m_batchGroup->start();
}

ZrBucketDownloadSyncer::~ZrBucketDownloadSyncer() {
  // Restarts and a batch being saved finish first: they reach back into
  // the syncer.
  m_taskGroup->stop();
  m_batchGroup->stop();
}

// With keepTaskGroup the batch group stays up as well, so a save already queued can still finish
// and record its change id.
void ZrBucketDownloadSyncer::stop(bool keepTaskGroup) {
  ZrDownloadSyncer::stop(keepTaskGroup);
  if (!keepTaskGroup) m_batchGroup->stop();
}

bool ZrBucketDownloadSyncer::isUserBucket() const {
  return ZrDsId::findBucketId(m_path) == getSyncHost()->getUserBucketId();
}

ZrSyncPriority ZrBucketDownloadSyncer::getPriority() {
  ZrMutexLock lock(m_lock);
  return m_priority;
}

int64_t ZrBucketDownloadSyncer::getChidMarker() {
  ZrMutexLock lock(m_lock);
  return m_chidMarker;
}

void ZrBucketDownloadSyncer::handleChidRecordException(const ZrException& e) {
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - " << e.text());
  m_syncSet->restartWithBackoff();
}

// ---- Change-id records ----

std::unique_ptr<ZrChidRecord> ZrBucketDownloadSyncer::loadChidRecordForPriority(uint32_t value) {
  // A stored record is returned, a missing one is created and saved, and other outcomes throw. The
  // result can still be null after an OK read; getChidRecordForPriority() deals with that.
  const int32_t bucket = ZrDsId::findBucketId(m_path);
  ZrDsId dsId;
  ZrDsIdManager::instance()->getSyncChidDsId(dsId, static_cast<uint32_t>(bucket), value);
  ZrDatastoreSession* const local = getSyncHost()->getLocalSession();
  std::unique_ptr<ZrChidRecord> found;
  const int32_t status = readChidRecord(dsId, found);
  if (status == ZrVolume::OK) return found;
  if (status == ZrVolume::NOT_FOUND) {
    ZrDsId seedDsId;
    ZrDsIdManager::instance()->getSyncChidDsId(seedDsId, static_cast<uint32_t>(bucket));
    // The bucket's record without a priority seeds the new one. If it holds 500, the new record
    // starts at 500 and the next query asks from 501; without it the record starts at 0.
    const std::unique_ptr<ZrChidRecord> seed = getChidRecord(seedDsId, false);
    auto record = std::make_unique<ZrChidRecord>();
    record->setDsId(dsId);
    record->setChid(seed ? seed->getChid() : 0);
    std::wstring text = m_name;
    text += L" - sync chid record not found for priority ";
    text += std::to_wstring(value);
    text += L". Creating new record at ";
    text += dsId.getPath();
    if (seed) {
      text += L". Use old chid ";
      text += std::to_wstring(seed->getChid());
    }
    ZR_LOG(m_log, ZR_LOG_INFO, text);
    // A new record that could not be saved is not handed out: control falls through to the throw,
    // as it does for a failed read.
    if (local->saveObject(*record, 0) == ZrVolume::OK) return record;
  }
  throwChidRecordFailure(dsId);
}

ZrChidRecord& ZrBucketDownloadSyncer::getChidRecordForPriority(uint32_t value) {
  // The lookup inserts an empty slot. If loading throws, the slot stays empty and the next call
  // loads again.
  std::unique_ptr<ZrChidRecord>& cached = m_chidRecords[value];
  if (!cached) {
    cached = loadChidRecordForPriority(value);
    // Another kind of object at the record's place: no change id can be
    // kept there.
    if (!cached) {
      // This destroys the slot that cached refers to, so the code has to leave by the throw
      // without touching it again.
      m_chidRecords.erase(value);
      ZrDsId dsId;
      ZrDsIdManager::instance()->getSyncChidDsId(dsId, static_cast<uint32_t>(ZrDsId::findBucketId(m_path)), value);
      throwChidRecordFailure(dsId);
    }
  }
  return *cached;
}

void ZrBucketDownloadSyncer::recordChidForPriorities(const ZrSyncPriority& priority, int64_t changeId) {
  // Never past a record that was not applied here: a later start fetches it
  // again from there.
  if (m_firstUnappliedChid != 0) changeId = std::min(changeId, m_firstUnappliedChid - 1);
  if (priority.use) {
    recordChid(getChidRecordForPriority(priority.value()), changeId);
    return;
  }
  // Without a priority in use the standing query covers all priorities, so their records move
  // together.
  for (uint32_t value : ZrSyncPriority::kValues) recordChid(getChidRecordForPriority(value), changeId);
}

// Reads m_priority and m_chidMarker without locking, so the caller must hold m_lock. While a
// priority is in use its own record counts; after that the marker is the starting point.
int64_t ZrBucketDownloadSyncer::getSavedChid() {
  if (m_priority.use) return getChidRecordForPriority(m_priority.value()).getChid();
  if (m_chidMarker != 0) return m_chidMarker;
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - getSavedChid. m_chidMarker is undefined");
  return getChidRecordForPriority(ZrSyncPriority::kValues[ZrSyncPriority::kLastIndex]).getChid();
}

// Saved ids higher than the service's own would make the queries skip records. With a marker of
// 1000 and saved ids of 900 and 1200, both are set to 0, not just the higher one. A saved id equal
// to the marker is not ahead and changes nothing.
void ZrBucketDownloadSyncer::resetChidRecordsAheadOf(int64_t marker) {
  int64_t saved = 0;
  for (uint32_t value : ZrSyncPriority::kValues) saved = std::max(saved, getChidRecordForPriority(value).getChid());
  if (saved <= marker) return;
  ZR_LOG(m_log, ZR_LOG_INFO,
         m_name << L" - saved change id " << saved << L" is ahead of the service's " << marker
                << L"; resyncing from the service");
  ZrDatastoreSession* const local = getSyncHost()->getLocalSession();
  for (uint32_t value : ZrSyncPriority::kValues) {
    ZrChidRecord& record = getChidRecordForPriority(value);
    if (record.getChid() == 0) continue;
    record.setChid(0);
    // A failed save is only logged: the cached record already holds 0, and this run reads that
    // one.
    const int32_t status = local->saveRecord(record.getRecord(), kChidSaveFlags);
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 m_name << L" - failed to reset chid. chid record dsid = " << record.getDsId().getPath()
                        << L", status = " << status);
    }
  }
  m_priority = ZrSyncPriority();
  m_maxChid = 0;
  // buildSyncQuery() takes the larger of this and the saved change id, so a value left here would
  // undo the reset.
  m_batchMaxChid = 0;
  m_resultsSoFar = 0;
  m_firstUnappliedChid = 0;
}

// ---- The query ----

std::pair<std::unique_ptr<ZrQuery>, uint32_t> ZrBucketDownloadSyncer::buildSyncQuery() {
  auto query = std::make_unique<ZrQuery>(m_sourceSession);
  query->setName(m_name);
  query->setPath(m_path);
  uint32_t mask = kBaseNotifyMask;
  const bool userBucket = isUserBucket();
  if (m_hasSavedChid) mask |= kSavedChidNotifyBit;
  // The saved change id lags while the previous batch is still being saved, so the highest id
  // received counts if it is larger. Saved 400 and received 650 give a minimum of 651. Zero stays
  // zero: nothing is known yet, and there is no id to step past.
  int64_t chidMin = std::max(getSavedChid(), m_batchMaxChid);
  if (chidMin != 0) ++chidMin;
  query->setChidMin(chidMin, !userBucket);
  if (!userBucket) {
    mask |= kOtherBucketNotifyBits;
    if (chidMin != 0) mask |= kOtherBucketKnownChidBit;
  }
  // A record leaves "f" and "sp" out at their defaults: it is tested as
  // holding them.
  std::unique_ptr<ZrTestOp> test = std::make_unique<ZrNotEqualOp>(
      kBdsAccessFlagsField, ZrValue(kBookkeepingAccessFlags), kBdsDefaultAccessFlags != kBookkeepingAccessFlags);
  const ZrObjectType type(kBdsDatastoreObjectType);
  if (m_priority.use) {
    const uint32_t value = m_priority.value();
    test = std::make_unique<ZrAndOp>(std::move(test), std::make_unique<ZrEqualOp>(kBdsSyncPriorityField, ZrValue(value),
                                                                                  value == kBdsDefaultSyncPriority));
    query->setHints(kSyncQueryHints);
    // Fetching in batches relies on results coming in the order of their change ids: the next
    // query starts after the highest id seen and would skip lower ones still to come.
    query->addTestSpec(type, std::move(test), nullptr, kBdsChangeIdField, true, static_cast<int32_t>(kBatchSize), 0);
  } else {
    query->addTestSpec(type, std::move(test), nullptr, kBdsChangeIdField, true, ZrQuery::kNoLimit, 0);
  }
  return {std::move(query), mask};
}

// Keeps m_priority, m_batchMaxChid and a non-zero m_chidMarker from the query before, so a restart
// goes on where the pass stood. Only the batch and its result count begin anew.
void ZrBucketDownloadSyncer::start() {
  bool backOff = false;
  {
    ZrMutexLock lock(m_lock);
    m_running = true;
    m_batch = std::make_unique<RecordBatch>();
    try {
      // The marker is the service's change id taken before the first query of a pass. Changes made
      // there while the priority queries run get higher ids, and the standing query, which starts
      // after the marker, picks them up. Zero means that it has not been read.
      if (m_chidMarker == 0) {
        m_chidMarker = m_sourceSession->getBucketChangeId(static_cast<uint32_t>(ZrDsId::findBucketId(m_path)));
        if (m_chidMarker == 0) {
          ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - getBucketChid failed for path " << m_path.getPath());
          backOff = true;
        } else {
          // Has to run before getSavedChid(), which would otherwise report a change id that is
          // about to be dropped.
          resetChidRecordsAheadOf(m_chidMarker);
          m_hasSavedChid = getSavedChid() != 0;
        }
      }
      if (!backOff) {
        m_resultsThisBatch = 0;
        auto [query, mask] = buildSyncQuery();
        // Raw pointers are kept because replaceQuery() takes both objects, while the log line and
        // the opening below still need them.
        ZrQuery* const opened = query.get();
        auto listener = std::make_unique<ZrSyncDownloadListener>(m_sourceSession, this);
        ZrSyncDownloadListener* const bound = listener.get();
        replaceQuery(std::move(query), std::move(listener));
        ZR_LOG(m_log, ZR_LOG_INFO,
               m_name << L" - opening sync query for path " << m_path.getPath() << L" with chidMin "
                      << opened->getChidMin() << L", " << m_priority.toString() << L", results so far = "
                      << m_resultsSoFar);
        // A priority query is executed once for its batch; the query without a priority is opened
        // to stay and deliver live changes.
        if (m_priority.use) {
          opened->executeAsync(bound, mask, false);
        } else {
          opened->setGatherLiveNotifications(true);
          opened->open(bound, mask, false);
        }
      }
    } catch (const ZrException& e) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - " << e.text());
      backOff = true;
    }
  }
  if (backOff) m_syncSet->restartWithBackoff();
}

// ---- Results ----

void ZrBucketDownloadSyncer::syncRecord(const ZrDsId& path, std::unique_ptr<ZrRecord> record, int32_t syncType,
                                        int64_t changeId) {
  // An update goes one of three ways: into m_batch during the first pass, into m_gathered while a
  // notification batch is open, or straight to the target session. A removal is applied at once in
  // any phase.
  bool failed = false;
  {
    ZrMutexLock lock(m_lock);
    ++m_resultsSoFar;
    ++m_resultsThisBatch;
    const bool removal = syncType == kSyncRemoval || syncType == kSyncAccessRevoked;
    // What was gathered before a removal, or before a second update of a
    // path, is saved first.
    if (removal || m_gatheredPaths.count(path.getPath()) != 0) failed = saveGatheredLocked();
    int32_t status = ZrVolume::OK;
    if (removal) {
      // A removal may come without a record; its delete flags are then 0.
      const uint32_t deleteFlags = record ? ZrDatastoreObject::readDf(*record) : 0;
      ZR_LOG(m_log, ZR_LOG_INFO,
             m_name << L" - removing rec at path " << path.getPath() << L" with chid " << changeId << L", sync type "
                    << syncType << L", save flags " << m_saveFlags << L", and del flags " << deleteFlags);
      const uint32_t flags = syncType == kSyncAccessRevoked ? (m_saveFlags | kAccessRevokedRemoveFlag) : m_saveFlags;
      status = m_targetSession->removeRecord(path, flags, deleteFlags);
    } else {
      ZR_LOG(m_log, ZR_LOG_INFO,
             m_name << L" - adding/updating rec with type "
                    << (record ? record->getObjectType().getName() : std::wstring()) << L" at path " << path.getPath()
                    << L" with chid " << changeId << L" and save flags " << m_saveFlags);
      if (!record) {
        // An update without a record counts as failed, so noteSyncedLocked() holds the saved
        // change id back before it.
        status = ZrVolume::ERROR;
      } else if (!m_initialSyncComplete) {
        // The status stays OK although nothing is saved yet. In this phase that only raises the
        // maximums in memory; batchSave() records the change id after the save.
        m_batch->push_back(std::move(record));
      } else if (m_openBatches != 0) {
        m_gatheredPaths.insert(path.getPath());
        m_gathered.push_back(GatheredSave{path, std::move(record), changeId});
        // Keeps the update from being noted now: saveGatheredLocked() does that once the save has
        // a real status.
        status = kGatheredStatus;
      } else {
        status = m_targetSession->saveRecord(*record, m_saveFlags);
      }
    }
    // The call stands to the left of the ||, so it runs even when failed is already true.
    if (status != kGatheredStatus) failed = noteSyncedLocked(path, status, changeId) || failed;
  }
  // The record (unless it joined a batch) is deleted here, without the lock.
  record.reset();
  if (failed) m_syncSet->restartWithBackoff();
}

void ZrBucketDownloadSyncer::recordBatchBegins() {
  ZrMutexLock lock(m_lock);
  ++m_openBatches;
}

void ZrBucketDownloadSyncer::recordBatchEnds() {
  bool failed = false;
  {
    ZrMutexLock lock(m_lock);
    // The test keeps an end without a matching begin from taking the count below zero.
    if (m_openBatches != 0) --m_openBatches;
    // Gathered updates are saved at each end, even if another batch is still open.
    failed = saveGatheredLocked();
  }
  if (failed) m_syncSet->restartWithBackoff();
}

// The result tells whether a change id could not be recorded, not whether the record was saved: a
// failed save is logged, remembered in m_firstUnappliedChid and answered with false. The caller
// holds m_lock and asks for the restart after releasing it.
bool ZrBucketDownloadSyncer::noteSyncedLocked(const ZrDsId& path, int32_t status, int64_t changeId) {
  // NOT_FOUND counts as applied, as when a record to be removed is already gone; otherwise the
  // change id would be held back for it.
  if (status != ZrVolume::OK && status != ZrVolume::NOT_FOUND) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               m_name << L" - sync of record " << path.getPath() << L" failed with status " << status);
    // Keeps the lowest failed id. After failures at 210 and then 180 it is 180, so no id above 179
    // is recorded from then on.
    if (changeId > 0 && (m_firstUnappliedChid == 0 || changeId < m_firstUnappliedChid)) m_firstUnappliedChid = changeId;
    return false;
  }
  m_maxChid = std::max(m_maxChid, changeId);
  // During the first pass only the maximums move, since the records themselves still wait in a
  // batch.
  if (!m_initialSyncComplete) {
    m_batchMaxChid = std::max(m_batchMaxChid, changeId);
    return false;
  }
  ++m_recordCount;
  // Writing the change id once per kLiveChidInterval records spares a local save for each one.
  // Updates applied since the last write may be fetched again after a restart.
  if (m_recordCount % kLiveChidInterval != 0) return false;
  try {
    recordChidForPriorities(m_priority, m_maxChid);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - " << e.text());
    return true;
  }
  return false;
}

bool ZrBucketDownloadSyncer::saveGatheredLocked() {
  if (m_gathered.empty()) return false;
  std::vector<GatheredSave> gathered = std::move(m_gathered);
  m_gathered.clear();
  m_gatheredPaths.clear();
  // kGatheredStatus: not saved yet.
  std::vector<int32_t> statuses(gathered.size(), kGatheredStatus);
  const auto bucket = static_cast<uint32_t>(ZrDsId::findBucketId(m_path));
  bool failed = false;
  // The updates are saved in the order they came, so that their local change
  // ids (the order in which the engine takes them) follow the service's: a
  // bulk save ends at a record it refused, which is saved alone before the
  // rest are saved together after it.
  std::vector<ZrRecord*> pointers;
  pointers.reserve(gathered.size());
  for (const GatheredSave& save : gathered) pointers.push_back(save.record.get());
  size_t next = 0;
  bool together = gathered.size() > 1;
  // Each round settles the entries from next up to end. With five updates and a refusal at index
  // 2, entries 0 and 1 are marked OK, 2 is settled alone, and 3 and 4 go back to unsaved; end is
  // 3, so the next round saves 3 and 4 together.
  while (next < gathered.size()) {
    size_t end = gathered.size();
    // A single entry left over skips the bulk save; its status is still kGatheredStatus, so the
    // loop below saves it alone.
    if (together && gathered.size() - next > 1) {
      ZrVolume::SaveFailures skipped;
      std::wstring errorText;
      const int32_t status = m_targetSession->saveRecords(
          bucket, static_cast<uint32_t>(next), static_cast<uint32_t>(gathered.size() - next),
          m_saveFlags | ZrLocalVolume::kSaveStopAtRefusal, &skipped, &errorText, pointers);
      if (status == ZrVolume::OK) {
        // Provisional: if a record was refused, the marks from that record on are taken back
        // below.
        for (size_t i = next; i < gathered.size(); ++i) statuses[i] = ZrVolume::OK;
        if (!skipped.empty()) {
          // The save stops at the first refusal, so the first entry is the one that matters.
          const ZrVolume::SaveFailure& failure = skipped.front();
          for (size_t i = next; i < gathered.size(); ++i) {
            // The path identifies the entry because syncRecord() saves what was gathered before it
            // takes a second update of a path.
            if (gathered[i].path != failure.path) continue;
            // A record saved in sync mode after its deletion is refused the
            // same way alone; any other refusal gets the single save's tries.
            statuses[i] = failure.status == ZrVolume::NOT_FOUND ? ZrVolume::NOT_FOUND : kGatheredStatus;
            // The records after it were not saved.
            for (size_t j = i + 1; j < gathered.size(); ++j) statuses[j] = kGatheredStatus;
            end = i + 1;
            break;
          }
        }
      } else {
        ZR_LOG(m_log, ZR_LOG_INFO,
               m_name << L" - saving " << gathered.size() - next << L" records together failed with status " << status
                      << L", saving each alone");
        // No entry of this round was marked as saved and end still covers the rest, so the loop
        // below saves each one alone and this is the last round.
        together = false;
      }
    }
    for (size_t i = next; i < end; ++i) {
      if (statuses[i] == kGatheredStatus) statuses[i] = m_targetSession->saveRecord(*gathered[i].record, m_saveFlags);
      // Noted in the order of arrival, for saved and refused records alike. The call comes first
      // in the expression so that an earlier failure does not skip it.
      failed = noteSyncedLocked(gathered[i].path, statuses[i], gathered[i].changeId) || failed;
    }
    next = end;
  }
  return failed;
}

// Must be called without m_lock: batchSave() takes that lock before it ends, so waiting with it
// held would never finish. It also returns early when the syncer is no longer running, so callers
// have to test m_running again under the lock.
void ZrBucketDownloadSyncer::waitForBatchSaves() {
  auto pause = kBdsFirstDrainPause;
  while (m_batchGroup->pendingCount() != 0) {
    if (!isRunning()) return;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16, 32, 64 and then 100 ms, as 128 is cut to the limit.
    pause = std::min(pause * 2, kBdsLongestDrainPause);
  }
}

void ZrBucketDownloadSyncer::resetPassAfterFailedSaveLocked() {
  // The whole first pass starts again from the saved change ids.
  m_batchSaveFailed = false;
  m_batch.reset();
  m_priority = ZrSyncPriority();
  m_maxChid = 0;
  m_batchMaxChid = 0;
  // Zero makes the next start() read the marker again and work out m_hasSavedChid anew.
  m_chidMarker = 0;
  m_resultsSoFar = 0;
  // The pass fetches everything after the saved change ids again.
  m_firstUnappliedChid = 0;
}

void ZrBucketDownloadSyncer::handleExecComplete() {
  // What follows the locked part; restarts and the sync set are called
  // with the lock released.
  enum class Next { kNothing, kRestartNow, kRestartAfterFailure, kBackOff, kLastQuery, kPassComplete };
  Next next = Next::kNothing;
  // The previous batch is finished first, so that m_batchSaveFailed tells its outcome before
  // another batch is queued.
  waitForBatchSaves();
  try {
    ZrMutexLock lock(m_lock);
    if (!m_running) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, m_name << L" - handleExecComplete: not running");
    } else if (m_initialSyncComplete) {
      // The live query opened again (an access change restarts it): what it
      // reported was applied as it came. There is no batch to save and no
      // pass to go on with; fetching "the next batch" would only open the
      // same query again, for ever once 5000 records came.
      ZR_LOG(
          m_log, ZR_LOG_DEBUG2,
          m_name << L" - reopened query complete. results = " << m_resultsThisBatch << L", max chid = " << m_maxChid);
      // The priority queries are over by now, so this moves the change id of each priority.
      recordChidForPriorities(m_priority, m_maxChid);
    } else if (m_batchSaveFailed) {
      resetPassAfterFailedSaveLocked();
      next = Next::kRestartAfterFailure;
    } else {
      ZR_LOG(m_log, ZR_LOG_DEBUG2,
             m_name << L" - finished batch for query (" << m_priority.toString() << L"). results this batch = "
                    << m_resultsThisBatch << L", total count = " << m_resultsSoFar);
      // Fewer results than kBatchSize mean that the query has nothing more to give. Exactly
      // kBatchSize results lead to one more query, which may bring none. During the first pass the
      // query without a limit goes through the same test and is opened again after m_batchMaxChid.
      const bool lastBatch = m_resultsThisBatch < kBatchSize;
      if (m_batch && !m_batch->empty()) {
        // Where nothing is saved yet, 1 is recorded first, so that a change id is on record while
        // the first batch is being saved.
        if (getSavedChid() == 0) recordChidForPriorities(m_priority, 1);
        RecordBatch batch = std::move(*m_batch);
        m_batch.reset();
        // The task gets its own copies of the priority and the highest change id, because both
        // members move on while it runs.
        m_batchGroup->addTask(std::make_unique<ZrBdsBatchSaveTask>(this, m_batchGroup->getTaskManager(),
                                                                   std::move(batch), m_targetSession, m_saveFlags,
                                                                   m_priority, m_batchMaxChid, lastBatch));
      }
      if (!lastBatch) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2,
               m_name << L" - batch size reached for query (" << m_priority.toString() << L"). max chid = "
                      << m_batchMaxChid << L", fetching next batch");
        // The next query starts while this batch is still being saved; m_batchMaxChid, not the
        // saved change id, keeps it from fetching the same records again.
        next = Next::kRestartNow;
      } else if (m_priority.use && m_priority.index < ZrSyncPriority::kLastIndex) {
        ZR_LOG(m_log, ZR_LOG_INFO,
               m_name << L" - query complete (" << m_priority.toString() << L"). max chid = " << m_batchMaxChid
                      << L", initiating the next query");
        // Without results there is no batch whose save would record a change id, so the marker is
        // recorded here as the point this priority has reached.
        if (m_resultsThisBatch == 0) recordChidForPriorities(m_priority, m_chidMarker);
        // The next priority resumes from its own saved change id. If this one ended at 900 and the
        // next has 300 saved, its query must ask from 301; a leftover 900 would make it ask from
        // 901.
        m_batchMaxChid = 0;
        m_resultsSoFar = 0;
        ++m_priority.index;
        m_hasSavedChid = getSavedChid() != 0;
        next = Next::kRestartNow;
      } else {
        next = Next::kLastQuery;
      }
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - " << e.text());
    next = Next::kBackOff;
  }

  if (next == Next::kLastQuery) {
    // The last query of the phase: its batch is saved before the phase
    // ends, so the change id recorded never passes records not yet saved.
    waitForBatchSaves();
    try {
      ZrMutexLock lock(m_lock);
      if (!m_running) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2, m_name << L" - handleExecComplete: not running");
        next = Next::kNothing;
      } else if (m_batchSaveFailed) {
        // The batch just saved failed: recording the phase's change id now
        // would pass over its records for good.
        resetPassAfterFailedSaveLocked();
        next = Next::kRestartAfterFailure;
      } else if (m_priority.use) {
        ZR_LOG(m_log, ZR_LOG_INFO,
               m_name << L" - query complete (" << m_priority.toString() << L"). max chid = " << m_batchMaxChid
                      << L", opening query with chid " << m_chidMarker);
        // This priority's records are saved by now, so its change id may move up to the marker.
        recordChidForPriorities(m_priority, m_chidMarker);
        // The priority queries may have brought ids above the marker. With a marker of 1000 and a
        // highest id of 1010, the main query still asks from 1001, and going back to 1000 keeps
        // the ids in between from being recorded before it has delivered them.
        m_maxChid = m_chidMarker;
        m_batchMaxChid = 0;
        m_resultsSoFar = 0;
        // From here on getSavedChid() answers with the marker, and recordChidForPriorities()
        // writes to all priorities.
        m_priority.use = false;
        m_hasSavedChid = true;
        next = Next::kRestartNow;
      } else {
        ZR_LOG(m_log, ZR_LOG_INFO, m_name << L" - main query complete");
        recordChidForPriorities(m_priority, m_maxChid);
        next = Next::kPassComplete;
      }
    } catch (const ZrException& e) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - " << e.text());
      next = Next::kBackOff;
    }
  }

  switch (next) {
    case Next::kRestartNow:
      restartQuery(ACE_Time_Value::zero);
      break;
    case Next::kRestartAfterFailure:
      restartQuery(ACE_Time_Value(kBatchFailureRestartSeconds));
      break;
    case Next::kBackOff:
      m_syncSet->restartWithBackoff();
      break;
    case Next::kPassComplete:
      // The sync set learns that the initial downloads are complete; the
      // standing query stays open. Still on the listener's thread, so no
      // live record is applied before the pass is marked complete.
      ZrVolumeSyncer::handleExecComplete();
      break;
    case Next::kNothing:
    // The second locked part replaces this value on each of its paths, so nothing is left to do
    // for it.
    case Next::kLastQuery:
      break;
  }
}

// Runs on the background group and takes the priority and the change id from its arguments, as the
// members may already belong to the next query. m_lock is taken only after the saves, so new
// results can come in meanwhile.
void ZrBucketDownloadSyncer::batchSave(RecordBatch records, ZrDatastoreSession* session, uint32_t saveFlags,
                                       ZrSyncPriority priority, int64_t maxChid, bool lastBatch) {
  const std::wstring priorityText = priority.toString();
  ZR_LOG(m_log, ZR_LOG_INFO,
         m_name << L" - saving records (" << priorityText << L"), count = " << records.size() << L", max chid = "
                << maxChid);
  std::vector<ZrRecord*> pointers;
  pointers.reserve(records.size());
  for (const std::unique_ptr<ZrRecord>& record : records) pointers.push_back(record.get());
  const auto bucket = static_cast<uint32_t>(ZrDsId::findBucketId(m_path));
  ZrVolume::SaveFailures failures;
  std::wstring errorText;
  bool failed = false;
  const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(records.size()), kBatchSize);
  // The query without a limit can bring more than kBatchSize records, so they are saved in runs.
  // The full pointer list is passed each time; offset and kBatchSize pick the run, and the last
  // one may be shorter.
  for (uint32_t offset = 0; offset < records.size(); offset += kBatchSize) {
    const auto began = std::chrono::steady_clock::now();
    ZrVolume::SaveFailures runFailures;
    const int32_t status =
        session->saveRecords(bucket, offset, kBatchSize, saveFlags, &runFailures, &errorText, pointers);
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 m_name << L" - batchSave failed when saving records (" << priorityText << L") at offset " << offset
                        << L", count: " << count);
      // A failed run ends the save and leaves the change id unrecorded, so the records of earlier
      // runs are fetched again as well.
      failed = true;
      break;
    }
    // Single records refused within a successful run do not fail the batch: they are reported
    // below and the change id still moves past them.
    failures.insert(failures.end(), runFailures.begin(), runFailures.end());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    ZR_LOG(m_log, ZR_LOG_INFO,
           m_name << L" - saved records (" << priorityText << L") at offset " << offset << L", count: " << count
                  << L". time elapsed: " << elapsed << L" msecs");
  }

  bool backOff = false;
  {
    ZrMutexLock lock(m_lock);
    // Written for success as well as failure, under the lock. handleExecComplete() reads it after
    // waiting for the group and restarts the pass if it is set.
    m_batchSaveFailed = failed;
    ZrSyncHost* const host = getSyncHost();
    if (failed) {
      // A failed run is reported once, with an empty id and the error text of the save; refused
      // records are reported one by one with their path and status name.
      host->reportSyncDownloadFailure(std::make_unique<ZrClientSyncDownloadFailure>(ZrDsId(), errorText, true));
    } else {
      for (const ZrVolume::SaveFailure& failure : failures) {
        host->reportSyncDownloadFailure(
            std::make_unique<ZrClientSyncDownloadFailure>(failure.path, ZrVolumeStatus::name(failure.status), false));
      }
      try {
        // Comes after all runs have succeeded: an id recorded earlier would make a restart pass
        // over records that were never saved.
        recordChidForPriorities(priority, maxChid);
      } catch (const ZrException& e) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_name << L" - " << e.text());
        backOff = true;
      }
    }
  }
  // The records are deleted with the lock released; the entries of pointers are invalid from here
  // on.
  records.clear();
  if (backOff) m_syncSet->restartWithBackoff();

  if (lastBatch) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Initial sync complete for priority: " << priority.value());
    ZrPlatformEventManager::instance()->postEvent(new ZrPrioritySyncEvent(static_cast<int32_t>(priority.value())));
  }
}
