/*
 * Listens for volume migration progress events from construction to destruction and passes state,
 * text and count on to a listener. A null listener makes accepts refuse the event.
 */
#include "client/zrvolumemigrationeventadapter.h"

#include "api/zrvolumemigrationprogresslistener.h"
#include "event/zrplatformevents.h"

namespace ZRIMPL {

ZrVolumeMigrationEventAdapter::ZrVolumeMigrationEventAdapter(::ZrTaskManager* manager,
                                                             ZR::ZrVolumeMigrationProgressListener* listener)
    : ZrPlatformEventListener(manager), m_listener(listener) {
  startListening();
}

ZrVolumeMigrationEventAdapter::~ZrVolumeMigrationEventAdapter() { stopListening(); }

bool ZrVolumeMigrationEventAdapter::accepts(ZrPlatformEvent* event) {
  return m_listener.load() != nullptr && dynamic_cast<ZrClientVolumeMigrationProgressEvent*>(event) != nullptr;
}

void ZrVolumeMigrationEventAdapter::handle(ZrPlatformEvent* event) {
  auto* progress = dynamic_cast<ZrClientVolumeMigrationProgressEvent*>(event);
  ZR::ZrVolumeMigrationProgressListener* listener = m_listener.load();
  // Tested again because the listener is an atomic that may have changed since accepts. The local
  // copy keeps the test and the call on one pointer.
  if (progress == nullptr || listener == nullptr) return;
  listener->progress(static_cast<ZR::ZrVolumeMigrationProgressListener::Progress>(progress->getState()),
                     progress->getText().c_str(), progress->getCount());
}

}  // namespace ZRIMPL
