/*
 * Finds the volume of a bucket on the lookup manager's thread and then sends the waiting request
 * on to it. The base task maps the bucket through the session and calls dispatch(), which each
 * subclass turns into the session call for its own operation with the arguments it stored. A gate
 * object travels with the task and opens the listener's gate when it is destroyed. That happens
 * after dispatch(), or when the task goes away without having run.
 */
#include "session/zrvolumelookuptask.h"

#include <utility>

#include "log/zrlog.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"

namespace {

ZrLogger* lookupTaskLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.datastore_session");
  return s_log;
}

}  // namespace

// A releaser that has handed over holds a null listener and opens nothing.
ZrListenerGateReleaser::~ZrListenerGateReleaser() {
  if (m_listener != nullptr) m_listener->openGate();
}

// The new releaser is made before this one forgets the listener, so if the allocation throws, this
// one still opens the gate. Afterwards just one of the two holds the listener, and the gate opens
// once per hand-over chain.
std::unique_ptr<ZrListenerGateReleaser> ZrListenerGateReleaser::handOver() {
  auto next = std::make_unique<ZrListenerGateReleaser>(m_listener);
  m_listener = nullptr;
  return next;
}

ZrVolumeLookupTask::ZrVolumeLookupTask(ZrDatastoreSession& session, ZrDatastoreResponseListener* listener,
                                       int32_t bucketId, std::unique_ptr<ZrListenerGateReleaser> gate)
    : ZrTask(0, ZrVolumeLookupTaskMgr::instance()),
      m_session(session),
      m_listener(listener),
      m_bucketId(bucketId),
      m_gate(std::move(gate)) {}

// A task deleted unrun still opens the gate (m_gate).
ZrVolumeLookupTask::~ZrVolumeLookupTask() { cancelForDestruction(); }

// Mapping a bucket can mean reading records, which is why it happens in a task instead of in the
// requesting call.
void ZrVolumeLookupTask::execute() {
  ZR_LOG(lookupTaskLog(), ZR_LOG_DEBUG2, L"ZrVolumeLookupTask::execute (),  bucket " << m_bucketId);
  ZrVolume* volume = m_session.mapBucket(m_bucketId);
  ZR_LOG(lookupTaskLog(), ZR_LOG_DEBUG2,
         L"ZrVolumeLookupTask: bucket " << m_bucketId << L" maps to volume " << static_cast<const void*>(volume));
  // A null volume is passed on too, so dispatch() has to cope with a bucket that has no volume.
  dispatch(volume);
  // The gate opens after the dispatch, not before. Should dispatch() throw, m_gate is still
  // released with the task.
  m_gate.reset();
}

// Completes the request with a null volume and skips the mapping, following the same order of
// dispatch first and gate second.
void ZrVolumeLookupTask::runWithoutVolume() {
  dispatch(nullptr);
  m_gate.reset();
}

GetObjectBucketMapTask::GetObjectBucketMapTask(ZrDatastoreSession& session, ZrDatastoreResponseListener* listener,
                                               int32_t bucketId, std::unique_ptr<ZrListenerGateReleaser> gate,
                                               const ZrDsId& path)
    : ZrVolumeLookupTask(session, listener, bucketId, std::move(gate)), m_path(path) {}

void GetObjectBucketMapTask::dispatch(ZrVolume* volume) { m_session.dispatchGet(volume, m_listener, m_path); }

RemoveObjectBucketMapTask::RemoveObjectBucketMapTask(ZrDatastoreSession& session, ZrDatastoreResponseListener* listener,
                                                     int32_t bucketId, std::unique_ptr<ZrListenerGateReleaser> gate,
                                                     const ZrDsId& path, uint32_t flags, uint32_t deletionFlags)
    : ZrVolumeLookupTask(session, listener, bucketId, std::move(gate)),
      m_path(path),
      m_flags(flags),
      m_deletionFlags(deletionFlags) {}

void RemoveObjectBucketMapTask::dispatch(ZrVolume* volume) {
  m_session.dispatchRemove(volume, m_listener, m_path, m_flags, m_deletionFlags);
}

SaveObjectBucketMapTask::SaveObjectBucketMapTask(ZrDatastoreSession& session, ZrDatastoreResponseListener* listener,
                                                 int32_t bucketId, std::unique_ptr<ZrListenerGateReleaser> gate,
                                                 const ZrRecord& record, uint32_t flags)
    : ZrVolumeLookupTask(session, listener, bucketId, std::move(gate)), m_record(record), m_flags(flags) {}

void SaveObjectBucketMapTask::dispatch(ZrVolume* volume) {
  m_session.dispatchSave(volume, m_listener, m_record, m_flags);
}

IncrCounterBucketMapTask::IncrCounterBucketMapTask(ZrDatastoreSession& session, ZrDatastoreResponseListener* listener,
                                                   int32_t bucketId, std::unique_ptr<ZrListenerGateReleaser> gate,
                                                   const ZrDsId& path, int64_t initialValue, int64_t increment)
    : ZrVolumeLookupTask(session, listener, bucketId, std::move(gate)),
      m_path(path),
      m_initialValue(initialValue),
      m_increment(increment) {}

void IncrCounterBucketMapTask::dispatch(ZrVolume* volume) {
  m_session.dispatchIncr(volume, m_listener, m_path, m_initialValue, m_increment);
}

IncrCounterIfEqualBucketMapTask::IncrCounterIfEqualBucketMapTask(ZrDatastoreSession& session,
                                                                 ZrDatastoreResponseListener* listener,
                                                                 int32_t bucketId,
                                                                 std::unique_ptr<ZrListenerGateReleaser> gate,
                                                                 const ZrDsId& path, int64_t initialValue,
                                                                 int64_t ifEqualValue, int64_t increment)
    : ZrVolumeLookupTask(session, listener, bucketId, std::move(gate)),
      m_path(path),
      m_initialValue(initialValue),
      m_ifEqualValue(ifEqualValue),
      m_increment(increment) {}

// The three numbers share one type, so swapping them would compile; keep the order initial value,
// compared value, increment.
void IncrCounterIfEqualBucketMapTask::dispatch(ZrVolume* volume) {
  m_session.dispatchIncrIfEqual(volume, m_listener, m_path, m_initialValue, m_ifEqualValue, m_increment);
}

GetBucketChangeIdBucketMapTask::GetBucketChangeIdBucketMapTask(ZrDatastoreSession& session,
                                                               ZrDatastoreResponseListener* listener, int32_t bucketId,
                                                               std::unique_ptr<ZrListenerGateReleaser> gate)
    : ZrVolumeLookupTask(session, listener, bucketId, std::move(gate)), m_bucketId(static_cast<uint32_t>(bucketId)) {}

// m_bucketId here is this class's own unsigned member, which hides the signed one that the base
// uses for the mapping.
void GetBucketChangeIdBucketMapTask::dispatch(ZrVolume* volume) {
  m_session.dispatchBucketChangeId(volume, m_listener, m_bucketId);
}
