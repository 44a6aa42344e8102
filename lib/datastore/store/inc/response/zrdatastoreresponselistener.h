#pragma once
// ZrDatastoreResponseListener: the consumer of the volumes' asynchronous
// record operations (read, save, removal, counter increments, bucket change
// id). A volume answers a request by posting one response task (see
// zrresponsetask.h) with the static post operations below; the task calls
// the matching callback on the listener's serial group.
//
// The gate: a countdown that starts at 1. Every response waits until it is
// 0 or less, and whoever issues a request opens it (openGate) once the call
// that handed the request to the volume has returned, so the issuer may
// finish its bookkeeping before any callback runs, even when the volume
// answered at once on another thread. A listener reused for a later request
// has an open gate already.
//
// Callbacks take ownership of the record, object or counter they are given.
// The record forms (getRecordComplete, saveRecordComplete,
// removeRecordComplete) turn a successful record into the datastore object it
// names and call the object forms; a record that does not load becomes a
// null object with status ERROR. A subclass overrides the record forms when
// it wants records, the object forms when it wants objects.
//
// Releasing: destruction cancels the request still held by pendingVolume and
// cuts the link that responses use to reach the listener. A response that
// runs afterwards, or waits at the gate, drops what it carries; a callback
// already running finishes before the destructor goes on.
//
// Thread safety: pendingVolume, requestId and sessionKey are written by the
// thread that issues the request and read by the destructor. Destroy a
// listener from a thread that does not run its callbacks.

#include <cstdint>
#include <memory>

#include "response/zrresponselistener.h"

class ZrCountdown;
class ZrDatastoreCounter;
class ZrDatastoreObject;
class ZrRecord;
class ZrTaskGroup;
class ZrTaskManager;
class ZrVolume;
struct ZrResponseDelivery;

class ZrDatastoreResponseListener : public ZrResponseListener {
 public:
  // Asks the volume to forget the listener's outstanding request. The volume
  // layer installs it (ZrVolume does so when a volume is constructed).
  using CancelRequestFn = void (*)(ZrVolume& volume, ZrDatastoreResponseListener& listener);

  // Own serial group on the manager (the default pool when null), started.
  explicit ZrDatastoreResponseListener(ZrTaskManager* manager);
  // Delivers on a group it does not own, left running at destruction. The
  // group must own its tasks (it deletes each response after it ran).
  explicit ZrDatastoreResponseListener(ZrTaskGroup* group);
  // Cancels the request at pendingVolume, releases the listener (see above),
  // then the base destructor.
  ~ZrDatastoreResponseListener() override;

  // ---- Callbacks (run on the listener's group) ----
  virtual void getRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status);
  // Default: deletes the object.
  virtual void getObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status);
  virtual void saveRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status);
  virtual void saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status);
  virtual void removeRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status);
  virtual void removeObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status);
  // Defaults: delete the counter.
  virtual void incrCounterComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status);
  virtual void incrCounterIfEqualComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status);
  // Default: nothing. The change id is 0 on failure.
  virtual void getBucketChangeIdComplete(uint32_t bucketId, int64_t changeId);

  // ---- Posting (volumes, the relay client, the session) ----
  // Each queues one response task on the listener's group. A null listener
  // takes nothing: the payload is deleted at once.
  static void postGetResponse(std::unique_ptr<ZrRecord> record, int32_t status, ZrDatastoreResponseListener* listener);
  static void postSaveResponse(std::unique_ptr<ZrRecord> record, int32_t status, ZrDatastoreResponseListener* listener);
  static void postRemoveResponse(std::unique_ptr<ZrRecord> record, int32_t status,
                                 ZrDatastoreResponseListener* listener);
  static void postIncrResponse(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status,
                               ZrDatastoreResponseListener* listener);
  static void postIncrCounterIfEqualResponse(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status,
                                             ZrDatastoreResponseListener* listener);
  static void postGetBucketChidResponse(ZrDatastoreResponseListener* listener, uint32_t bucketId, int64_t changeId);

  // ---- Gate ----
  // Decrements the gate once: called by the issuer after each request.
  void openGate();
  ZrCountdown& getGate();

  // ---- Request bookkeeping ----
  ZrVolume* getPendingVolume() const { return m_pendingVolume; }
  void setPendingVolume(ZrVolume* volume) { m_pendingVolume = volume; }
  uint32_t getRequestId() const { return m_requestId; }
  void setRequestId(uint32_t id) { m_requestId = id; }
  uint32_t getSessionKey() const { return m_sessionKey; }
  void setSessionKey(uint32_t key) { m_sessionKey = key; }

  static void setCancelRequestFn(CancelRequestFn fn);

  // What responses share with the listener (for the response tasks).
  const std::shared_ptr<ZrResponseDelivery>& getDelivery() const { return m_delivery; }

 private:
  using ObjectSlot = void (ZrDatastoreResponseListener::*)(std::unique_ptr<ZrDatastoreObject>, int32_t);
  // The default record form: builds the object of a successful record and
  // calls the object form.
  void deliverAsObject(std::unique_ptr<ZrRecord> record, int32_t status, ObjectSlot slot);

  std::shared_ptr<ZrResponseDelivery> m_delivery;
  ZrVolume* m_pendingVolume = nullptr;
  uint32_t m_requestId = 0;
  uint32_t m_sessionKey = 0;
};
