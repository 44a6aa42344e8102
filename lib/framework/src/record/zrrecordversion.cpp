#include "record/zrrecordversion.h"

#include <atomic>

namespace {
// Major in the high byte, minor in the low byte: both change together.
std::atomic<uint16_t> g_version{uint16_t(ZrRecordVersion::kBuiltInMajor << 8 | ZrRecordVersion::kBuiltInMinor)};
}  // namespace

uint8_t ZrRecordVersion::majorNumber() { return uint8_t(g_version.load(std::memory_order_relaxed) >> 8); }
uint8_t ZrRecordVersion::minorNumber() { return uint8_t(g_version.load(std::memory_order_relaxed)); }
void ZrRecordVersion::setVersion(uint8_t majorNumber, uint8_t minorNumber) {
  g_version.store(uint16_t(majorNumber << 8 | minorNumber), std::memory_order_relaxed);
}
