#include "query/zrquerylistener.h"

#include "dsobject/zrdatastoreobject.h"
#include "query/zrquerysession.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "task/zrtaskgroup.h"

namespace {

ZrTaskManager* callbackManager(ZrQuerySession* session) {
  return session == nullptr ? nullptr : session->getCallbackTaskManager();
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
  handleUpdate(ZrDatastoreObject::createFromRecord(std::move(record)), std::move(changes), flag);
}

void ZrQueryListener::handleRemove(std::unique_ptr<ZrDatastoreObject>, bool) {}

void ZrQueryListener::handleRemove(std::unique_ptr<ZrRecord> record, bool flag) {
  handleRemove(ZrDatastoreObject::createFromRecord(std::move(record)), flag);
}

void ZrQueryListener::handleAccessRevoked(const ZrPath&, ZrChangeId, bool) {}

void ZrQueryListener::handleFailTestSpec(std::unique_ptr<ZrDatastoreObject>, std::unique_ptr<ZrRecordChanges>) {}

void ZrQueryListener::handleFailTestSpec(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes) {
  handleFailTestSpec(ZrDatastoreObject::createFromRecord(std::move(record)), std::move(changes));
}

void ZrQueryListener::handleAclUpdate() {}
void ZrQueryListener::updatesComplete() {}
void ZrQueryListener::handleReopening() {}
void ZrQueryListener::handleError() {}
void ZrQueryListener::recordBatchBegins() {}
void ZrQueryListener::recordBatchEnds() {}
