#pragma once
// The sync engine's stop points in this library. At each named spot the
// engine calls
//
//   zrFsStopPoint(L"ZrFileReleaser_processFileDownload_start");
//
// which does nothing until a trigger is installed; the client's start-up
// installs the stop-point manager's (zrTriggerStopPoint) when stop-point
// processing is on, and tests may install their own to see the spots pass.
//
// Thread safety: any thread; the trigger is an atomic pointer.

#include <atomic>

using ZrFsStopPointTrigger = void (*)(const wchar_t* name);

namespace zr_fsstoppoint_detail {
inline std::atomic<ZrFsStopPointTrigger> g_trigger{nullptr};
}  // namespace zr_fsstoppoint_detail

// Installs the trigger (null: none); returns the one before.
inline ZrFsStopPointTrigger zrFsInstallStopPointTrigger(ZrFsStopPointTrigger trigger) {
  return zr_fsstoppoint_detail::g_trigger.exchange(trigger);
}

inline void zrFsStopPoint(const wchar_t* name) {
  if (ZrFsStopPointTrigger trigger = zr_fsstoppoint_detail::g_trigger.load(std::memory_order_acquire)) trigger(name);
}
