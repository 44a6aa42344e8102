#pragma once
// The response tasks: each carries one asynchronous result of a volume to a
// ZrDatastoreResponseListener and runs on the listener's task group (the
// listener's post operations create them). When it runs a task waits until
// the listener's gate is open, then hands its payload to the listener's
// callback; ownership passes with it. A task that never runs (its group was
// stopped) or whose listener was released in the meantime deletes what it
// carries.
//
//   ZrGetResponseTask                 record  -> getRecordComplete
//   ZrSaveResponseTask                record  -> saveRecordComplete
//   ZrRemoveResponseTask              record  -> removeRecordComplete
//   ZrIncrResponseTask                counter -> incrCounterComplete
//   ZrIncrCounterIfEqualResponseTask  counter -> incrCounterIfEqualComplete
//   ZrGetBucketChidResponseTask       bucket id, change id -> getBucketChangeIdComplete
//
// Thread safety: a task is built on the posting thread and run on a thread
// of the listener's task manager; what it shares with the listener is locked
// (ZrResponseDelivery).

#include <cstdint>
#include <memory>
#include <utility>

#include "record/zrrecord.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "task/zrtask.h"

class ZrResponseTask : public ZrTask {
 public:
  ~ZrResponseTask() override;

  // Waits at the gate, then delivers unless the listener was released.
  void execute() final;

 protected:
  // A task without delay on the task manager of the listener's group.
  explicit ZrResponseTask(ZrDatastoreResponseListener& listener);

  // Hands the payload to the listener.
  virtual void deliver(ZrDatastoreResponseListener& listener) = 0;

 private:
  std::shared_ptr<ZrResponseDelivery> m_delivery;
};

// A response carrying one owned record or counter and a status.
template <class Payload, void (ZrDatastoreResponseListener::*Slot)(std::unique_ptr<Payload>, int32_t)>
class ZrPayloadResponseTask final : public ZrResponseTask {
 public:
  ZrPayloadResponseTask(std::unique_ptr<Payload> payload, int32_t status, ZrDatastoreResponseListener& listener)
      : ZrResponseTask(listener), m_payload(std::move(payload)), m_status(status) {}
  // No worker may run the task while its payload is taken apart.
  ~ZrPayloadResponseTask() override { cancelForDestruction(); }

  // Null once delivered.
  const Payload* getPayload() const { return m_payload.get(); }
  int32_t getStatus() const { return m_status; }

 private:
  void deliver(ZrDatastoreResponseListener& listener) override { (listener.*Slot)(std::move(m_payload), m_status); }

  std::unique_ptr<Payload> m_payload;
  int32_t m_status;
};

using ZrGetResponseTask = ZrPayloadResponseTask<ZrRecord, &ZrDatastoreResponseListener::getRecordComplete>;
using ZrSaveResponseTask = ZrPayloadResponseTask<ZrRecord, &ZrDatastoreResponseListener::saveRecordComplete>;
using ZrRemoveResponseTask = ZrPayloadResponseTask<ZrRecord, &ZrDatastoreResponseListener::removeRecordComplete>;
using ZrIncrResponseTask = ZrPayloadResponseTask<ZrDatastoreCounter, &ZrDatastoreResponseListener::incrCounterComplete>;
using ZrIncrCounterIfEqualResponseTask =
    ZrPayloadResponseTask<ZrDatastoreCounter, &ZrDatastoreResponseListener::incrCounterIfEqualComplete>;

extern template class ZrPayloadResponseTask<ZrRecord, &ZrDatastoreResponseListener::getRecordComplete>;
extern template class ZrPayloadResponseTask<ZrRecord, &ZrDatastoreResponseListener::saveRecordComplete>;
extern template class ZrPayloadResponseTask<ZrRecord, &ZrDatastoreResponseListener::removeRecordComplete>;
extern template class ZrPayloadResponseTask<ZrDatastoreCounter, &ZrDatastoreResponseListener::incrCounterComplete>;
extern template class ZrPayloadResponseTask<ZrDatastoreCounter,
                                            &ZrDatastoreResponseListener::incrCounterIfEqualComplete>;

// The answer to a bucket change-id request (0 on failure).
class ZrGetBucketChidResponseTask final : public ZrResponseTask {
 public:
  ZrGetBucketChidResponseTask(ZrDatastoreResponseListener& listener, uint32_t bucketId, int64_t changeId);
  ~ZrGetBucketChidResponseTask() override;

 private:
  void deliver(ZrDatastoreResponseListener& listener) override;

  uint32_t m_bucketId;
  int64_t m_changeId;
};
