/*
 * Turns relay requests for records, counters and bucket change ids into datastore session calls
 * and sends the answers back on the channel. A subclass passes its bucket, answer type and token
 * to the base at construction and keeps the request itself until execute() runs. execute() opens a
 * session for the token and offers the work to answerHere(), where get and save serve a local
 * volume at once. Otherwise it gives the session to a new listener and calls start(), which issues
 * the asynchronous call. When the channel is gone no answer is sent, yet the task still reports
 * that it has finished.
 */
#include "relayserver/zrvrsrecordtasks.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "relay/zrcountermsg.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrincrcounterifequalmsg.h"
#include "relay/zrrelaymessagetypes.h"
#include "relayserver/zrdsrelaylistener.h"
#include "relayserver/zrvolumerelayserver.h"
#include "response/zrvolumestatus.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "volume/zrvolume.h"

// ---- The frame ----

ZrVRSRecordTask::ZrVRSRecordTask(ZrVolumeRelayServer& server, int32_t msgId, int32_t bucket, const wchar_t* answerType,
                                 ZrAuthToken token)
    : ZrVolumeRelayTask(bucket, false, server.getStatusHolder()),
      m_server(server),
      m_msgId(msgId),
      m_answerType(answerType),
      m_token(std::move(token)) {}

// Repeated in every subclass destructor on purpose: by the time this body runs, the subclass part
// with its path, record or request is already destroyed, and virtual calls no longer reach its
// start() or answerHere().
ZrVRSRecordTask::~ZrVRSRecordTask() { cancelForDestruction(); }

void ZrVRSRecordTask::execute() {
  {
    // Held while the operation is handed to the session (which only queues
    // it): a clean-up of the channel's answers waits for it, so it finds
    // every listener whose answer it drops in the set.
    const ZrMessageChannelExistsStatusHolder::Guard guard = getStatusHolder()->acquire();
    // A false guard means the channel no longer exists, so no session is opened and m_server is
    // not touched.
    if (guard) {
      std::unique_ptr<ZrDatastoreSession> session = m_server.openRequestSession(m_token);
      // True means the answer has already gone out; no listener is made and the session is closed
      // at the end of this block.
      if (!answerHere(*session)) {
        const std::shared_ptr<ZrRelayListenerSet>& listeners = m_server.getListenerSet();
        // Takes over the session, which therefore lives as long as the listener and not just as
        // long as this task.
        auto* listener =
            new ZrDsRelayListener(m_server, m_msgId, m_answerType, std::move(session), getStatusHolder(), listeners);
        // add() decides who owns the raw pointer: on success it belongs to the set, on refusal it
        // is still ours to delete.
        if (listeners->add(listener)) {
          // False from start() means that no session call was made for this listener, so its gate
          // has to be opened here or the posted answer would stay held back.
          if (!start(*listener)) listener->openGate();
        } else {
          // The channel's answers were cleaned up already: none would run.
          delete listener;
        }
      }
    }
  }
  (void)notifyFinished();
}

// Default for requests without a local shortcut: remove, both counter tasks and the bucket change
// id always take the listener path.
bool ZrVRSRecordTask::answerHere(ZrDatastoreSession& /*session*/) { return false; }

// True only when a volume is found and it is local. A null volume, a remote one and a lookup that
// throws all give false, which sends the request through the listener.
bool ZrVRSRecordTask::servedLocally(const ZrDsId& path) {
  try {
    const ZrVolume* volume = ZrVolumeManager::instance()->getVolume(path);
    return volume != nullptr && volume->isLocal();
  } catch (const ZrException&) {
    // No volume for the path: the session's answer says so.
    return false;
  }
}

// Sends the answer of a request served on the spot, while execute() still holds the channel guard.
// A record is passed on only with status OK; with any other status it is dropped, so a failed
// answer never carries data.
void ZrVRSRecordTask::answerRecord(std::unique_ptr<ZrRecord> record, int32_t status) {
  if (status != ZrVolumeStatus::OK) record.reset();
  // Must come before the move below, after which record is empty and the log would show no result.
  ZrDsRelayListener::logResult(m_answerType, record.get(), status);
  ZrDatastoreMsg answer(std::move(record), status, 0, 0);
  m_server.sendAnswer(m_answerType, answer, m_msgId);
}

// ---- The six requests ----

ZrVRSGetObjTask::ZrVRSGetObjTask(ZrVolumeRelayServer& server, int32_t msgId, const ZrDsId& path,
                                 const ZrAuthToken& token)
    : ZrVRSRecordTask(server, msgId, ZrDsId::findBucketId(path), zr_relay::kGetObject, token), m_path(path) {
  ZR_LOG(server.log(), ZR_LOG_DEBUG2, L"ZrVRSGetObjTask:" << msgId);
}

ZrVRSGetObjTask::~ZrVRSGetObjTask() { cancelForDestruction(); }

bool ZrVRSGetObjTask::start(ZrDsRelayListener& listener) {
  listener.getSession().getRecordAsync(&listener, m_path);
  return true;
}

// Reads synchronously on the task's thread. Once the volume is known to be local, a failed read is
// answered here too and is not tried again through the listener.
bool ZrVRSGetObjTask::answerHere(ZrDatastoreSession& session) {
  if (!servedLocally(m_path)) return false;
  std::unique_ptr<ZrRecord> record;
  const int32_t status = session.getRecord(record, m_path);
  answerRecord(std::move(record), status);
  return true;
}

namespace {

// Gives -1 when the record holds no readable id. The task is still created then, and answerHere()
// leaves such a record to the session.
int32_t bucketOfRecord(const ZrRecord& record) {
  bool ok = false;
  const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(record, ok);
  return ok ? ZrDsId::findBucketId(path) : -1;
}

}  // namespace

// The record must not be null. Its bucket can be read in the base initializer because bases are
// initialized before members, so the move into m_record has not happened yet.
ZrVRSaveObjTask::ZrVRSaveObjTask(ZrVolumeRelayServer& server, int32_t msgId, std::unique_ptr<ZrRecord> record,
                                 const ZrAuthToken& token, uint32_t flags)
    : ZrVRSRecordTask(server, msgId, bucketOfRecord(*record), zr_relay::kSaveObject, token),
      m_record(std::move(record)),
      m_flags(flags) {
  ZR_LOG(server.log(), ZR_LOG_DEBUG2, L"ZrVRSaveObjTask:" << token.getUserId());
}

ZrVRSaveObjTask::~ZrVRSaveObjTask() { cancelForDestruction(); }

// Measures a packed copy, so m_record stays as the client sent it. Used by both save paths, which
// makes the limit the same for local and remote volumes.
bool ZrVRSaveObjTask::withinSizeLimit() const {
  ZrRecord packed(*m_record);
  packed.pack();
  const uint64_t size = packed.buffer()->size();
  const int32_t limit = ZrVolumeManager::instance()->getMaxRecordSize();
  // A negative limit means unlimited. The limit itself is still allowed: with 1000, a record of
  // 1000 bytes passes and one of 1001 is refused.
  if (limit < 0 || size <= static_cast<uint64_t>(limit)) return true;
  bool ok = false;
  const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(*m_record, ok);
  ZR_LOG_LOC(m_server.log(), ZR_LOG_ERROR,
             L"save () - maximum record size exceeded for " << path << L" - record size " << size
                                                            << L" exceeds max allowed size " << limit << L" bytes");
  return false;
}

bool ZrVRSaveObjTask::start(ZrDsRelayListener& listener) {
  if (!withinSizeLimit()) {
    // Posted to the listener instead of being sent directly, so the refusal takes the same way
    // back as a session's reply.
    ZrDatastoreResponseListener::postSaveResponse(nullptr, ZrVolumeStatus::ERROR, &listener);
    return false;  // the caller opens the gate, as a session call would
  }
  listener.getSession().saveRecordAsync(&listener, *m_record, m_flags);
  return true;
}

bool ZrVRSaveObjTask::answerHere(ZrDatastoreSession& session) {
  bool ok = false;
  const ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(*m_record, ok);
  // Without an id the volume cannot be looked up, so the save goes to the session.
  if (!ok || !servedLocally(path)) return false;
  if (!withinSizeLimit()) {
    answerRecord(nullptr, ZrVolumeStatus::ERROR);
    return true;
  }
  // On success the record is the record as stored.
  const int32_t status = session.saveRecord(*m_record, m_flags);
  // A copy is sent because answerRecord() takes ownership of what it gets, while m_record belongs
  // to the task.
  answerRecord(status == ZrVolumeStatus::OK ? std::make_unique<ZrRecord>(*m_record) : nullptr, status);
  return true;
}

ZrVRSRmvObjTask::ZrVRSRmvObjTask(ZrVolumeRelayServer& server, int32_t msgId, const ZrDsId& path,
                                 const ZrAuthToken& token, uint32_t flags, uint32_t deletionFlags)
    : ZrVRSRecordTask(server, msgId, ZrDsId::findBucketId(path), zr_relay::kRemoveObject, token),
      m_path(path),
      m_flags(flags),
      m_deletionFlags(deletionFlags) {
  ZR_LOG(server.log(), ZR_LOG_DEBUG2, L"ZrVRSrmObjTask:" << msgId);
}

ZrVRSRmvObjTask::~ZrVRSRmvObjTask() { cancelForDestruction(); }

bool ZrVRSRmvObjTask::start(ZrDsRelayListener& listener) {
  listener.getSession().removeRecordAsync(&listener, m_path, m_flags, m_deletionFlags);
  return true;
}

// As with the saved record, the path and token are read from the message before the member
// initializer moves it away.
ZrVRSIncrCounterTask::ZrVRSIncrCounterTask(ZrVolumeRelayServer& server, int32_t msgId,
                                           std::unique_ptr<ZrCounterMsg> request)
    : ZrVRSRecordTask(server, msgId, ZrDsId::findBucketId(request->getPath()), zr_relay::kIncrCounter,
                      request->getAuthToken()),
      m_request(std::move(request)) {
  ZR_LOG(server.log(), ZR_LOG_DEBUG2, L"ZrVRSIncrCounterTask:" << msgId);
}

ZrVRSIncrCounterTask::~ZrVRSIncrCounterTask() { cancelForDestruction(); }

bool ZrVRSIncrCounterTask::start(ZrDsRelayListener& listener) {
  listener.getSession().incrCounterAsync(&listener, m_request->getPath(), m_request->getInitialValue(),
                                         m_request->getIncrement());
  return true;
}

ZrVRSIncrCounterIfEqualTask::ZrVRSIncrCounterIfEqualTask(ZrVolumeRelayServer& server, int32_t msgId,
                                                         std::unique_ptr<ZrIncrCounterIfEqualMsg> request)
    : ZrVRSRecordTask(server, msgId, ZrDsId::findBucketId(request->getPath()), zr_relay::kIncrCounterIfEqual,
                      request->getAuthToken()),
      m_request(std::move(request)) {
  ZR_LOG(server.log(), ZR_LOG_DEBUG2, L"ZrVRSIncrCounterIfEqualTask:" << msgId);
}

ZrVRSIncrCounterIfEqualTask::~ZrVRSIncrCounterIfEqualTask() { cancelForDestruction(); }

// The expected value is only passed along; the comparison is not made in this task.
bool ZrVRSIncrCounterIfEqualTask::start(ZrDsRelayListener& listener) {
  listener.getSession().incrCounterIfEqualAsync(&listener, m_request->getPath(), m_request->getInitialValue(),
                                                m_request->getExpectedValue(), m_request->getIncrement());
  return true;
}

// The bucket is needed in two forms: signed for the task base, unsigned for the session call in
// start().
ZrVRSBucketChidTask::ZrVRSBucketChidTask(ZrVolumeRelayServer& server, int32_t msgId, uint32_t bucket,
                                         const ZrAuthToken& token)
    : ZrVRSRecordTask(server, msgId, static_cast<int32_t>(bucket), zr_relay::kBucketChid, token), m_bucket(bucket) {
  ZR_LOG(server.log(), ZR_LOG_DEBUG2, L"ZrVRSBucketChidTask:" << msgId);
}

ZrVRSBucketChidTask::~ZrVRSBucketChidTask() { cancelForDestruction(); }

bool ZrVRSBucketChidTask::start(ZrDsRelayListener& listener) {
  listener.getSession().getBucketChangeIdAsync(&listener, m_bucket);
  return true;
}
