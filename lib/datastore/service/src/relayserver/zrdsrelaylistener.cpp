/*
 * Sends the outcome of an asynchronous datastore call back to the peer, with one listener per
 * request. The completion callbacks pack their result into a message and end in answerAndRelease,
 * which sends it if the channel still exists and then deletes the listener. Listeners are tracked
 * in a shared ZrRelayListenerSet; takeAll empties that set and closes it for good.
 */
#include "relayserver/zrdsrelaylistener.h"

#include <memory>
#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "relay/zrbucketchidmsg.h"
#include "relay/zrdatastoremsg.h"
#include "relayserver/zrvolumerelayserver.h"
#include "relayserver/zrvolumerelayservertasks.h"
#include "response/zrdatastorecounter.h"
#include "session/zrdatastoresession.h"
#include "task/zrtaskgroup.h"

// ---- ZrRelayListenerSet ----

bool ZrRelayListenerSet::add(ZrDsRelayListener* listener) {
  ZrMutexLock lock(m_lock);
  // After takeAll the listener is refused and not stored, so the caller must act on a false
  // result.
  if (m_cleaned) return false;
  m_listeners.insert(listener);
  return true;
}

void ZrRelayListenerSet::remove(ZrDsRelayListener* listener) {
  ZrMutexLock lock(m_lock);
  // Erasing a listener that takeAll has already handed out does nothing.
  m_listeners.erase(listener);
}

std::vector<ZrDsRelayListener*> ZrRelayListenerSet::takeAll() {
  ZrMutexLock lock(m_lock);
  // Set under the same lock as the copy below, so a listener is either in the returned list or
  // refused by add, with no gap between the two.
  m_cleaned = true;
  std::vector<ZrDsRelayListener*> taken(m_listeners.begin(), m_listeners.end());
  m_listeners.clear();
  return taken;
}

size_t ZrRelayListenerSet::size() {
  ZrMutexLock lock(m_lock);
  return m_listeners.size();
}

// ---- ZrDsRelayListener ----

ZrDsRelayListener::ZrDsRelayListener(ZrVolumeRelayServer& server, int32_t msgId, std::wstring answerType,
                                     std::unique_ptr<ZrDatastoreSession> session,
                                     ZrMessageChannelExistsStatusHolderPtr holder,
                                     std::shared_ptr<ZrRelayListenerSet> listeners)
    : ZrDatastoreResponseListener(server.getAnswerTaskGroup().get()),
      m_server(server),
      m_msgId(msgId),
      m_answerType(std::move(answerType)),
      m_session(std::move(session)),
      m_holder(std::move(holder)),
      m_listeners(std::move(listeners)) {}

// The session goes with the listener, before the base cuts the answers'
// link (a lookup still under way then finds it cut).
ZrDsRelayListener::~ZrDsRelayListener() { m_session.reset(); }

void ZrDsRelayListener::getRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) {
  relay(std::move(record), status);
}

void ZrDsRelayListener::saveRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) {
  relay(std::move(record), status);
}

void ZrDsRelayListener::removeRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) {
  relay(std::move(record), status);
}

void ZrDsRelayListener::logResult(const std::wstring& answerType, const ZrRecord* record, int32_t status) {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.volumerelayserver");
  if (!s_log->isEnabled(ZR_LOG_DEBUG2)) return;
  // Stays false for a null record, which makes the log line say "not available" instead of reading
  // a path.
  bool ok = false;
  const ZrDsId path = record != nullptr ? ZrDatastoreObject::readDsIdIfPresent(*record, ok) : ZrDsId();
  ZR_LOG(s_log, ZR_LOG_DEBUG2,
         L"ZrDsRelayListener relay " << answerType << L" result: status " << status << L", path "
                                     << (ok ? path.getPath() : std::wstring(L"not available")));
}

void ZrDsRelayListener::relay(std::unique_ptr<ZrRecord> record, int32_t status) {
  // Logged first, because the next line moves the record into the answer.
  logResult(m_answerType, record.get(), status);
  ZrDatastoreMsg answer(std::move(record), status, 0, 0);
  answerAndRelease(answer);
}

void ZrDsRelayListener::incrCounterComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) {
  ZrDatastoreMsg answer(std::unique_ptr<ZrDatastoreObject>(std::move(counter)), status, 0, 0);
  answerAndRelease(answer);
}

void ZrDsRelayListener::incrCounterIfEqualComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) {
  ZrDatastoreMsg answer(std::unique_ptr<ZrDatastoreObject>(std::move(counter)), status, 0, 0);
  answerAndRelease(answer);
}

void ZrDsRelayListener::getBucketChangeIdComplete(uint32_t bucketId, int64_t changeId) {
  // The token comes from the session, which answerAndRelease destroys together with the listener.
  ZrBucketChidMsg answer(m_session->getToken(), bucketId, changeId, 0);
  answerAndRelease(answer);
}

// Deletes the listener as its last step, so a callback must not touch a member after this returns,
// and the listener must have been created with new. The body is a local of the callback and
// outlives the call.
void ZrDsRelayListener::answerAndRelease(ZrObject& body) {
  {
    // The inner block gives the guard back before the delete below, which also drops this
    // listener's hold on m_holder.
    const ZrMessageChannelExistsStatusHolder::Guard guard = m_holder->acquire();
    if (guard) {
      m_server.sendAnswer(m_answerType, body, m_msgId);
    } else {
      // The channel is gone: the answers still queued for it are dropped.
      ZrTaskGroup& cleanup = zrRelayCleanupGroup();
      cleanup.start();
      cleanup.addTask(std::make_unique<ZrDeleteTaskGroupTask>(m_holder, m_listeners));
    }
  }
  m_listeners->remove(this);
  delete this;
}
