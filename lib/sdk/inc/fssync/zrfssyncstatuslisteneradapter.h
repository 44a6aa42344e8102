#pragma once
// ZRIMPL::ZrFsSyncStatusListenerAdapter: brings the engine's status events
// of root operations (ZrFsSyncStatusEvent) to the application's one
// ZR::ZrFsSyncStatusListener. It accepts only the events whose root id text
// is exactly its filter path (the listener's getPath, normalised as a
// datastore path) and hands their text and remaining count to the listener
// on the task manager it was made on (the session's notification policy),
// so the application sees them when it drains its policy.
//
// Thread safety: the listener and the filter are set from the
// application's thread and read on the event manager's posting threads and
// the notification thread, under the adapter's lock; the listener is
// called without it. The application unregisters a listener before it
// destroys it.

#include "event/zrplatformeventlistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "util/zrpath.h"

class ZrTaskManager;

namespace ZR {
class ZrFsSyncStatusListener;
}

namespace ZRIMPL {

class ZrFsSyncStatusListenerAdapter : public ZrPlatformEventListener {
 public:
  explicit ZrFsSyncStatusListenerAdapter(::ZrTaskManager* manager);
  ~ZrFsSyncStatusListenerAdapter() override;

  bool accepts(ZrPlatformEvent* event) override ZR_EXCLUDES(m_lock);
  void handle(ZrPlatformEvent* event) override ZR_EXCLUDES(m_lock);

  // The current listener (null: none); a listener's getPath becomes the
  // filter.
  void setListener(ZR::ZrFsSyncStatusListener* listener) ZR_EXCLUDES(m_lock);
  // Clears the listener when it is this one.
  void clearListener(ZR::ZrFsSyncStatusListener* listener) ZR_EXCLUDES(m_lock);
  ZR::ZrFsSyncStatusListener* getListener() ZR_EXCLUDES(m_lock);

 private:
  ZrMutex m_lock;
  ZrPath m_filter ZR_GUARDED_BY(m_lock);
  ZR::ZrFsSyncStatusListener* m_listener ZR_GUARDED_BY(m_lock) = nullptr;
};

}  // namespace ZRIMPL
