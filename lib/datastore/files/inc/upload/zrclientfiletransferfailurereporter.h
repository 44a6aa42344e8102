#pragma once
// ZrClientFileTransferFailureReporter: watches the failed transfers of one
// direction ("upload" for the sync manager, "download" for the file cache
// manager) and saves a ZrClientFileTransferFailureReportObject when one file
// version keeps failing. Each failure is recorded with its status; every
// status has a configured weight, and each configured criterion fires when
// the weights of a version's failures within its time span reach its
// threshold. A failure is counted in at most one report per criterion.
//
// Configuration, the "client_file_transfer_failure_report" child of the
// element the configurator hands over (every configuration empties the
// tables and replaces all settings):
//
//   <client_failure_report>
//     <client_file_transfer_failure_report>
//       <total_number_of_failures max="10000" report_summary="false"/>
//       <criteria>
//         <criterion time_span="60" threshold_weight="3"/>   <!-- seconds -->
//       </criteria>
//       <status_weights>
//         <status_weight status="5" weight="1"/>
//       </status_weights>
//     </client_file_transfer_failure_report>
//   </client_failure_report>
//
// Failures are recorded only while criteria are configured and only for
// statuses with a non-zero weight. A version's events are kept for the
// largest time span; when the failures held for all versions reach "max"
// both tables are emptied, and with "report_summary" the summary reporter
// is told so. A criterion whose time span or threshold is zero, negative,
// or whose time span does not fit in 64-bit milliseconds, is skipped.
//
// The tables live in memory only.
//
// Thread safety: every operation may be called from any thread; one
// mutex guards the settings and the tables and is held while a
// report is handed to the saver or a line to the summary reporter.

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "upload/zrclientfailurereporter.h"

class ZrConfigElement;

class ZrClientFileTransferFailureReporter : public ZrClientFailureReporter {
 public:
  static constexpr wchar_t kReportElement[] = L"client_file_transfer_failure_report";
  static constexpr wchar_t kTotalElement[] = L"total_number_of_failures";
  static constexpr wchar_t kMaxAttribute[] = L"max";
  static constexpr wchar_t kReportSummaryAttribute[] = L"report_summary";
  static constexpr wchar_t kCriteriaElement[] = L"criteria";
  static constexpr wchar_t kCriterionElement[] = L"criterion";
  static constexpr wchar_t kTimeSpanAttribute[] = L"time_span";
  static constexpr wchar_t kThresholdAttribute[] = L"threshold_weight";
  static constexpr wchar_t kStatusWeightsElement[] = L"status_weights";
  static constexpr wchar_t kStatusWeightElement[] = L"status_weight";
  static constexpr wchar_t kStatusAttribute[] = L"status";
  static constexpr wchar_t kWeightAttribute[] = L"weight";
  // Separates the group path from the version key in a version text.
  static constexpr wchar_t kVersionSeparator[] = L"::";

  static constexpr int32_t kDefaultTotalMaximum = 10000;
  static constexpr int64_t kMillisPerSecond = 1000;
  // The longest time span whose window fits in 64-bit milliseconds.
  static constexpr int64_t kMaxTimeSpanSeconds = std::numeric_limits<int64_t>::max() / kMillisPerSecond;

  struct Criterion {
    int64_t timeSpanSeconds = 0;
    int32_t thresholdWeight = 0;
    bool operator==(const Criterion&) const = default;
  };
  struct Event {
    int64_t timeMillis = 0;  // since 1970-01-01 UTC
    int32_t status = 0;
    bool operator==(const Event&) const = default;
  };
  // A version's failures, oldest first, kept for windowMillis.
  struct TimedEventQueue {
    std::deque<Event> events;
    int64_t windowMillis = 0;
  };
  struct PendingEvaluation {
    Criterion criterion;
    // The newest event already reported under the criterion (0: none).
    int64_t lastReportedMillis = 0;
  };
  // Keyed by version text: group path, "::", version key.
  using FailureTable = std::map<std::wstring, TimedEventQueue>;
  using PendingTable = std::map<std::wstring, std::vector<PendingEvaluation>>;

  // typeText is "upload" or "download".
  explicit ZrClientFileTransferFailureReporter(const std::wstring& typeText, Options options = {});
  ~ZrClientFileTransferFailureReporter() override;

  void configure(ZrConfigElement* element) override ZR_EXCLUDES(m_failureLock);
  void reconfigure(ZrConfigElement* element) override ZR_EXCLUDES(m_failureLock) { configure(element); }

  // A transfer of the version failed with the status.
  void reportFailure(const ZrDsId& group, const std::wstring& versionKey, int32_t status) ZR_EXCLUDES(m_failureLock);
  // The version transferred: its failures are forgotten.
  void clearFailures(const ZrDsId& group, const std::wstring& versionKey) ZR_EXCLUDES(m_failureLock);
  // The version is no longer wanted: it leaves both tables.
  void forgetVersion(const ZrDsId& group, const std::wstring& versionKey) ZR_EXCLUDES(m_failureLock);

  static std::wstring versionText(const ZrDsId& group, const std::wstring& versionKey);

  // ---- State (copies) ----
  const std::wstring& getTypeText() const { return m_typeText; }
  std::vector<Criterion> getCriteria() ZR_EXCLUDES(m_failureLock);
  std::map<int32_t, int32_t> getStatusWeights() ZR_EXCLUDES(m_failureLock);
  int32_t getTotalMaximum() ZR_EXCLUDES(m_failureLock);
  bool getReportSummary() ZR_EXCLUDES(m_failureLock);
  FailureTable getFailureTable() ZR_EXCLUDES(m_failureLock);
  PendingTable getPendingEvaluations() ZR_EXCLUDES(m_failureLock);

 private:
  void configureTotal(ZrConfigElement& report) ZR_REQUIRES(m_failureLock);
  void configureCriteria(ZrConfigElement& report) ZR_REQUIRES(m_failureLock);
  void configureStatusWeights(ZrConfigElement& report) ZR_REQUIRES(m_failureLock);

  // Sends a report when the criterion's weight is reached by events not yet
  // reported under it.
  void evaluateCriterion(const ZrDsId& group, const std::wstring& versionKey, PendingEvaluation& pending,
                         const std::deque<Event>& events) ZR_REQUIRES(m_failureLock);
  void sendReport(const ZrDsId& group, const std::wstring& versionKey, const Criterion& criterion, int64_t oldestMillis,
                  const std::map<int32_t, uint32_t>& counts) ZR_REQUIRES(m_failureLock);
  // Drops the events that left their window and the versions left without.
  void purge(int64_t nowMillis) ZR_REQUIRES(m_failureLock);
  int32_t weightOf(int32_t status) const ZR_REQUIRES(m_failureLock);

  const std::wstring m_typeText;
  ZrMutex m_failureLock;
  std::vector<Criterion> m_criteria ZR_GUARDED_BY(m_failureLock);
  std::map<int32_t, int32_t> m_statusWeights ZR_GUARDED_BY(m_failureLock);
  FailureTable m_failures ZR_GUARDED_BY(m_failureLock);
  PendingTable m_pending ZR_GUARDED_BY(m_failureLock);
  int32_t m_totalMaximum ZR_GUARDED_BY(m_failureLock) = kDefaultTotalMaximum;
  bool m_reportSummary ZR_GUARDED_BY(m_failureLock) = false;
};
