#include "filecachemanager/zrhandlefilereftask.h"

#include <utility>

#include "filecachemanager/zrfileref.h"
#include "filecachemanager/zrfilereflistener.h"
#include "task/zrtaskgroup.h"

ZrHandleFileRefTask::ZrHandleFileRefTask(ZrFileRefListener& listener, std::unique_ptr<ZrFileRef> fileRef)
    : ZrTask(listener.getCallbackKind(), listener.getTaskGroup()->getTaskManager()),
      m_listener(listener),
      m_fileRef(std::move(fileRef)) {}

// No worker may run the task while its reference is taken apart.
ZrHandleFileRefTask::~ZrHandleFileRefTask() { cancelForDestruction(); }

void ZrHandleFileRefTask::execute() { m_listener.handleReference(std::move(m_fileRef)); }
