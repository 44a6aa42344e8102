#include "transfer/zrclientfailurereporterconfigobject.h"

#include <cstdint>

#include "object/zrrecordaccess.h"
#include "util/zrclock.h"

namespace {
namespace cfrco {
constexpr int64_t kMillisPerSecond = 1000;
}  // namespace cfrco
}  // namespace

ZrClientFailureReporterConfigObject::ZrClientFailureReporterConfigObject() {
  setCreationTime(ZrClock::current().wallMillis() / cfrco::kMillisPerSecond);
}

ZrClientFailureReporterConfigObject::~ZrClientFailureReporterConfigObject() = default;

void ZrClientFailureReporterConfigObject::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeStringField(ex, "config_xml", m_configXml);
}
