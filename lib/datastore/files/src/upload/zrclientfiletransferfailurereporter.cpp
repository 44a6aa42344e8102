#include "upload/zrclientfiletransferfailurereporter.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <utility>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "transfer/zrclientfiletransferfailurereportobject.h"
#include "util/zrclock.h"

namespace {
namespace cftfr {

// A required signed 64-bit decimal attribute; anything else throws.
int64_t int64Attribute(ZrConfigElement& element, const std::wstring& name) {
  const std::wstring text = element.getAttribute(name, true);
  std::wistringstream in(text);
  int64_t value = 0;
  in >> value;
  if (in.fail() || !in.eof()) element.throwInvalidValue(name, text);
  return value;
}

const wchar_t* boolText(bool value) { return value ? L"true" : L"false"; }

}  // namespace cftfr
}  // namespace

ZrClientFileTransferFailureReporter::ZrClientFileTransferFailureReporter(const std::wstring& typeText, Options options)
    : ZrClientFailureReporter(std::move(options)), m_typeText(typeText) {}

ZrClientFileTransferFailureReporter::~ZrClientFileTransferFailureReporter() = default;

std::wstring ZrClientFileTransferFailureReporter::versionText(const ZrDsId& group, const std::wstring& versionKey) {
  return group.getPath() + kVersionSeparator + versionKey;
}

// ---- Configuration ----

void ZrClientFileTransferFailureReporter::configure(ZrConfigElement* element) {
  const ZrConfigElementPtr report = element != nullptr ? element->getChild(kReportElement, false) : nullptr;
  if (!report) {
    ZR_LOG(log(), ZR_LOG_ERROR, L"No client file transfer report element given to config.");
    return;
  }
  ZrMutexLock lock(m_failureLock);
  m_totalMaximum = kDefaultTotalMaximum;
  m_reportSummary = false;
  m_criteria.clear();
  m_statusWeights.clear();
  m_failures.clear();
  m_pending.clear();
  configureTotal(*report);
  configureCriteria(*report);
  configureStatusWeights(*report);
}

void ZrClientFileTransferFailureReporter::configureTotal(ZrConfigElement& report) {
  const ZrConfigElementPtr total = report.getChild(kTotalElement, false);
  if (!total) {
    ZR_LOG(log(), ZR_LOG_ERROR, L"No client file transfer report max total occurrences given to config.");
    return;
  }
  try {
    const int32_t maximum = total->getIntAttribute(kMaxAttribute, false, kDefaultTotalMaximum);
    if (maximum <= 0) {
      ZR_LOG(log(), ZR_LOG_ERROR,
             L"Client file transfer report max total occurrences in config is zero or negative. " << maximum);
    } else {
      m_totalMaximum = maximum;
    }
    m_reportSummary = total->getBoolAttribute(kReportSummaryAttribute, false, false);
  } catch (const ZrException& e) {
    ZR_LOG(log(), ZR_LOG_ERROR,
           L"Incorrect client file transfer failure report max total occurrences in config. " << e.typeName() << L": "
                                                                                              << e.message());
  }
  ZR_LOG(log(), ZR_LOG_INFO,
         L"Client file transfer report failure max total occurrences is configured. "
             << m_totalMaximum << L" " << cftfr::boolText(m_reportSummary));
}

void ZrClientFileTransferFailureReporter::configureCriteria(ZrConfigElement& report) {
  const ZrConfigElementPtr criteria = report.getChild(kCriteriaElement, false);
  if (!criteria) {
    ZR_LOG(log(), ZR_LOG_ERROR, L"No client file transfer report detection criteria element given in config.");
    return;
  }
  std::vector<ZrConfigElementPtr> children;
  criteria->getChildren(children, kCriterionElement, false);
  for (const ZrConfigElementPtr& child : children) {
    try {
      const int64_t span = cftfr::int64Attribute(*child, kTimeSpanAttribute);
      const int32_t threshold = child->getIntAttribute(kThresholdAttribute, true, 0);
      if (span == 0 || threshold == 0) {
        ZR_LOG(log(), ZR_LOG_ERROR,
               L"Incorrect client file transfer report detection criterion config. time span and threshold can't be "
               L"zero. "
                   << span << L" " << threshold);
        continue;
      }
      // A negative span or threshold would report failures it never
      // counted; a span beyond kMaxTimeSpanSeconds overflows its window.
      if (span < 0 || threshold < 0) throw ZrConfigElementException(L"negative time span or threshold");
      if (span > kMaxTimeSpanSeconds) throw ZrConfigElementException(L"time span too large");
      m_criteria.push_back(Criterion{span, threshold});
      ZR_LOG(log(), ZR_LOG_INFO, L"Detection criterion is added. " << span << L"-" << threshold);
    } catch (const ZrException& e) {
      ZR_LOG(log(), ZR_LOG_ERROR,
             L"Ill-formed client file transfer report detection criterion config. " << e.typeName() << L": "
                                                                                    << e.message());
    }
  }
  ZR_LOG(log(), ZR_LOG_INFO,
         L"Client file transfer failure report detection criteria are configured. " << m_criteria.size());
}

void ZrClientFileTransferFailureReporter::configureStatusWeights(ZrConfigElement& report) {
  const ZrConfigElementPtr weights = report.getChild(kStatusWeightsElement, false);
  if (!weights) {
    ZR_LOG(log(), ZR_LOG_ERROR, L"No client file transfer report status weights element in config.");
    return;
  }
  std::vector<ZrConfigElementPtr> children;
  weights->getChildren(children, kStatusWeightElement, false);
  for (const ZrConfigElementPtr& child : children) {
    try {
      const int32_t status = child->getIntAttribute(kStatusAttribute, true, 0);
      const int32_t weight = child->getIntAttribute(kWeightAttribute, true, 0);
      m_statusWeights[status] = weight;
      ZR_LOG(log(), ZR_LOG_INFO, L"Status weight is added. " << status << L"-" << weight);
    } catch (const ZrException& e) {
      ZR_LOG(log(), ZR_LOG_ERROR,
             L"Ill-formed client file transfer report status weight config. " << e.typeName() << L": " << e.message());
    }
  }
  ZR_LOG(log(), ZR_LOG_INFO,
         L"Client file transfer failure report status weight table is configured. " << m_statusWeights.size());
}

// ---- Failures ----

void ZrClientFileTransferFailureReporter::reportFailure(const ZrDsId& group, const std::wstring& versionKey,
                                                        int32_t status) {
  ZrMutexLock lock(m_failureLock);
  if (m_criteria.empty()) return;
  const int64_t now = clock().wallMillis();
  if (weightOf(status) == 0) return;

  const std::wstring version = versionText(group, versionKey);
  auto entry = m_failures.find(version);
  if (entry == m_failures.end()) {
    int64_t longestSpan = 0;
    for (const Criterion& criterion : m_criteria) longestSpan = std::max(longestSpan, criterion.timeSpanSeconds);
    entry = m_failures.emplace(version, TimedEventQueue{{}, longestSpan * kMillisPerSecond}).first;
  }
  TimedEventQueue& queue = entry->second;
  queue.events.push_back(Event{now, status});
  while (!queue.events.empty() && queue.events.front().timeMillis < now - queue.windowMillis) {
    queue.events.pop_front();
  }

  std::vector<PendingEvaluation>& pending = m_pending[version];
  if (pending.empty()) {
    for (const Criterion& criterion : m_criteria) pending.push_back(PendingEvaluation{criterion, 0});
  }

  size_t total = 0;
  for (const auto& [text, held] : m_failures) total += held.events.size();
  if (total >= static_cast<size_t>(m_totalMaximum)) {
    if (m_reportSummary) {
      const std::shared_ptr<ZrClientFailureSummaryReporterInterface> summary = getSummaryReporter();
      if (summary) {
        summary->addFailure(
            L"exceeded total max number of failures " + std::to_wstring(m_totalMaximum) + L" " + m_typeText, 0);
      }
    }
    m_failures.clear();
    m_pending.clear();
    return;
  }

  for (PendingEvaluation& evaluation : pending) evaluateCriterion(group, versionKey, evaluation, queue.events);
  purge(now);
}

void ZrClientFileTransferFailureReporter::evaluateCriterion(const ZrDsId& group, const std::wstring& versionKey,
                                                            PendingEvaluation& pending,
                                                            const std::deque<Event>& events) {
  if (events.empty()) return;
  const int64_t window = pending.criterion.timeSpanSeconds * kMillisPerSecond;
  const int64_t newest = events.back().timeMillis;
  // Weights may reach any 32-bit value each; their sum is kept in 64 bits.
  int64_t total = 0;
  int64_t oldest = newest;
  std::map<int32_t, uint32_t> counts;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->timeMillis <= pending.lastReportedMillis || it->timeMillis < newest - window) break;
    total += weightOf(it->status);
    ++counts[it->status];
    oldest = it->timeMillis;
  }
  if (counts.empty() || total < pending.criterion.thresholdWeight) return;
  sendReport(group, versionKey, pending.criterion, oldest, counts);
  pending.lastReportedMillis = newest;
}

void ZrClientFileTransferFailureReporter::sendReport(const ZrDsId& group, const std::wstring& versionKey,
                                                     const Criterion& criterion, int64_t oldestMillis,
                                                     const std::map<int32_t, uint32_t>& counts) {
  auto report = std::make_unique<ZrClientFileTransferFailureReportObject>();
  report->setGroupId(group);
  report->setVersionKey(versionKey);
  report->setDescription(m_typeText);
  report->setTimeSpanMillis(criterion.timeSpanSeconds * kMillisPerSecond);
  report->setWeightThreshold(criterion.thresholdWeight);
  report->setFailureSince(oldestMillis);
  for (const auto& [status, count] : counts) report->addFailure(status, count);
  const std::shared_ptr<ZrClientFailureReportSaverInterface> saver = getSaver();
  if (!saver) return;
  ZR_LOG(log(), ZR_LOG_INFO,
         L"Client file transfer failure report is sent for " << group.getPath() << L":" << versionKey);
  saver->saveObject(std::move(report), this, versionText(group, versionKey));
}

void ZrClientFileTransferFailureReporter::purge(int64_t nowMillis) {
  for (auto it = m_failures.begin(); it != m_failures.end();) {
    std::deque<Event>& events = it->second.events;
    while (!events.empty() && events.front().timeMillis < nowMillis - it->second.windowMillis) events.pop_front();
    if (!events.empty()) {
      ++it;
      continue;
    }
    m_pending.erase(it->first);
    it = m_failures.erase(it);
  }
}

void ZrClientFileTransferFailureReporter::clearFailures(const ZrDsId& group, const std::wstring& versionKey) {
  ZrMutexLock lock(m_failureLock);
  const auto entry = m_failures.find(versionText(group, versionKey));
  if (entry != m_failures.end()) entry->second.events.clear();
  purge(clock().wallMillis());
}

void ZrClientFileTransferFailureReporter::forgetVersion(const ZrDsId& group, const std::wstring& versionKey) {
  ZrMutexLock lock(m_failureLock);
  const std::wstring version = versionText(group, versionKey);
  m_pending.erase(version);
  m_failures.erase(version);
  purge(clock().wallMillis());
}

int32_t ZrClientFileTransferFailureReporter::weightOf(int32_t status) const {
  const auto it = m_statusWeights.find(status);
  return it != m_statusWeights.end() ? it->second : 0;
}

// ---- State ----

std::vector<ZrClientFileTransferFailureReporter::Criterion> ZrClientFileTransferFailureReporter::getCriteria() {
  ZrMutexLock lock(m_failureLock);
  return m_criteria;
}

std::map<int32_t, int32_t> ZrClientFileTransferFailureReporter::getStatusWeights() {
  ZrMutexLock lock(m_failureLock);
  return m_statusWeights;
}

int32_t ZrClientFileTransferFailureReporter::getTotalMaximum() {
  ZrMutexLock lock(m_failureLock);
  return m_totalMaximum;
}

bool ZrClientFileTransferFailureReporter::getReportSummary() {
  ZrMutexLock lock(m_failureLock);
  return m_reportSummary;
}

ZrClientFileTransferFailureReporter::FailureTable ZrClientFileTransferFailureReporter::getFailureTable() {
  ZrMutexLock lock(m_failureLock);
  return m_failures;
}

ZrClientFileTransferFailureReporter::PendingTable ZrClientFileTransferFailureReporter::getPendingEvaluations() {
  ZrMutexLock lock(m_failureLock);
  return m_pending;
}
