#include "transfer/zrfiletransfermetrics.h"

#include <optional>

#include "transfer/zrfilechanneloutcomes.h"

namespace {

// The pair's outcome: the status's own row, else the error number's when it
// is not 0, else the catch-all.
int32_t countedCode(int32_t status, int32_t errorNumber) {
  const std::optional<int32_t> alternative = errorNumber != 0 ? std::optional<int32_t>(errorNumber) : std::nullopt;
  return zrFileChannelOutcome(status, alternative).code;
}

}  // namespace

ZrFileTransferMetrics::ZrFileTransferMetrics() { (void)Impl::instance(); }

void ZrFileTransferMetrics::count(int32_t status, int32_t errorNumber) {
  Impl::instance().counterFor(status, errorNumber)->incr(1);
}

int64_t ZrFileTransferMetrics::value(int32_t code) {
  const ZrCounterMetric* counter = Impl::instance().find(code);
  return counter != nullptr ? counter->getValue() : 0;
}

ZrFileTransferMetrics::Impl& ZrFileTransferMetrics::Impl::instance() {
  // Never destroyed: channels may still count while static objects go away
  // at exit.
  static Impl* const s_impl = new Impl();
  return *s_impl;
}

ZrFileTransferMetrics::Impl::Impl() {
  for (const ZrFileChannelOutcome& row : kFileChannelStatusOutcomes)
    m_counters.emplace(row.code, std::make_unique<ZrCounterMetric>(row.path));
  for (const ZrFileChannelOutcome& row : kFileChannelReasonOutcomes)
    m_counters.emplace(row.code, std::make_unique<ZrCounterMetric>(row.path));
  for (const auto& [code, counter] : m_counters) m_metrics.push_back(counter.get());
}

ZrFileTransferMetrics::Impl::~Impl() { leaveManager(); }

std::vector<ZrMetric*> ZrFileTransferMetrics::Impl::getMetrics() { return m_metrics; }

ZrCounterMetric* ZrFileTransferMetrics::Impl::counterFor(int32_t status, int32_t errorNumber) {
  return m_counters.at(countedCode(status, errorNumber)).get();
}

const ZrCounterMetric* ZrFileTransferMetrics::Impl::find(int32_t code) const {
  auto found = m_counters.find(code);
  return found != m_counters.end() ? found->second.get() : nullptr;
}
