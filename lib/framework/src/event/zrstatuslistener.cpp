/*
 * Narrows the general event listener to status events: accepts and handle both test the dynamic
 * type, so another kind of event is ignored even if it reaches handle.
 */
#include "event/zrstatuslistener.h"

#include "event/zrstatusevent.h"

ZrStatusListener::ZrStatusListener(ZrTaskManager* manager) : ZrPlatformEventListener(manager) {}

ZrStatusListener::~ZrStatusListener() = default;

bool ZrStatusListener::accepts(ZrPlatformEvent* event) { return dynamic_cast<ZrStatusEvent*>(event) != nullptr; }

void ZrStatusListener::handle(ZrPlatformEvent* event) {
  auto* status = dynamic_cast<ZrStatusEvent*>(event);
  if (status != nullptr) handleStatusEvent(status);
}
