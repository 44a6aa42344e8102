/*
 * Turns the file syncer's query results into download requests and cancellations. Updated file
 * groups go to ZrFileSyncer::handleFileGroup, while groups that are removed or stop matching the
 * query go straight to the sync host to be cancelled.
 */
#include "syncmanager/zrfilesyncerlistener.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "log/zrlog.h"
#include "query/zrrecordchanges.h"
#include "syncmanager/zrfilesyncer.h"
#include "syncmanager/zrsynchost.h"

ZrFileSyncerListener::ZrFileSyncerListener(ZrQuerySession* session, ZrFileSyncer* syncer)
    : ZrQueryListener(session), m_syncer(syncer), m_log(zrGetLogger(L"datastore.sync.manager")) {}

// The change details and the flag are not used: handleFileGroup judges the group by its present
// state.
void ZrFileSyncerListener::handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>,
                                        bool) {
  if (!object) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG3,
         L"file syncer handleUpdate " << m_syncer->getName() << L": " << object->getDsId().getPath());
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (group == nullptr) return;
  // Released only after the cast succeeded, so an object of another type is still freed by its
  // unique_ptr.
  object.release();
  m_syncer->handleFileGroup(std::unique_ptr<ZrFileGroup>(group));
}

void ZrFileSyncerListener::handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool) {
  if (!object) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG3,
         L"file syncer handleRemove " << m_syncer->getName() << L": " << object->getDsId().getPath());
  cancel(*object);
}

// The object still exists but no longer passes the query's test, so a download asked for earlier
// is no longer wanted.
void ZrFileSyncerListener::handleFailTestSpec(std::unique_ptr<ZrDatastoreObject> object,
                                              std::unique_ptr<ZrRecordChanges>) {
  if (!object) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG3,
         L"file syncer handleFailTestSpec " << m_syncer->getName() << L": " << object->getDsId().getPath());
  cancel(*object);
}

// Only borrows the object; the calling handler frees it afterwards. Anything but a file group is
// ignored.
void ZrFileSyncerListener::cancel(const ZrDatastoreObject& object) {
  const auto* group = dynamic_cast<const ZrFileGroup*>(&object);
  if (group != nullptr) m_syncer->getSyncHost()->cancelDownload(*group);
}

void ZrFileSyncerListener::updatesComplete() { m_syncer->handleExecComplete(); }
