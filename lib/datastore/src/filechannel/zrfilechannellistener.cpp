/*
 * Ties a datastore response to a channel: it registers itself on construction, runs the given work
 * at most once and then deletes itself, so it has to be allocated with new.
 */
#include "filechannel/zrfilechannellistener.h"

#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelguard.h"

ZrFileChannelListener::ZrFileChannelListener(ZrFileChannel& channel)
    : ZrDatastoreResponseListener(channel.getTaskGroup()), m_channel(channel), m_guard(channel.getGuard()) {
  m_channel.registerListener(this);
}

ZrFileChannelListener::~ZrFileChannelListener() = default;

void ZrFileChannelListener::deliver(const std::function<void()>& work) {
  // The guard outlives this listener, which is deleted below.
  const std::shared_ptr<ZrFileChannelGuard> guard = m_guard;
  {
    ZrFileChannelGuard::ReadScope scope(*guard);
    // Once the guard is closed, the work is dropped and m_channel is not touched.
    if (scope.isOpen()) {
      m_channel.unregisterListener(this);
      work();
    }
  }
  delete this;
}
