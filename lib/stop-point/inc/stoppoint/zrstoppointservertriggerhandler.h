#pragma once
// ZrStopPointServerTriggerHandler: the event handler through which a thread
// that reaches an enabled stop point wakes the stop-point server's reactor.
// The manager owns it and hands it to the reactor's notify; when the
// reactor dispatches the notification (on the server's thread) the handler
// has the manager report the triggered stop points to the driver.
//
// Thread safety: handle_input runs on the reactor's thread only.

#include <ace/Event_Handler.h>

class ZrStopPointManager;

class ZrStopPointServerTriggerHandler : public ACE_Event_Handler {
 public:
  explicit ZrStopPointServerTriggerHandler(ZrStopPointManager* manager);

  // Reports the triggered stop points; always 0, so the handler stays.
  int handle_input(ACE_HANDLE handle) override;

 private:
  ZrStopPointManager* const m_manager;
};
