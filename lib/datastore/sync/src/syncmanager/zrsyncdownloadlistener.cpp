/*
 * Passes the callbacks of a query session on to one download syncer. Updates, removals and revoked
 * access all end in syncRecord, told apart by the kind of sync, while an ACL change restarts the
 * query and the remaining callbacks are forwarded as they come. The syncer is held by plain
 * pointer, so it must outlive the callbacks.
 */
#include "syncmanager/zrsyncdownloadlistener.h"

#include <ace/Time_Value.h>

#include <utility>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "syncmanager/zrdownloadsyncer.h"
#include "task/zrtaskgroup.h"
#include "util/zrpath.h"

namespace {

// The record's DsId and change id (empty and 0 when it lacks them).
std::pair<ZrDsId, int64_t> dlListenerPathAndChid(const ZrRecord& record) {
  bool ok = false;
  ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(record, ok);
  // The flag is used for the path here, before the next read overwrites it.
  if (!ok) path = ZrDsId();
  const int64_t changeId = ZrDatastoreObject::readChangeId(record, ok);
  return {path, ok ? changeId : 0};
}

}  // namespace

ZrSyncDownloadListener::ZrSyncDownloadListener(ZrQuerySession* session, ZrDownloadSyncer* syncer)
    : ZrQueryListener(session), m_syncer(syncer), m_log(zrGetLogger(L"datastore.sync.manager")) {}

void ZrSyncDownloadListener::handleUpdate(std::unique_ptr<ZrRecord> record,
                                          std::unique_ptr<ZrRecordChanges> /*changes*/, bool /*flag*/) {
  if (!record) return;
  // Read before the call, since moving the record into an argument would leave nothing to read the
  // path and id from.
  auto [path, changeId] = dlListenerPathAndChid(*record);
  m_syncer->syncRecord(path, std::move(record), ZrDownloadSyncer::kSyncUpdate, changeId);
}

void ZrSyncDownloadListener::handleRemove(std::unique_ptr<ZrRecord> record, bool /*flag*/) {
  if (!record) return;
  auto [path, changeId] = dlListenerPathAndChid(*record);
  m_syncer->syncRecord(path, std::move(record), ZrDownloadSyncer::kSyncRemoval, changeId);
}

void ZrSyncDownloadListener::handleAccessRevoked(const ZrPath& path, ZrChangeId changeId, bool /*flag*/) {
  // There is no record for a path that can no longer be read, so a null one goes with the path and
  // change id.
  m_syncer->syncRecord(ZrDsId(path), nullptr, ZrDownloadSyncer::kSyncAccessRevoked, changeId);
}

void ZrSyncDownloadListener::handleAclUpdate() {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, m_syncer->getName() << L" initiating query restart due to acl update");
  m_syncer->restartQuery(ACE_Time_Value::zero);
}

void ZrSyncDownloadListener::updatesComplete() {
  ZR_LOG(m_log, ZR_LOG_INFO, L"sync " << m_syncer->getName() << L" updatesComplete");
  m_syncer->handleExecComplete();
}

void ZrSyncDownloadListener::handleError() { m_syncer->handleQueryError(); }

void ZrSyncDownloadListener::recordBatchBegins() { m_syncer->recordBatchBegins(); }

void ZrSyncDownloadListener::recordBatchEnds() { m_syncer->recordBatchEnds(); }
