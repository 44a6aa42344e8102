#include "filecachemanager/zrfilereflistener.h"

#include <memory>
#include <new>
#include <utility>

#include "filecachemanager/zrfileref.h"
#include "filecachemanager/zrhandleerrortask.h"
#include "filecachemanager/zrhandlefilereftask.h"
#include "log/zrlog.h"
#include "object/zrobject.h"
#include "task/zrtaskgroup.h"

namespace {

ZrLogger* fileRefListenerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file_ref_listener");
  return s_log;
}

}  // namespace

void ZrFileRefListener::postError(std::unique_ptr<ZrObject> object, const std::wstring& message) {
  if (!object) return;
  try {
    getTaskGroup()->addTask(std::make_unique<ZrHandleErrorTask>(*this, std::move(object), message));
  } catch (const std::bad_alloc&) {
    // The object was not handed over and goes with this frame.
    ZR_LOG_LOC(fileRefListenerLog(), ZR_LOG_ERROR, L"postError: cannot queue the error: " << message);
  }
}

void postFileRef(std::unique_ptr<ZrFileRef> fileRef, ZrFileRefListener& listener) {
  try {
    listener.getTaskGroup()->addTask(std::make_unique<ZrHandleFileRefTask>(listener, std::move(fileRef)));
  } catch (const std::bad_alloc&) {
    // The reference was not handed over and is released with this frame.
    ZR_LOG_LOC(fileRefListenerLog(), ZR_LOG_ERROR, L"postFileRef: cannot queue the file reference");
  }
}
