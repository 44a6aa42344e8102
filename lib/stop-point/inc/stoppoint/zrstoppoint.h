#pragma once
// The stop-point hook of the sync engine. At each stop point of the
// catalogue the engine calls
//
//   zrStopPoint(L"ZrFsWiper_wipeRoot");
//
// which does nothing (and logs nothing) unless stop-point processing is on;
// then it hands the name to the stop-point manager, which holds the calling
// thread when a test driver has enabled that stop point. Processing is off
// until the datastore has read its configuration and on exactly when that
// configuration asks for it (ZrStopPointServer::startIfConfigured).
//
// Thread safety: any thread.

#include <atomic>

namespace zr_stoppoint_detail {
// The process-wide stop-point processing flag.
inline std::atomic<bool> g_processing{false};
}  // namespace zr_stoppoint_detail

inline bool zrStopPointProcessingEnabled() { return zr_stoppoint_detail::g_processing.load(std::memory_order_relaxed); }
void zrSetStopPointProcessing(bool enabled);

// Hands the stop point to the manager (ZrStopPointManager::trigger).
void zrTriggerStopPoint(const wchar_t* name);

inline void zrStopPoint(const wchar_t* name) {
  if (zrStopPointProcessingEnabled()) zrTriggerStopPoint(name);
}
