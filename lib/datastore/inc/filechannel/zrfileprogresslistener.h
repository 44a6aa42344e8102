#pragma once
// ZrFileProgressListener: the client end's listener for the platform events
// in which the connection reports how far a file part has been sent; it
// will turn them into the progress of the channel's uploads. It listens
// from its construction (it adds itself to the platform event manager) until
// stop(); so far it accepts no event.
//
// Thread safety: made and stopped by the channel under its lock; events are
// handled on the listener's serial task group.

#include "event/zrplatformeventlistener.h"

class ZrFileChannel;

class ZrFileProgressListener : public ZrPlatformEventListener {
 public:
  explicit ZrFileProgressListener(ZrFileChannel& channel);
  ~ZrFileProgressListener() override;

  void handle(ZrPlatformEvent* event) override;
  // Removes the listener from the platform event manager; queued events are
  // dropped. Idempotent.
  void stop();

 private:
  ZrFileChannel& m_channel;
};
