#include "event/zrfataleventsink.h"

#include <atomic>

#include "log/zrlog.h"
#include "platform/zrmutex.h"

namespace {

ZrMutex& sinkLock() {
  static ZrMutex* const lock = new ZrMutex();
  return *lock;
}
ZrFatalEventSink* g_sink = nullptr;  // under sinkLock

}  // namespace

ZrFatalEventSink* ZrFatalEventSink::install(ZrFatalEventSink* sink) {
  ZrMutexLock lock(sinkLock());
  ZrFatalEventSink* previous = g_sink;
  g_sink = sink;
  return previous;
}

void ZrFatalEventSink::report(const std::wstring& category, const std::wstring& message) {
  // Called under the lock, so that a sink being uninstalled is not used.
  ZrMutexLock lock(sinkLock());
  if (g_sink != nullptr) {
    g_sink->fatalEvent(category, message);
    return;
  }
  static ZrLogger* const s_log = zrGetLogger(L"framework.platform_event");
  ZR_LOG(s_log, ZR_LOG_ERROR, L"fatal event (" << category << L"): " << message);
}
