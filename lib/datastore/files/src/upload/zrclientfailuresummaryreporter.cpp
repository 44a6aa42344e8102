#include "upload/zrclientfailuresummaryreporter.h"

#include <chrono>
#include <memory>
#include <utility>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "transfer/zrclientfailuresummaryreportobject.h"
#include "util/zrclock.h"

namespace {
namespace cfsr {
constexpr int64_t kMillisPerSecond = 1000;

int64_t wallSeconds(const ZrClock& clock) { return clock.wallMillis() / kMillisPerSecond; }
}  // namespace cfsr
}  // namespace

// Waits until the wall time reaches the period's end, then ends it.
class ZrClientFailureSummaryReporter::TimerTask : public ZrTask {
 public:
  TimerTask(ZrClientFailureSummaryReporter& reporter, ZrTaskManager* pool, int64_t dueSeconds)
      : ZrTask(0, pool), m_reporter(reporter), m_dueSeconds(dueSeconds) {}
  ~TimerTask() override { cancelForDestruction(); }

  void execute() override {
    ZrCancellableWait& wait = m_reporter.m_timerWait;
    while (cfsr::wallSeconds(wait.clock()) < m_dueSeconds) {
      if (!wait.waitUntil(wait.clock().now() + std::chrono::milliseconds(kTimerLookMillis))) return;
    }
    if (wait.isCancelled()) return;
    m_reporter.timerFired();
  }

 private:
  ZrClientFailureSummaryReporter& m_reporter;
  const int64_t m_dueSeconds;
};

ZrClientFailureSummaryReporter::ZrClientFailureSummaryReporter(ZrTaskManager* pool, Options options)
    : ZrClientFailureReporter(std::move(options)),
      m_timerWait(clock()),
      m_timerGroup(std::make_unique<ZrTaskGroup>(pool != nullptr ? pool : ZrThreadTaskManager::getDefault(), true)) {
  m_timerGroup->setName(L"ZrClientFailureSummaryReporter timer");
  m_timerGroup->start();
}

ZrClientFailureSummaryReporter::~ZrClientFailureSummaryReporter() {
  m_timerWait.cancel();
  m_timerGroup->stop();
}

void ZrClientFailureSummaryReporter::configure(ZrConfigElement* element) {
  const ZrConfigElementPtr summary = element != nullptr ? element->getChild(kSummaryElement, false) : nullptr;
  if (!summary) {
    ZR_LOG(log(), ZR_LOG_INFO, L"No client failure summary report element given to configure.");
    return;
  }
  int32_t hours = 0;
  try {
    hours = summary->getIntAttribute(kHoursAttribute, false, 0);
    if (hours < 0) throw ZrConfigElementException(L"negative hours");
  } catch (const ZrException& e) {
    ZR_LOG_LOC(
        log(), ZR_LOG_ERROR,
        L"Incorrect client failure summary report attribute in configure. " << e.typeName() << L": " << e.message());
    return;
  }
  ZR_LOG(log(), ZR_LOG_INFO, L"Client failure summary report hours is configured. " << hours);
  ZrMutexLock lock(m_summaryLock);
  m_summaryHours = hours;
  m_intervalSeconds = int64_t{hours} * kSecondsPerHour;
}

void ZrClientFailureSummaryReporter::addFailure(const std::wstring& description, int64_t timeMillis) {
  ZrMutexLock lock(m_summaryLock);
  if (m_summaryHours == 0) return;
  if (timeMillis == 0) timeMillis = clock().wallMillis();
  if (m_table.empty() && m_intervalSeconds != 0) {
    // A period's timer is made when the period opens; the serial group runs
    // it after the previous period's timer has finished.
    m_timerGroup->addTask(std::make_unique<TimerTask>(*this, m_timerGroup->getTaskManager(),
                                                      cfsr::wallSeconds(clock()) + m_intervalSeconds));
  }
  ++m_table[description];
  if (m_since == 0 || timeMillis < m_since) m_since = timeMillis;
}

void ZrClientFailureSummaryReporter::timerFired() {
  ZrMutexLock lock(m_summaryLock);
  auto report = std::make_unique<ZrClientFailureSummaryReportObject>();
  report->setSummarySince(m_since);
  for (const auto& [description, count] : m_table) report->addSummary(description, count);
  m_table.clear();
  const std::shared_ptr<ZrClientFailureReportSaverInterface> saver = getSaver();
  if (!saver) return;
  ZR_LOG(log(), ZR_LOG_INFO, L"Client failure summary report is sent.");
  saver->saveObject(std::move(report), this, std::wstring());
}

int32_t ZrClientFailureSummaryReporter::getSummaryHours() {
  ZrMutexLock lock(m_summaryLock);
  return m_summaryHours;
}

ZrClientFailureSummaryReporter::SummaryTable ZrClientFailureSummaryReporter::getSummaryTable() {
  ZrMutexLock lock(m_summaryLock);
  return m_table;
}

int64_t ZrClientFailureSummaryReporter::getSince() {
  ZrMutexLock lock(m_summaryLock);
  return m_since;
}
