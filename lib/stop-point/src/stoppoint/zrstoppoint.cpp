#include "stoppoint/zrstoppoint.h"

#include <string>

#include "stoppoint/zrstoppointmanager.h"

void zrSetStopPointProcessing(bool enabled) {
  zr_stoppoint_detail::g_processing.store(enabled, std::memory_order_relaxed);
}

void zrTriggerStopPoint(const wchar_t* name) { ZrStopPointManager::instance()->trigger(std::wstring(name)); }
