#include "event/zrfataleventsink.h"

#include <atomic>
#include <mutex>

#include "log/zrlog.h"

namespace {

std::mutex& sinkLock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}
ZrFatalEventSink* g_sink = nullptr;  // under sinkLock

}  // namespace

ZrFatalEventSink* ZrFatalEventSink::install(ZrFatalEventSink* sink) {
  std::lock_guard<std::mutex> lock(sinkLock());
  ZrFatalEventSink* previous = g_sink;
  g_sink = sink;
  return previous;
}

void ZrFatalEventSink::report(const std::wstring& category, const std::wstring& message) {
  // Called under the lock, so that a sink being uninstalled is not used.
  std::lock_guard<std::mutex> lock(sinkLock());
  if (g_sink != nullptr) {
    g_sink->fatalEvent(category, message);
    return;
  }
  static ZrLogger* const s_log = zrGetLogger(L"framework.platform_event");
  ZR_LOG(s_log, ZR_LOG_ERROR, L"fatal event (" << category << L"): " << message);
}
