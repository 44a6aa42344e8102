#pragma once
// ZRIMPL::ZrVolumeMigrationEventAdapter: brings the progress of the local
// volume database's migration (ZrClientVolumeMigrationProgressEvent) to the
// host's ZR::ZrVolumeMigrationProgressListener on the task manager it was
// made on (the client's notification policy), as the event's state, text
// and count. Events are accepted only while a listener is stored.
//
// Thread safety: the listener is set and cleared on the host's thread and
// read on the posting and notification threads (atomically).

#include <atomic>

#include "event/zrplatformeventlistener.h"

class ZrTaskManager;

namespace ZR {
class ZrVolumeMigrationProgressListener;
}

namespace ZRIMPL {

class ZrVolumeMigrationEventAdapter : public ZrPlatformEventListener {
 public:
  ZrVolumeMigrationEventAdapter(::ZrTaskManager* manager, ZR::ZrVolumeMigrationProgressListener* listener);
  ~ZrVolumeMigrationEventAdapter() override;

  bool accepts(ZrPlatformEvent* event) override;
  void handle(ZrPlatformEvent* event) override;

  void setListener(ZR::ZrVolumeMigrationProgressListener* listener) { m_listener.store(listener); }

 private:
  std::atomic<ZR::ZrVolumeMigrationProgressListener*> m_listener;
};

}  // namespace ZRIMPL
