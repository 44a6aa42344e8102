#pragma once
// The bucket-map tasks of the datastore session: an asynchronous request
// whose path lies in a bucket that is not mapped to a volume yet waits in
// one of them on the volume lookup pool (ZrVolumeLookupTaskMgr). The task
// maps the bucket (ZrDatastoreSession::mapBucket), then sends the request
// with the copies of its arguments it keeps (dispatch), then lets the
// listener's gate open. A task deleted unrun (the session closed) sends
// nothing; its listener hears nothing, and its gate opens all the same.
//
//   GetObjectBucketMapTask           getRecord
//   RemoveObjectBucketMapTask        removeRecord
//   SaveObjectBucketMapTask          saveRecord (own copy of the record)
//   IncrCounterBucketMapTask         incrCounter
//   IncrCounterIfEqualBucketMapTask  incrCounterIfEqual
//   GetBucketChangeIdBucketMapTask   getBucketChangeId
//
// Thread safety: built on the caller's thread, run on the lookup thread; the
// session outlives its tasks (close deletes those still queued).

#include <cstdint>
#include <memory>

#include "dsid/zrdsid.h"
#include "record/zrrecord.h"
#include "task/zrtask.h"

class ZrDatastoreResponseListener;
class ZrDatastoreSession;
class ZrVolume;

// Opens a listener's gate once, when destroyed (nothing for no listener).
// An asynchronous call keeps one on its stack and hands the duty over to a
// bucket-map task when it makes one.
class ZrListenerGateReleaser {
 public:
  explicit ZrListenerGateReleaser(ZrDatastoreResponseListener* listener) : m_listener(listener) {}
  ZrListenerGateReleaser(const ZrListenerGateReleaser&) = delete;
  ZrListenerGateReleaser& operator=(const ZrListenerGateReleaser&) = delete;
  ~ZrListenerGateReleaser();

  // A new releaser for the same gate; this one opens nothing any more.
  std::unique_ptr<ZrListenerGateReleaser> handOver();

 private:
  ZrDatastoreResponseListener* m_listener;
};

class ZrVolumeLookupTask : public ZrTask {
 public:
  ~ZrVolumeLookupTask() override;

  // Maps the bucket, dispatches, opens the gate.
  void execute() final;
  // Dispatches with no volume (the request fails), then opens the gate: the
  // answer to a request that no lookup can serve.
  void runWithoutVolume();

 protected:
  // A task without delay on the volume lookup pool; takes the gate over.
  ZrVolumeLookupTask(ZrDatastoreSession& session, ZrDatastoreResponseListener* listener, int32_t bucketId,
                     std::unique_ptr<ZrListenerGateReleaser> gate);

  // Sends the request to the volume (null: none serves it).
  virtual void dispatch(ZrVolume* volume) = 0;

  ZrDatastoreSession& m_session;
  ZrDatastoreResponseListener* const m_listener;

 private:
  const int32_t m_bucketId;
  std::unique_ptr<ZrListenerGateReleaser> m_gate;
};

class GetObjectBucketMapTask final : public ZrVolumeLookupTask {
 public:
  GetObjectBucketMapTask(ZrDatastoreSession& session, ZrDatastoreResponseListener* listener, int32_t bucketId,
                         std::unique_ptr<ZrListenerGateReleaser> gate, const ZrDsId& path);

 private:
  void dispatch(ZrVolume* volume) override;
  const ZrDsId m_path;
};

class RemoveObjectBucketMapTask final : public ZrVolumeLookupTask {
 public:
  RemoveObjectBucketMapTask(ZrDatastoreSession& session, ZrDatastoreResponseListener* listener, int32_t bucketId,
                            std::unique_ptr<ZrListenerGateReleaser> gate, const ZrDsId& path, uint32_t flags,
                            uint32_t deletionFlags);

 private:
  void dispatch(ZrVolume* volume) override;
  const ZrDsId m_path;
  const uint32_t m_flags;
  const uint32_t m_deletionFlags;
};

class SaveObjectBucketMapTask final : public ZrVolumeLookupTask {
 public:
  SaveObjectBucketMapTask(ZrDatastoreSession& session, ZrDatastoreResponseListener* listener, int32_t bucketId,
                          std::unique_ptr<ZrListenerGateReleaser> gate, const ZrRecord& record, uint32_t flags);

 private:
  void dispatch(ZrVolume* volume) override;
  ZrRecord m_record;
  const uint32_t m_flags;
};

class IncrCounterBucketMapTask final : public ZrVolumeLookupTask {
 public:
  IncrCounterBucketMapTask(ZrDatastoreSession& session, ZrDatastoreResponseListener* listener, int32_t bucketId,
                           std::unique_ptr<ZrListenerGateReleaser> gate, const ZrDsId& path, int64_t initialValue,
                           int64_t increment);

 private:
  void dispatch(ZrVolume* volume) override;
  const ZrDsId m_path;
  const int64_t m_initialValue;
  const int64_t m_increment;
};

class IncrCounterIfEqualBucketMapTask final : public ZrVolumeLookupTask {
 public:
  IncrCounterIfEqualBucketMapTask(ZrDatastoreSession& session, ZrDatastoreResponseListener* listener, int32_t bucketId,
                                  std::unique_ptr<ZrListenerGateReleaser> gate, const ZrDsId& path,
                                  int64_t initialValue, int64_t ifEqualValue, int64_t increment);

 private:
  void dispatch(ZrVolume* volume) override;
  const ZrDsId m_path;
  const int64_t m_initialValue;
  const int64_t m_ifEqualValue;
  const int64_t m_increment;
};

class GetBucketChangeIdBucketMapTask final : public ZrVolumeLookupTask {
 public:
  GetBucketChangeIdBucketMapTask(ZrDatastoreSession& session, ZrDatastoreResponseListener* listener, int32_t bucketId,
                                 std::unique_ptr<ZrListenerGateReleaser> gate);

 private:
  void dispatch(ZrVolume* volume) override;
  const uint32_t m_bucketId;
};
