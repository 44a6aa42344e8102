#pragma once
// ZrClientFailureSummaryReportObject: the periodic summary of the client's
// failures since a point in time: one SummaryInfo per distinct failure
// description, with how many failures had it.
//
// Record: the fields of ZrClientFailureReportObject, then "summary_since"
// (signed 64-bit, milliseconds since 1970-01-01 UTC) and "summaries", both
// required. "summaries" is a nested record holding entry i as a nested
// record under i written as ten zero-padded decimal digits ("0000000000",
// "0000000001", ...), in list order, followed by a null field under the
// entry count that ends the list; an empty summary still writes the nested
// record. Loading reads entries from index 0 up to the first one that is
// missing, not a record or cannot be loaded; a missing "summaries" throws
// ZrRecordException with status 2, one that holds no record with status 1.
//
// Thread safety: none; a report belongs to one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "object/zrobject.h"
#include "transfer/zrclientfailurereportobject.h"

class ZrClientFailureSummaryReportObject : public ZrClientFailureReportObject {
 public:
  // One failure description and its count. Record: "descr" (text) and
  // "count" (unsigned 32-bit), both required.
  class SummaryInfo : public ZrObject {
   public:
    SummaryInfo() = default;
    SummaryInfo(const std::wstring& description, uint32_t count) : m_description(description), m_count(count) {}
    ~SummaryInfo() override;

    void exchange(ZrRecordExchange& ex) override;

    const std::wstring& getDescription() const { return m_description; }
    uint32_t getCount() const { return m_count; }

   private:
    std::wstring m_description;
    uint32_t m_count = 0;
  };

  // "summary_since" 0, no entries.
  ZrClientFailureSummaryReportObject() = default;
  ~ZrClientFailureSummaryReportObject() override;

  void exchange(ZrRecordExchange& ex) override;

  int64_t getSummarySince() const { return m_summarySince; }
  void setSummarySince(int64_t millis) { m_summarySince = millis; }
  const std::vector<SummaryInfo>& getSummaries() const { return m_summaries; }
  void addSummary(const std::wstring& description, uint32_t count) { m_summaries.emplace_back(description, count); }

 private:
  int64_t m_summarySince = 0;
  std::vector<SummaryInfo> m_summaries;
};
