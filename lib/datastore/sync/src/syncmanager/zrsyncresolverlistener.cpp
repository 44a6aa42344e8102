/*
 * Passes each failed-upload marker delivered by a query to the resolver, which takes ownership of
 * it; null objects are skipped, and objects of another type are logged and dropped.
 */
#include "syncmanager/zrsyncresolverlistener.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "query/zrrecordchanges.h"
#include "syncmanager/zrfailedsyncresolver.h"
#include "upload/zrfailedsyncupload.h"

ZrSyncResolverListener::ZrSyncResolverListener(ZrQuerySession* session, ZrFailedSyncResolver* resolver)
    : ZrQueryListener(session), m_resolver(resolver), m_log(zrGetLogger(L"datastore.sync.manager")) {}

ZrSyncResolverListener::~ZrSyncResolverListener() = default;

void ZrSyncResolverListener::handleUpdate(std::unique_ptr<ZrDatastoreObject> object,
                                          std::unique_ptr<ZrRecordChanges> changes, bool /*flag*/) {
  changes.reset();
  if (!object) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, m_resolver->getName() << L" handleUpdate " << object->getDsId().getPath());
  if (auto* marker = dynamic_cast<ZrFailedSyncUpload*>(object.get())) {
    // The marker points to the same object, so ownership is released before the new unique_ptr
    // takes it; otherwise both would delete it.
    object.release();
    m_resolver->resolveFailedUpload(std::unique_ptr<ZrFailedSyncUpload>(marker));
    return;
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
             m_resolver->getName() << L" - object at " << object->getDsId().getPath()
                                   << L" is not of type ZrFailedSyncUpload");
}
