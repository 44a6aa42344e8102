/*
 * Carries one event to one listener as a task, holding a reference to the event from construction
 * until it has been handled or the task is destroyed.
 */
#include "event/zrplatformeventtask.h"

#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"

ZrPlatformEventTask::ZrPlatformEventTask(int32_t taskKind, ZrTaskManager* manager, ZrPlatformEventListener* listener,
                                         ZrPlatformEvent* event)
    : ZrTask(taskKind, manager), m_listener(listener), m_event(event) {
  m_event->addRef();
}

ZrPlatformEventTask::~ZrPlatformEventTask() {
  // Not run (cancelled with its group) or handle threw: the reference is
  // still ours.
  if (m_event != nullptr) {
    ZrPlatformEvent* event = m_event;
    m_event = nullptr;
    event->release();
  }
}

void ZrPlatformEventTask::execute() {
  m_listener->handle(m_event);
  // Reached only when handle returned normally. Clearing the member first keeps the destructor
  // from releasing the same reference twice.
  ZrPlatformEvent* event = m_event;
  m_event = nullptr;
  event->release();
}
