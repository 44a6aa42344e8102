#include "event/zrplatformevent.h"

#include "log/zrlog.h"

namespace {

ZrLogger* eventLogger() {
  static ZrLogger* const logger = zrGetLogger(L"framework.event");
  return logger;
}

}  // namespace

ZrPlatformEvent::ZrPlatformEvent() = default;

ZrPlatformEvent::ZrPlatformEvent(std::wstring name) : m_name(std::move(name)) {}

ZrPlatformEvent::~ZrPlatformEvent() = default;

void ZrPlatformEvent::addRef() {
  const uint16_t now = static_cast<uint16_t>(m_refs.fetch_add(1, std::memory_order_relaxed) + 1);
  ZR_LOG(eventLogger(), ZR_LOG_DEBUG2, L"increment refs to " << now << L": " << static_cast<const void*>(this));
}

void ZrPlatformEvent::release() {
  const uint16_t now = static_cast<uint16_t>(m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1);
  ZR_LOG(eventLogger(), ZR_LOG_DEBUG2, L"decrement refs to " << now << L": " << static_cast<const void*>(this));
  if (now == 0) delete this;
}
