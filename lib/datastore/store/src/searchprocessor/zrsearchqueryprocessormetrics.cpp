#include "searchprocessor/zrsearchqueryprocessormetrics.h"

#include <string>
#include <utility>

namespace {

constexpr wchar_t kSearchMetricsPrefix[] = L"/search_query/v";
constexpr int64_t kOver2Ms = 2000;
constexpr int64_t kOver5Ms = 5000;
constexpr int64_t kOver10Ms = 10000;
constexpr int64_t kOver30Ms = 30000;

}  // namespace

ZrSearchQueryProcessorMetrics::ZrSearchQueryProcessorMetrics() = default;

ZrSearchQueryProcessorMetrics::~ZrSearchQueryProcessorMetrics() { leaveManager(); }

void ZrSearchQueryProcessorMetrics::registerMetrics(uint32_t volumeId) {
  const std::pair<ZrMetric*, const wchar_t*> table[kMetricCount] = {
      {&m_started, L"num_started"},          {&m_succeeded, L"num_succeeded"},      {&m_failed, L"num_failed"},
      {&m_maxProcTime, L"max_proc_time_ms"}, {&m_avgProcTime, L"avg_proc_time_ms"}, {&m_over2s, L"num_procs_gt_2sec"},
      {&m_over5s, L"num_procs_gt_5sec"},     {&m_over10s, L"num_procs_gt_10sec"},   {&m_over30s, L"num_procs_gt_30sec"},
  };
  ZrMutexLock lock(m_lock);
  if (!m_published.empty()) return;
  const std::wstring prefix = kSearchMetricsPrefix + std::to_wstring(volumeId) + L"/";
  // The paths are set before the metrics are published.
  for (const auto& [metric, name] : table) metric->setPath(prefix + name);
  for (const auto& entry : table) m_published.push_back(entry.first);
}

std::vector<ZrMetric*> ZrSearchQueryProcessorMetrics::getMetrics() {
  ZrMutexLock lock(m_lock);
  return m_published;
}

void ZrSearchQueryProcessorMetrics::searchEnded(bool succeeded, std::chrono::milliseconds took) {
  (succeeded ? m_succeeded : m_failed).incr(1);
  const int64_t ms = took.count();
  int64_t longest = m_maxMs.load();
  while (ms > longest && !m_maxMs.compare_exchange_weak(longest, ms)) {
  }
  m_maxProcTime.set(m_maxMs.load());
  const int64_t runs = m_runs.fetch_add(1) + 1;
  const int64_t total = m_totalMs.fetch_add(ms) + ms;
  m_avgProcTime.set(total / runs);
  if (ms > kOver2Ms) m_over2s.incr(1);
  if (ms > kOver5Ms) m_over5s.incr(1);
  if (ms > kOver10Ms) m_over10s.incr(1);
  if (ms > kOver30Ms) m_over30s.incr(1);
}
