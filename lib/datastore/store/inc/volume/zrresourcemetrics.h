#pragma once
// ZrResourceMetrics: a user's quota record, stored at the user's quota DsId
// (the user's working DsId followed by "/quota"). It maps each resource
// kind's key name to its ZrResourceRecord, ordered by key name, and is read
// and changed by the quota manager, the local volume and the upload check.
//
// In a record the map is the field "resource_map": a nested record with one
// field per key name holding that kind's record. Loading needs it: a missing
// or unreadable "resource_map", or an entry that cannot be loaded, throws
// ZrRecordException "exchange of resource_map failed with status <1|2>" and
// leaves the map empty. Fields of the map that are not records are skipped.
// A new quota record has access flags "f" 6 and sync priority "sp" 5000.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <map>
#include <string>

#include "dsobject/zrdatastoreobject.h"
#include "text/zrunicode.h"
#include "volume/zrresourcerecord.h"

class ZrRecord;

class ZrResourceMetrics : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kQuotaAccessFlags = 6;
  static constexpr uint32_t kQuotaSyncPriority = 5000;

  // Records by key name, in UTF-16 order of the names.
  using ResourceMap = std::map<std::wstring, ZrResourceRecord, zr::Utf16Less>;

  ZrResourceMetrics();

  void exchange(ZrRecordExchange& ex) override;

  // The kind's "quota", "rusage" and "external_usage"; 0 (logged at debug2)
  // when the map has no record for the kind.
  int64_t getQuota(int32_t resourceType) const;
  int64_t getUsage(int32_t resourceType) const;
  int64_t getExternalUsage(int32_t resourceType) const;

  // Sets the quota of "default_file_storage", creating its record (usage 0,
  // external usage 0) when missing.
  void setQuota(int64_t quota);

  // The usage counted against the default file quota: all of
  // "default_file_storage", plus whatever any other kind uses beyond its own
  // limit (kinds without a limit count nothing).
  int64_t getDefaultFileStorageUsage() const;

  ResourceMap& getResourceMap() { return m_resources; }
  const ResourceMap& getResourceMap() const { return m_resources; }

 private:
  ResourceMap m_resources;
};

// Adds impact bytes (may be negative) to the usage of one kind directly in
// the stored record of a quota record, as the local volume does when a
// stored object's size changes. A kind not in the record yet is added with
// quota 0 and usage impact. An unreadable "resource_map" is started afresh;
// entries that cannot be read are left as they are. The caller saves the
// record.
void impactUsage(ZrRecord& record, int32_t resourceType, int64_t impact);
