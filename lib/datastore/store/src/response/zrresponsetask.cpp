/*
 * Carries one datastore response to its listener as a task. execute waits at the delivery's gate,
 * takes the delivery's mutex and hands the listener to deliver, which the concrete task overrides
 * to make its callback.
 */
#include "response/zrresponsetask.h"

#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "task/zrtaskgroup.h"
#include "zrresponsedelivery.h"

namespace {

ZrLogger* responseTaskLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.response_listener");
  return s_log;
}

}  // namespace

ZrResponseTask::ZrResponseTask(ZrDatastoreResponseListener& listener)
    : ZrTask(0, listener.getTaskGroup()->getTaskManager()), m_delivery(listener.getDelivery()) {}

ZrResponseTask::~ZrResponseTask() = default;

void ZrResponseTask::execute() {
  m_delivery->gate.wait();
  ZrRecursiveMutexLock guard(m_delivery->mutex);
  // Read only under the mutex: a release on another thread has either cleared the link already or
  // waits until deliver returns.
  ZrDatastoreResponseListener* listener = m_delivery->listener;
  if (listener == nullptr) {
    // The payload goes with the task.
    ZR_LOG(responseTaskLog(), ZR_LOG_DEBUG2, L"response for a released listener dropped");
    return;
  }
  // Nothing may touch the listener after this call, since the callback may have deleted it; the
  // guard's mutex is in the delivery.
  deliver(*listener);
}

template class ZrPayloadResponseTask<ZrRecord, &ZrDatastoreResponseListener::getRecordComplete>;
template class ZrPayloadResponseTask<ZrRecord, &ZrDatastoreResponseListener::saveRecordComplete>;
template class ZrPayloadResponseTask<ZrRecord, &ZrDatastoreResponseListener::removeRecordComplete>;
template class ZrPayloadResponseTask<ZrDatastoreCounter, &ZrDatastoreResponseListener::incrCounterComplete>;
template class ZrPayloadResponseTask<ZrDatastoreCounter, &ZrDatastoreResponseListener::incrCounterIfEqualComplete>;

ZrGetBucketChidResponseTask::ZrGetBucketChidResponseTask(ZrDatastoreResponseListener& listener, uint32_t bucketId,
                                                         int64_t changeId)
    : ZrResponseTask(listener), m_bucketId(bucketId), m_changeId(changeId) {}

// Called in this destructor because the members and the deliver override are gone once the base
// destructor runs.
ZrGetBucketChidResponseTask::~ZrGetBucketChidResponseTask() { cancelForDestruction(); }

void ZrGetBucketChidResponseTask::deliver(ZrDatastoreResponseListener& listener) {
  listener.getBucketChangeIdComplete(m_bucketId, m_changeId);
}
