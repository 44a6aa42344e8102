#pragma once
// ZrClientFileTransferFailureReportObject: the report the client saves when
// one file version keeps failing to transfer. It names the version, the
// direction ("upload" or "download"), the detection criterion that fired
// (its window and weight threshold), the time of the oldest failure it
// counts and how many failures of each status it counts.
//
// Record: the fields of ZrClientFailureReportObject, then "group_id" (path),
// "version_key" and "descr" (text) and "weight_threshold" (signed 32-bit),
// all required; "time_span" and "filure_since" (signed 64-bit milliseconds,
// default 0); "failures", a nested record holding entry i as a FailureInfo
// record under i written as ten zero-padded decimal digits ("0000000000",
// ...), in list order, followed by a null field under the entry count.
// Loading reads entries from index 0 up to the first one that is missing,
// not a record or cannot be loaded; a missing "failures" leaves the list
// empty, one that holds no record throws ZrRecordException "exchange of
// failures failed with status 1".
//
// Thread safety: none; a report belongs to one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "object/zrobject.h"
#include "transfer/zrclientfailurereportobject.h"

class ZrClientFileTransferFailureReportObject : public ZrClientFailureReportObject {
 public:
  // How many counted failures had one status. Record: "status" (signed
  // 32-bit) and "count" (unsigned 32-bit), both required.
  class FailureInfo : public ZrObject {
   public:
    FailureInfo() = default;
    FailureInfo(int32_t status, uint32_t count) : m_status(status), m_count(count) {}
    ~FailureInfo() override;

    void exchange(ZrRecordExchange& ex) override;

    int32_t getStatus() const { return m_status; }
    uint32_t getCount() const { return m_count; }

   private:
    int32_t m_status = 0;
    uint32_t m_count = 0;
  };

  ZrClientFileTransferFailureReportObject() = default;
  ~ZrClientFileTransferFailureReportObject() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrDsId& getGroupId() const { return m_groupId; }
  void setGroupId(const ZrDsId& groupId) { m_groupId = groupId; }
  const std::wstring& getVersionKey() const { return m_versionKey; }
  void setVersionKey(const std::wstring& key) { m_versionKey = key; }
  const std::wstring& getDescription() const { return m_description; }
  void setDescription(const std::wstring& description) { m_description = description; }
  int64_t getTimeSpanMillis() const { return m_timeSpanMillis; }
  void setTimeSpanMillis(int64_t millis) { m_timeSpanMillis = millis; }
  int32_t getWeightThreshold() const { return m_weightThreshold; }
  void setWeightThreshold(int32_t threshold) { m_weightThreshold = threshold; }
  int64_t getFailureSince() const { return m_failureSince; }
  void setFailureSince(int64_t millis) { m_failureSince = millis; }
  const std::vector<FailureInfo>& getFailures() const { return m_failures; }
  void addFailure(int32_t status, uint32_t count) { m_failures.emplace_back(status, count); }

 private:
  ZrDsId m_groupId;
  std::wstring m_versionKey;
  std::wstring m_description;
  int64_t m_timeSpanMillis = 0;
  int32_t m_weightThreshold = 0;
  int64_t m_failureSince = 0;
  std::vector<FailureInfo> m_failures;
};
