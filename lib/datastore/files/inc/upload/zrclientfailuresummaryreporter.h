#pragma once
// ZrClientFailureSummaryReporter: batches failure descriptions into a
// periodic summary report. Its configuration is the "summary_hours"
// attribute (default 0) of the "client_failure_summary_report" element:
//
//   <client_failure_report>
//     <client_failure_summary_report summary_hours="2"/>
//   </client_failure_report>
//
// With 0 hours failures are not recorded and no summary is sent. Otherwise
// the first failure after an empty table opens a period of that many hours;
// when it ends the reporter saves one ZrClientFailureSummaryReportObject
// holding each description with its count (in UTF-16 order of the
// descriptions) and the earliest failure time seen since the reporter was
// made, and empties the table. A negative or malformed value is logged and
// the previous one stays.
//
// Each period's timer is a task on a serial group of the pool given at
// construction; it holds a thread of that pool while it waits, looking at
// the clock's wall time every 1000 ms (a manual clock wakes it when moved).
//
// Thread safety: every operation may be called from any thread; the
// summary's mutex guards the hours, the table and the since time, and is
// held while a summary is handed to the saver. Destruction cancels the
// timer and waits for it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "text/zrunicode.h"
#include "upload/zrcancellablewait.h"
#include "upload/zrclientfailurereporter.h"

class ZrTaskGroup;
class ZrTaskManager;

class ZrClientFailureSummaryReporter : public ZrClientFailureReporter, public ZrClientFailureSummaryReporterInterface {
 public:
  static constexpr wchar_t kSummaryElement[] = L"client_failure_summary_report";
  static constexpr wchar_t kHoursAttribute[] = L"summary_hours";
  static constexpr int64_t kSecondsPerHour = 3600;
  // How often a waiting timer looks at the clock.
  static constexpr int64_t kTimerLookMillis = 1000;

  using SummaryTable = std::map<std::wstring, uint32_t, zr::Utf16Less>;

  // The timer runs on the pool (the default pool when null).
  ZrClientFailureSummaryReporter(ZrTaskManager* pool, Options options);
  ~ZrClientFailureSummaryReporter() override;

  void configure(ZrConfigElement* element) override ZR_EXCLUDES(m_summaryLock);
  void reconfigure(ZrConfigElement* element) override ZR_EXCLUDES(m_summaryLock) { configure(element); }

  void addFailure(const std::wstring& description, int64_t timeMillis) override ZR_EXCLUDES(m_summaryLock);

  // ---- State ----
  int32_t getSummaryHours() ZR_EXCLUDES(m_summaryLock);
  SummaryTable getSummaryTable() ZR_EXCLUDES(m_summaryLock);
  // Milliseconds since 1970-01-01 UTC; 0 while no failure was counted.
  int64_t getSince() ZR_EXCLUDES(m_summaryLock);

 private:
  class TimerTask;

  // The period whose timer ran ends: the summary goes to the saver.
  void timerFired() ZR_EXCLUDES(m_summaryLock);

  ZrCancellableWait m_timerWait;
  const std::unique_ptr<ZrTaskGroup> m_timerGroup;
  ZrMutex m_summaryLock;
  int32_t m_summaryHours ZR_GUARDED_BY(m_summaryLock) = 0;
  int64_t m_intervalSeconds ZR_GUARDED_BY(m_summaryLock) = 0;
  SummaryTable m_table ZR_GUARDED_BY(m_summaryLock);
  int64_t m_since ZR_GUARDED_BY(m_summaryLock) = 0;
};
