#pragma once
// ZrFileProgressListener: the client end's listener for the platform events
// ("file_progress") in which the connection reports how far a file part has
// been sent; each is handed to the channel's notifyTransferProgress, which
// turns it into the progress of the upload whose storage key is being sent.
// Any other event that reaches it is logged at error and dropped. It listens
// from its construction (it adds itself to the platform event manager) until
// stop().
//
// Thread safety: made and stopped by the channel under its lock; events are
// handled on the listener's serial task group.

#include "event/zrplatformeventlistener.h"

class ZrFileChannel;

class ZrFileProgressListener : public ZrPlatformEventListener {
 public:
  explicit ZrFileProgressListener(ZrFileChannel& channel);
  ~ZrFileProgressListener() override;

  // Passes file progress events only.
  bool accepts(ZrPlatformEvent* event) override;
  void handle(ZrPlatformEvent* event) override;
  // Removes the listener from the platform event manager; queued events are
  // dropped. Idempotent.
  void stop();

 private:
  ZrFileChannel& m_channel;
};
