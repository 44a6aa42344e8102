/*
 * Translates between resource numbers and key names through one array indexed by the number, and
 * moves a resource record's quota and usage counters to or from a stored record. The two lookups
 * undo each other for numbers in range. Neither throws on unknown input: each logs an error and
 * returns a fallback value.
 */
#include "volume/zrresourcerecord.h"

#include <iterator>

#include "log/zrlog.h"
#include "object/zrrecordaccess.h"

namespace {

ZrLogger* resourceRecordLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.quota");
  return log;
}

// Key names by resource number.
const wchar_t* const kResourceKeys[] = {
    L"none",
    L"non_jpg_photo_storage",
    L"tmp_orig_jpg_photo_storage",
    L"perm_orig_jpg_photo_storage",
    L"downsized_jpg_photo_storage",
    L"default_file_storage",
    L"pending_file_storage",
    L"committed_file_storage",
    L"pending_external_storage",
    L"committed_external_storage",
};
static_assert(std::size(kResourceKeys) == ZrResourceType::kCount, "one key name per resource number");

// This is no entry of the table, so handing it back to getResourceType logs an error and gives
// kUnknown instead of a real number.
const wchar_t kInvalidResourceKey[] = L"invalid_resource";

}  // namespace

std::wstring getResourceKey(int32_t resourceType) {
  if (resourceType < 0 || resourceType >= ZrResourceType::kCount) {
    ZR_LOG_LOC(resourceRecordLog(), ZR_LOG_ERROR, L"getResourceKey: bad rtype " << resourceType);
    return kInvalidResourceKey;
  }
  return kResourceKeys[resourceType];
}

int32_t getResourceType(const std::wstring& key) {
  for (int32_t type = 0; type < ZrResourceType::kCount; ++type) {
    if (key == kResourceKeys[type]) return type;
  }
  ZR_LOG_LOC(resourceRecordLog(), ZR_LOG_ERROR, L"unknown resource key " << key);
  return ZrResourceType::kUnknown;
}

void ZrResourceRecord::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt64Field(ex, "quota", m_quota);
  // The two usage counters are exchanged with a default of 0, while the quota above has none.
  exchangeInt64FieldWithDefault(ex, "rusage", m_usage, 0, ZrRecordAccess::kKeepFlags);
  exchangeInt64FieldWithDefault(ex, "external_usage", m_externalUsage, 0, ZrRecordAccess::kKeepFlags);
}
