#pragma once
// ZRIMPL::ZrFsSyncMigrationProgressAdapter: brings the progress of the
// sync-engine database's migration (ZrFsDbMigrationProgressEvent) to the
// application's ZR::ZrFsSyncMigrationProgressListener on the task manager
// it was made on (a notification policy's). Events are accepted only while
// a listener is registered; each is passed on as its state, its text and
// its count (the count of records written so far; the engine gives no
// total, which is passed as 0).
//
// Thread safety: the listener is set from the application's thread and
// read on the posting and notification threads (atomically). The
// application unregisters a listener before it destroys it.

#include <atomic>

#include "event/zrplatformeventlistener.h"

class ZrTaskManager;

namespace ZR {
class ZrFsSyncMigrationProgressListener;
}

namespace ZRIMPL {

class ZrFsSyncMigrationProgressAdapter : public ZrPlatformEventListener {
 public:
  ZrFsSyncMigrationProgressAdapter(::ZrTaskManager* manager, ZR::ZrFsSyncMigrationProgressListener* listener);
  ~ZrFsSyncMigrationProgressAdapter() override;

  bool accepts(ZrPlatformEvent* event) override;
  void handle(ZrPlatformEvent* event) override;

  void setListener(ZR::ZrFsSyncMigrationProgressListener* listener) { m_listener.store(listener); }

 private:
  std::atomic<ZR::ZrFsSyncMigrationProgressListener*> m_listener;
};

}  // namespace ZRIMPL
