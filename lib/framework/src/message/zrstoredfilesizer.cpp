#include "message/zrstoredfilesizer.h"

#include <atomic>

namespace {
std::atomic<ZrStoredFileSizer*> g_sizer{nullptr};
}  // namespace

ZrStoredFileSizer::~ZrStoredFileSizer() = default;

ZrStoredFileSizer* ZrStoredFileSizer::installed() { return g_sizer.load(std::memory_order_acquire); }

ZrStoredFileSizer* ZrStoredFileSizer::install(ZrStoredFileSizer* sizer) {
  return g_sizer.exchange(sizer, std::memory_order_acq_rel);
}
