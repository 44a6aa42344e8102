#pragma once
// ZrFileChannelListener: the base of every datastore response listener of a
// file channel (the group lookups, quota and preference lookups and group
// saves of its transfers). It delivers its callbacks on the channel's
// serial task group (not a group of its own), registers with the channel's
// listener registry when it is made and holds the channel's liveness guard
// (zrfilechannelguard.h).
//
// A subclass's callback hands its work to deliver(), which follows the one
// pattern of these listeners: enter a scope of the channel's weak handle;
// when the channel has shut down, do nothing; otherwise unregister from the
// channel and run the work inside the scope; then leave it and delete the
// listener. Whatever the callback was handed (a unique_ptr parameter) is
// freed when the callback returns. So every such listener is made with new
// and is gone after its one callback; one whose callback never comes (its
// task dropped when the channel's group stopped) is deleted by the channel's
// shutdown once its request was answered (its gate open).
//
// Thread safety: made on any thread of the channel; the callback runs on the
// channel's task group. The channel is touched only while the guard is open,
// and shutdown waits for a callback inside a scope of the handle.

#include <functional>
#include <memory>

#include "response/zrdatastoreresponselistener.h"
#include "task/zrweakhandle.h"

class ZrFileChannel;
class ZrFileChannelGuard;

class ZrFileChannelListener : public ZrDatastoreResponseListener {
 public:
  // Registers with the channel, whose guard it keeps.
  explicit ZrFileChannelListener(ZrFileChannel& channel);
  ~ZrFileChannelListener() override;

 protected:
  // The callback pattern above; deletes this listener before it returns, so
  // the caller touches no member afterwards.
  void deliver(const std::function<void()>& work);

  ZrFileChannel& channel() const { return m_channel; }

 private:
  ZrFileChannel& m_channel;
  // Keeps the channel's task group alive while the listener waits on it.
  const std::shared_ptr<ZrFileChannelGuard> m_guard;
  const ZrWeakHandle m_channelHandle;
};
