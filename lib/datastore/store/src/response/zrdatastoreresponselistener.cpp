#include "response/zrdatastoreresponselistener.h"

#include <atomic>
#include <memory>
#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "response/zrdatastorecounter.h"
#include "response/zrresponsetask.h"
#include "response/zrvolumestatus.h"
#include "task/zrtaskgroup.h"
#include "zrresponsedelivery.h"

namespace {

ZrLogger* responseListenerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.response_listener");
  return s_log;
}

std::atomic<ZrDatastoreResponseListener::CancelRequestFn> s_cancelRequest{nullptr};

// Queues the task on its listener's group; a null listener gets nothing and
// the payload is deleted here.
template <class Task, class Payload>
void post(std::unique_ptr<Payload> payload, int32_t status, ZrDatastoreResponseListener* listener) {
  if (listener == nullptr) return;
  listener->getTaskGroup()->addTask(std::make_unique<Task>(std::move(payload), status, *listener));
}

}  // namespace

ZrDatastoreResponseListener::ZrDatastoreResponseListener(ZrTaskManager* manager)
    : ZrResponseListener(manager), m_delivery(std::make_shared<ZrResponseDelivery>(this)) {}

ZrDatastoreResponseListener::ZrDatastoreResponseListener(ZrTaskGroup* group)
    : ZrResponseListener(group), m_delivery(std::make_shared<ZrResponseDelivery>(this)) {}

ZrDatastoreResponseListener::~ZrDatastoreResponseListener() {
  if (m_pendingVolume != nullptr) {
    CancelRequestFn cancel = s_cancelRequest.load(std::memory_order_acquire);
    try {
      if (cancel != nullptr) cancel(*m_pendingVolume, *this);
    } catch (...) {
      // Destruction goes on; the release below keeps late answers away.
    }
    m_pendingVolume = nullptr;
  }
  {
    // Waits for a callback that is running on another thread.
    ZrRecursiveMutexLock guard(m_delivery->mutex);
    m_delivery->listener = nullptr;
  }
  // Responses waiting at a gate that was never opened must not hold a worker
  // of the pool: they wake, find the listener gone and drop their payload.
  m_delivery->gate.setCount(0);
}

void ZrDatastoreResponseListener::setCancelRequestFn(CancelRequestFn fn) {
  s_cancelRequest.store(fn, std::memory_order_release);
}

void ZrDatastoreResponseListener::openGate() { m_delivery->gate.decrement(); }

ZrCountdown& ZrDatastoreResponseListener::getGate() { return m_delivery->gate; }

// ---- Default callbacks ----

void ZrDatastoreResponseListener::deliverAsObject(std::unique_ptr<ZrRecord> record, int32_t status, ObjectSlot slot) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (status == ZrVolumeStatus::OK) {
    if (record == nullptr) {
      ZR_LOG_LOC(responseListenerLog(), ZR_LOG_ERROR, L"successful response without a record");
    } else {
      try {
        object = ZrDatastoreObject::createFromRecord(std::move(record));
        if (!object) ZR_LOG_LOC(responseListenerLog(), ZR_LOG_ERROR, L"response record is not a datastore object");
      } catch (const ZrException& e) {
        // A record that does not load is a failed response, not a fault of
        // the pool thread that runs it.
        ZR_LOG_LOC(responseListenerLog(), ZR_LOG_ERROR, L"response record does not load: " << e.text());
      }
    }
    if (!object) status = ZrVolumeStatus::ERROR;
  }
  record.reset();
  (this->*slot)(std::move(object), status);
}

void ZrDatastoreResponseListener::getRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) {
  deliverAsObject(std::move(record), status, &ZrDatastoreResponseListener::getObjectComplete);
}

void ZrDatastoreResponseListener::getObjectComplete(std::unique_ptr<ZrDatastoreObject> /*object*/, int32_t /*status*/) {
}

void ZrDatastoreResponseListener::saveRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) {
  deliverAsObject(std::move(record), status, &ZrDatastoreResponseListener::saveObjectComplete);
}

void ZrDatastoreResponseListener::saveObjectComplete(std::unique_ptr<ZrDatastoreObject> /*object*/,
                                                     int32_t /*status*/) {}

void ZrDatastoreResponseListener::removeRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) {
  deliverAsObject(std::move(record), status, &ZrDatastoreResponseListener::removeObjectComplete);
}

void ZrDatastoreResponseListener::removeObjectComplete(std::unique_ptr<ZrDatastoreObject> /*object*/,
                                                       int32_t /*status*/) {}

void ZrDatastoreResponseListener::incrCounterComplete(std::unique_ptr<ZrDatastoreCounter> /*counter*/,
                                                      int32_t /*status*/) {}

void ZrDatastoreResponseListener::incrCounterIfEqualComplete(std::unique_ptr<ZrDatastoreCounter> /*counter*/,
                                                             int32_t /*status*/) {}

void ZrDatastoreResponseListener::getBucketChangeIdComplete(uint32_t /*bucketId*/, int64_t /*changeId*/) {}

// ---- Posting ----

void ZrDatastoreResponseListener::postGetResponse(std::unique_ptr<ZrRecord> record, int32_t status,
                                                  ZrDatastoreResponseListener* listener) {
  post<ZrGetResponseTask>(std::move(record), status, listener);
}

void ZrDatastoreResponseListener::postSaveResponse(std::unique_ptr<ZrRecord> record, int32_t status,
                                                   ZrDatastoreResponseListener* listener) {
  post<ZrSaveResponseTask>(std::move(record), status, listener);
}

void ZrDatastoreResponseListener::postRemoveResponse(std::unique_ptr<ZrRecord> record, int32_t status,
                                                     ZrDatastoreResponseListener* listener) {
  post<ZrRemoveResponseTask>(std::move(record), status, listener);
}

void ZrDatastoreResponseListener::postIncrResponse(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status,
                                                   ZrDatastoreResponseListener* listener) {
  post<ZrIncrResponseTask>(std::move(counter), status, listener);
}

void ZrDatastoreResponseListener::postIncrCounterIfEqualResponse(std::unique_ptr<ZrDatastoreCounter> counter,
                                                                 int32_t status,
                                                                 ZrDatastoreResponseListener* listener) {
  post<ZrIncrCounterIfEqualResponseTask>(std::move(counter), status, listener);
}

void ZrDatastoreResponseListener::postGetBucketChidResponse(ZrDatastoreResponseListener* listener, uint32_t bucketId,
                                                            int64_t changeId) {
  if (listener == nullptr) return;
  listener->getTaskGroup()->addTask(std::make_unique<ZrGetBucketChidResponseTask>(*listener, bucketId, changeId));
}
