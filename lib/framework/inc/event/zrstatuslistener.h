#pragma once
// ZrStatusListener: the base of a component that receives the sync status
// ("sync_status" events, ZrStatusEvent) once a second. It takes every
// ZrStatusEvent and hands it to handleStatusEvent on the listener's own
// serial task group.
//
// Thread-safety: as ZrPlatformEventListener. A concrete subclass calls
// startListening() as the last step of its constructor and stopListening()
// first in its destructor. handleStatusEvent reads the transfer lists
// through the event's getters (or after fill).

#include "event/zrplatformeventlistener.h"

class ZrPlatformEvent;
class ZrStatusEvent;
class ZrTaskManager;

class ZrStatusListener : public ZrPlatformEventListener {
 public:
  explicit ZrStatusListener(ZrTaskManager* manager = nullptr);
  ~ZrStatusListener() override;

  // True for a ZrStatusEvent.
  bool accepts(ZrPlatformEvent* event) override;
  // Calls handleStatusEvent.
  void handle(ZrPlatformEvent* event) override;
  // One status event; valid for the call only.
  virtual void handleStatusEvent(ZrStatusEvent* event) = 0;
};
