#pragma once
// ZrPlatformEventTask: carries one posted event to one listener. It runs on
// the listener's serial task group and calls the listener's handle.
//
// The task holds one reference to the event from its construction. execute
// gives it back after handle; a task that is deleted without having run
// (its group was stopped) gives it back on deletion, so the event is freed
// either way.
//
// Thread-safety: as any task: it is run by one pool thread at a time.

#include <cstdint>

#include "task/zrtask.h"

class ZrPlatformEvent;
class ZrPlatformEventListener;

class ZrPlatformEventTask : public ZrTask {
 public:
  // Takes a reference to the event. taskKind is the task's priority.
  ZrPlatformEventTask(int32_t taskKind, ZrTaskManager* manager, ZrPlatformEventListener* listener,
                      ZrPlatformEvent* event);
  ~ZrPlatformEventTask() override;

  ZrPlatformEventTask(const ZrPlatformEventTask&) = delete;
  ZrPlatformEventTask& operator=(const ZrPlatformEventTask&) = delete;

  // The listener's handle (event), then the event's release.
  void execute() override;

 private:
  ZrPlatformEventListener* m_listener;  // not owned
  ZrPlatformEvent* m_event;             // one reference while not null
};
