/*
 * Carries an object and an error message to the listener's handleError() as a task of the
 * listener's callback kind.
 */
#include "filecachemanager/zrhandleerrortask.h"

#include <utility>

#include "filecachemanager/zrfilereflistener.h"
#include "object/zrobject.h"
#include "task/zrtaskgroup.h"

// The listener is kept without ownership, so it has to outlive the task.
ZrHandleErrorTask::ZrHandleErrorTask(ZrFileRefListener& listener, std::unique_ptr<ZrObject> object,
                                     std::wstring message)
    : ZrTask(listener.getCallbackKind(), listener.getTaskGroup()->getTaskManager()),
      m_listener(listener),
      m_object(std::move(object)),
      m_message(std::move(message)) {}

// No worker may run the task while its object is taken apart.
ZrHandleErrorTask::~ZrHandleErrorTask() { cancelForDestruction(); }

void ZrHandleErrorTask::execute() {
  // A task without an object ends silently.
  if (!m_object) return;
  m_listener.handleError(std::move(m_object), m_message.c_str());
}
