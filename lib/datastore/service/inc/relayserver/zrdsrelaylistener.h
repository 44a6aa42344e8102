#pragma once
// ZrDsRelayListener: the listener of one record request of a relay channel
// (read, save, removal, counter increments, bucket change id). It owns the
// request's session, hears the one result of its session operation on the
// channel's answer group and sends it to the peer as the answer of its type
// with the request's message id, then deletes itself (and the session).
// When the channel is gone by then it sends nothing, deletes itself, and
// has the channel's answer group cleaned up (ZrDeleteTaskGroupTask), so
// answers still queued there are dropped unrun.
//
// ZrRelayListenerSet: the listeners of one channel whose answer has not
// run yet, so that the clean-up, which stops the answer group and so
// drops their answers, can delete them too. A listener joins before its
// operation is handed to the session (its task holds a guard on the
// channel meanwhile, and the clean-up first waits for such guards) and
// leaves when its answer runs; after the clean-up, add refuses and the
// caller deletes the listener itself.
//
// Thread safety: a listener is built on a pool thread, its callbacks run on
// the answer group (one at a time); the set locks itself.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "protocol/zrmessagechannelexistsstatusholder.h"
#include "response/zrdatastoreresponselistener.h"

class ZrDatastoreSession;
class ZrDsRelayListener;
class ZrObject;
class ZrVolumeRelayServer;

class ZrRelayListenerSet {
 public:
  // False once the set was cleaned up (the listener is not kept).
  bool add(ZrDsRelayListener* listener) ZR_EXCLUDES(m_lock);
  void remove(ZrDsRelayListener* listener) ZR_EXCLUDES(m_lock);
  // Every listener kept, handed over; later adds are refused.
  std::vector<ZrDsRelayListener*> takeAll() ZR_EXCLUDES(m_lock);
  size_t size() ZR_EXCLUDES(m_lock);

 private:
  ZrMutex m_lock;
  std::unordered_set<ZrDsRelayListener*> m_listeners ZR_GUARDED_BY(m_lock);
  bool m_cleaned ZR_GUARDED_BY(m_lock) = false;
};

class ZrDsRelayListener : public ZrDatastoreResponseListener {
 public:
  // Delivers on the server's answer group; owns the session. The server is
  // used only while the holder says the channel exists.
  ZrDsRelayListener(ZrVolumeRelayServer& server, int32_t msgId, std::wstring answerType,
                    std::unique_ptr<ZrDatastoreSession> session, ZrMessageChannelExistsStatusHolderPtr holder,
                    std::shared_ptr<ZrRelayListenerSet> listeners);
  ~ZrDsRelayListener() override;

  ZrDatastoreSession& getSession() { return *m_session; }
  int32_t getMessageId() const { return m_msgId; }

  // Reads, saves and removals: the answer is a ZrDatastoreMsg with the
  // record (null for none) and the status.
  void getRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override;
  void saveRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override;
  void removeRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override;
  // Counters: the answer carries the counter object's record.
  void incrCounterComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override;
  void incrCounterIfEqualComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override;
  // A ZrBucketChidMsg with the session's token, the bucket and the id.
  void getBucketChangeIdComplete(uint32_t bucketId, int64_t changeId) override;

  // The work of the three record callbacks.
  void relay(std::unique_ptr<ZrRecord> record, int32_t status);
  // The debug line of a record answer ("not available" without a record).
  static void logResult(const std::wstring& answerType, const ZrRecord* record, int32_t status);

 private:
  // Sends the body under a guard, or has the answer group cleaned up when
  // the channel is gone; then the listener deletes itself.
  void answerAndRelease(ZrObject& body);

  ZrVolumeRelayServer& m_server;
  const int32_t m_msgId;
  const std::wstring m_answerType;
  std::unique_ptr<ZrDatastoreSession> m_session;
  const ZrMessageChannelExistsStatusHolderPtr m_holder;
  const std::shared_ptr<ZrRelayListenerSet> m_listeners;
};
