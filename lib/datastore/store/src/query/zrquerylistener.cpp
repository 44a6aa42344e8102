#include "query/zrquerylistener.h"

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "query/zrquerysession.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "task/zrtaskgroup.h"

namespace {

ZrTaskManager* callbackManager(ZrQuerySession* session) {
  return session == nullptr ? nullptr : session->getCallbackTaskManager();
}

ZrLogger* queryListenerLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.query");
  return log;
}

// The datastore object of a delivered record. The record may come from a
// peer (through the service) and need not load (a required field missing):
// that one is logged and false is returned, so the callback drops it instead
// of ending the process on the callback thread.
bool loadObject(const std::unique_ptr<ZrRecord>& record, std::unique_ptr<ZrDatastoreObject>& object) {
  try {
    object = ZrDatastoreObject::createFromRecord(record.get());
    return true;
  } catch (const ZrException& e) {
    bool present = false;
    ZR_LOG_LOC(queryListenerLog(), ZR_LOG_ERROR,
               L"query record " << ZrDatastoreObject::readDsIdIfPresent(*record, present)
                                << L" does not load, dropped: " << e.text());
    return false;
  }
}

}  // namespace

ZrQueryListener::ZrQueryListener(ZrQuerySession* session)
    : ZrResponseListener(callbackManager(session), StartMode::kStartLater) {}

ZrQueryListener::ZrQueryListener(ZrTaskManager* manager) : ZrResponseListener(manager, StartMode::kStartLater) {}

ZrQueryListener::~ZrQueryListener() {
  try {
    closeBoundQuery();
  } catch (...) {
    // Destruction goes on; the base stops the group.
  }
}

void ZrQueryListener::closeBoundQuery() {
  ZrQuery* query = getQuery();
  if (query != nullptr) query->close();
}

void ZrQueryListener::shutdown() {
  closeBoundQuery();
  ZrResponseListener::shutdown();
}

void ZrQueryListener::start() { getTaskGroup()->start(); }

void ZrQueryListener::handleUpdate(std::unique_ptr<ZrDatastoreObject>, std::unique_ptr<ZrRecordChanges>, bool) {}

void ZrQueryListener::handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes,
                                   bool flag) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (loadObject(record, object)) handleUpdate(std::move(object), std::move(changes), flag);
}

void ZrQueryListener::handleRemove(std::unique_ptr<ZrDatastoreObject>, bool) {}

void ZrQueryListener::handleRemove(std::unique_ptr<ZrRecord> record, bool flag) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (loadObject(record, object)) handleRemove(std::move(object), flag);
}

void ZrQueryListener::handleAccessRevoked(const ZrPath&, ZrChangeId, bool) {}

void ZrQueryListener::handleFailTestSpec(std::unique_ptr<ZrDatastoreObject>, std::unique_ptr<ZrRecordChanges>) {}

void ZrQueryListener::handleFailTestSpec(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (loadObject(record, object)) handleFailTestSpec(std::move(object), std::move(changes));
}

void ZrQueryListener::handleAclUpdate() {}
void ZrQueryListener::updatesComplete() {}
void ZrQueryListener::handleReopening() {}
void ZrQueryListener::handleError() {}
void ZrQueryListener::recordBatchBegins() {}
void ZrQueryListener::recordBatchEnds() {}
