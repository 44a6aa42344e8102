#include "status/zrsyncstatuslisteners.h"

#include <memory>
#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "event/zrplatformevents.h"
#include "filegroup/zrfilegroup.h"
#include "log/zrlog.h"
#include "query/zrrecordchanges.h"
#include "status/zrsyncstatusmanager.h"

// ---- ZrSyncStatusEventListener ----

ZrSyncStatusEventListener::ZrSyncStatusEventListener(ZrSyncStatusManager& manager, ZrTaskManager* pool)
    : ZrPlatformEventListener(pool), m_manager(manager) {
  startListening();
}

ZrSyncStatusEventListener::~ZrSyncStatusEventListener() { stopListening(); }

bool ZrSyncStatusEventListener::accepts(ZrPlatformEvent* event) { return dynamic_cast<ZrSyncEvent*>(event) != nullptr; }

void ZrSyncStatusEventListener::handle(ZrPlatformEvent* event) {
  if (auto* sync = dynamic_cast<ZrSyncEvent*>(event)) m_manager.setConnected(sync->getStatus().m_connected);
}

// ---- ZrMetadataSyncStatusEventListener ----

ZrMetadataSyncStatusEventListener::ZrMetadataSyncStatusEventListener(ZrSyncStatusManager& manager, ZrTaskManager* pool)
    : ZrPlatformEventListener(pool), m_manager(manager) {
  startListening();
}

ZrMetadataSyncStatusEventListener::~ZrMetadataSyncStatusEventListener() { stopListening(); }

bool ZrMetadataSyncStatusEventListener::accepts(ZrPlatformEvent* event) {
  return dynamic_cast<ZrBucketSyncEvent*>(event) != nullptr;
}

void ZrMetadataSyncStatusEventListener::handle(ZrPlatformEvent* event) {
  if (auto* bucket = dynamic_cast<ZrBucketSyncEvent*>(event)) {
    m_manager.setBucketSyncState(bucket->m_bucketId, bucket->m_inProgress);
  }
}

// ---- ZrFsLinkEventListener ----

ZrFsLinkEventListener::ZrFsLinkEventListener(ZrSyncStatusManager& manager, ZrTaskManager* pool)
    : ZrPlatformEventListener(pool), m_manager(manager) {
  startListening();
}

ZrFsLinkEventListener::~ZrFsLinkEventListener() { stopListening(); }

bool ZrFsLinkEventListener::accepts(ZrPlatformEvent* event) {
  return dynamic_cast<ZrFileSystemWatchEvent*>(event) != nullptr ||
         dynamic_cast<ZrFileSystemScanEvent*>(event) != nullptr;
}

void ZrFsLinkEventListener::handle(ZrPlatformEvent* event) {
  if (auto* watch = dynamic_cast<ZrFileSystemWatchEvent*>(event)) {
    m_manager.setFsWatch(watch->m_text);
  } else if (auto* scan = dynamic_cast<ZrFileSystemScanEvent*>(event)) {
    m_manager.setFsScan(scan->m_text);
  }
}

// ---- ZrTransferStatusEventListener ----

ZrTransferStatusEventListener::ZrTransferStatusEventListener(ZrSyncStatusManager& manager, ZrTaskManager* pool)
    : ZrPlatformEventListener(pool), m_manager(manager) {
  startListening();
}

ZrTransferStatusEventListener::~ZrTransferStatusEventListener() { stopListening(); }

bool ZrTransferStatusEventListener::accepts(ZrPlatformEvent* event) {
  return dynamic_cast<ZrFileTransferStatusEvent*>(event) != nullptr;
}

void ZrTransferStatusEventListener::handle(ZrPlatformEvent* event) { m_manager.handleTransferStatusEvent(event); }

// ---- ZrDiffTransferStatusEventListener ----

ZrDiffTransferStatusEventListener::ZrDiffTransferStatusEventListener(ZrSyncStatusManager& manager, ZrTaskManager* pool)
    : ZrPlatformEventListener(pool), m_manager(manager) {
  startListening();
}

ZrDiffTransferStatusEventListener::~ZrDiffTransferStatusEventListener() { stopListening(); }

bool ZrDiffTransferStatusEventListener::accepts(ZrPlatformEvent* event) {
  return dynamic_cast<ZrDiffTransferStatusEvent*>(event) != nullptr;
}

void ZrDiffTransferStatusEventListener::handle(ZrPlatformEvent* event) {
  auto* diff = dynamic_cast<ZrDiffTransferStatusEvent*>(event);
  if (diff != nullptr && diff->getEntry() != nullptr) m_manager.notifyDiffUploadStatus(*diff->getEntry());
}

// ---- ZrSyncStatusQueryListener ----

ZrSyncStatusQueryListener::ZrSyncStatusQueryListener(ZrSyncStatusManager& manager, ZrQuerySession* session)
    : ZrQueryListener(session), m_manager(manager) {}

void ZrSyncStatusQueryListener::handleUpdate(std::unique_ptr<ZrDatastoreObject> object,
                                             std::unique_ptr<ZrRecordChanges>, bool) {
  pass(L"handleUpdate: ", object.get());
}

void ZrSyncStatusQueryListener::handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool) {
  pass(L"handleRemove: ", object.get());
}

void ZrSyncStatusQueryListener::handleFailTestSpec(std::unique_ptr<ZrDatastoreObject> object,
                                                   std::unique_ptr<ZrRecordChanges>) {
  pass(L"handleFailTestSpec: ", object.get());
}

void ZrSyncStatusQueryListener::pass(const wchar_t* what, const ZrDatastoreObject* object) {
  if (object == nullptr) return;
  static ZrLogger* const s_log = zrGetLogger(L"datastore.status");
  ZR_LOG(s_log, ZR_LOG_DEBUG2, what << object->getDsId());
  if (const auto* group = dynamic_cast<const ZrFileGroup*>(object)) m_manager.notifyFileUpdate(*group);
}

// ---- ZrStatusTimerTask ----

ZrStatusTimerTask::ZrStatusTimerTask(ZrSyncStatusManager& manager, ZrTaskManager* pool)
    : ZrTask(0, pool), m_manager(manager) {}

ZrStatusTimerTask::~ZrStatusTimerTask() { cancelForDestruction(); }

void ZrStatusTimerTask::execute() { m_manager.updateStatus(); }
