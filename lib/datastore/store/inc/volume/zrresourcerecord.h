#pragma once
// ZrResourceRecord: one kind of stored resource's quota and usage inside a
// user's quota record (ZrResourceMetrics), all in bytes: "quota" (-1: no
// limit; required on load), "rusage" and "external_usage" (usage stored
// outside the service); the last two read 0 when absent. A new record holds
// -1 everywhere.
//
// The resource kinds are numbered; each has the key name under which the
// quota record stores it and logs name it (getResourceKey, getResourceType).
//
// Thread safety: none; a record belongs to one thread at a time. The kind
// lookups may be called from any thread.

#include <cstdint>
#include <string>

#include "object/zrobject.h"

// The kinds of stored resources, by number.
struct ZrResourceType {
  static constexpr int32_t kUnknown = -1;
  static constexpr int32_t kNone = 0;
  static constexpr int32_t kNonJpgPhotoStorage = 1;
  static constexpr int32_t kTmpOrigJpgPhotoStorage = 2;
  static constexpr int32_t kPermOrigJpgPhotoStorage = 3;
  static constexpr int32_t kDownsizedJpgPhotoStorage = 4;
  static constexpr int32_t kDefaultFileStorage = 5;
  static constexpr int32_t kPendingFileStorage = 6;
  static constexpr int32_t kCommittedFileStorage = 7;
  static constexpr int32_t kPendingExternalStorage = 8;
  static constexpr int32_t kCommittedExternalStorage = 9;
  static constexpr int32_t kCount = 10;
};

// The key name of a kind; "invalid_resource" (logged) for a number outside
// the table.
std::wstring getResourceKey(int32_t resourceType);
// The number of a key name; kUnknown (-1, logged) for a name outside the table.
int32_t getResourceType(const std::wstring& key);

class ZrResourceRecord : public ZrObject {
 public:
  static constexpr int64_t kUnset = -1;
  static constexpr int64_t kNoLimit = -1;

  ZrResourceRecord() = default;
  ZrResourceRecord(int64_t quota, int64_t usage, int64_t externalUsage)
      : m_quota(quota), m_usage(usage), m_externalUsage(externalUsage) {}

  void exchange(ZrRecordExchange& ex) override;

  int64_t getQuota() const { return m_quota; }
  void setQuota(int64_t quota) { m_quota = quota; }
  int64_t getUsage() const { return m_usage; }
  void setUsage(int64_t usage) { m_usage = usage; }
  int64_t getExternalUsage() const { return m_externalUsage; }
  void setExternalUsage(int64_t usage) { m_externalUsage = usage; }

 private:
  int64_t m_quota = kUnset;
  int64_t m_usage = kUnset;
  int64_t m_externalUsage = kUnset;
};
