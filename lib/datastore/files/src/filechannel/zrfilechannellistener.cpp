/*
 * Runs the work for a response on its file channel if that channel still exists, and deletes the
 * listener in either case.
 */
#include "filechannel/zrfilechannellistener.h"

#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelguard.h"

ZrFileChannelListener::ZrFileChannelListener(ZrFileChannel& channel)
    : ZrDatastoreResponseListener(channel.getTaskGroup()),
      m_channel(channel),
      m_guard(channel.getGuard()),
      m_channelHandle(m_guard->handle()) {
  m_channel.registerListener(this);
}

ZrFileChannelListener::~ZrFileChannelListener() = default;

void ZrFileChannelListener::deliver(const std::function<void()>& work) {
  {
    // The scope keeps the anchor's state past this listener's deletion.
    ZrWeakHandle::Scope scope(m_channelHandle);
    if (scope) {
      m_channel.unregisterListener(this);
      work();
    }
  }
  // The listener must come from new and may not be used after deliver returns.
  delete this;
}
