#include "volume/zrresourcemetrics.h"

#include <string>

#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* quotaLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.quota");
  return log;
}

const char kResourceMapField[] = "resource_map";

bool holdsRecord(const ZrRecordField& field) {
  const int kind = field.getType();
  return kind == ZrValue::kRecord || kind == ZrValue::kBinary;
}

// Empties the map and loads every entry of "resource_map" that holds a
// record. Status 0; 2 when the field is missing; 1 when it holds no record
// or an entry cannot be loaded (the map is then empty).
int loadResourceMap(const ZrRecord& record, ZrResourceMetrics::ResourceMap& map) {
  map.clear();
  const ZrRecordField field = record.lookupField(kResourceMapField);
  if (!field.isValid()) return ZrRecordAccess::kMissing;
  ZrRecord nested(ZrRecord::kUnbound);
  if (!holdsRecord(field) || !field.getRecord(nested)) return ZrRecordAccess::kWrongKind;
  try {
    const uint32_t used = nested.usedFieldCount();
    for (uint32_t i = 0; i < used; ++i) {
      const ZrRecordField entry = nested.fieldAt(i);
      if (!holdsRecord(entry)) continue;
      ZrResourceRecord resource;
      if (!ZrRecordAccess::loadObject(entry, resource)) {
        map.clear();
        return ZrRecordAccess::kWrongKind;
      }
      map.insert_or_assign(zr::utf8ToWideLenient(entry.getName()), resource);
    }
  } catch (const ZrException&) {
    // An entry without "quota", or a damaged block: the whole map fails.
    map.clear();
    return ZrRecordAccess::kWrongKind;
  }
  return ZrRecordAccess::kFound;
}

// Binds nested to the record's "resource_map", which is made a nested record
// first when it is missing or holds something else. A map stored as binary
// keeps its fields.
void bindResourceMap(ZrRecord& record, ZrRecord& nested) {
  ZrRecordField field = record.getField(kResourceMapField);
  if (field.getType() != ZrValue::kRecord) {
    ZrRecord old(ZrRecord::kUnbound);
    if (field.getType() == ZrValue::kBinary && field.getRecord(old)) {
      field.setRecord(old, ZrRecordAccess::kKeepFlags);
    } else {
      field.makeRecord();
    }
  }
  field.bindRecord(nested);
}

void saveResource(ZrRecord& nested, const std::wstring& key, ZrResourceRecord& resource) {
  const std::string name = zr::wstringToUtf8String(key);
  ZrRecordField entry = nested.getField(name.c_str());
  ZrRecordAccess::saveObject(entry, resource, ZrRecordAccess::kKeepFlags);
}

}  // namespace

ZrResourceMetrics::ZrResourceMetrics() {
  setAccessFlags(kQuotaAccessFlags);
  setSyncPriority(kQuotaSyncPriority);
}

void ZrResourceMetrics::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  if (ex.isLoading()) {
    const int status = loadResourceMap(ex.record(), m_resources);
    if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(kResourceMapField, status);
    return;
  }
  // Written even when empty: a quota record cannot be loaded without it.
  ZrRecord nested(ZrRecord::kUnbound);
  bindResourceMap(ex.record(), nested);
  for (auto& [key, resource] : m_resources) saveResource(nested, key, resource);
}

int64_t ZrResourceMetrics::getQuota(int32_t resourceType) const {
  const std::wstring key = getResourceKey(resourceType);
  const auto it = m_resources.find(key);
  if (it == m_resources.end()) {
    ZR_LOG(quotaLog(), ZR_LOG_DEBUG2, L"quota not found for key " << key);
    return 0;
  }
  return it->second.getQuota();
}

int64_t ZrResourceMetrics::getUsage(int32_t resourceType) const {
  const std::wstring key = getResourceKey(resourceType);
  const auto it = m_resources.find(key);
  if (it == m_resources.end()) {
    ZR_LOG(quotaLog(), ZR_LOG_DEBUG2, L"usage not found for key " << key);
    return 0;
  }
  return it->second.getUsage();
}

int64_t ZrResourceMetrics::getExternalUsage(int32_t resourceType) const {
  const std::wstring key = getResourceKey(resourceType);
  const auto it = m_resources.find(key);
  if (it == m_resources.end()) {
    ZR_LOG(quotaLog(), ZR_LOG_DEBUG2, L"external usage not found for key " << key);
    return 0;
  }
  return it->second.getExternalUsage();
}

void ZrResourceMetrics::setQuota(int64_t quota) {
  const std::wstring key = getResourceKey(ZrResourceType::kDefaultFileStorage);
  const auto it = m_resources.find(key);
  if (it != m_resources.end()) {
    it->second.setQuota(quota);
    return;
  }
  ZR_LOG(quotaLog(), ZR_LOG_DEBUG2, L"setQuota: initializing resource record for key " << key);
  m_resources.emplace(key, ZrResourceRecord(quota, 0, 0));
}

int64_t ZrResourceMetrics::getDefaultFileStorageUsage() const {
  const std::wstring defaultKey = getResourceKey(ZrResourceType::kDefaultFileStorage);
  int64_t used = 0;
  for (const auto& [key, resource] : m_resources) {
    if (key == defaultKey) {
      used += resource.getUsage();
      continue;
    }
    // By number, as every kind is: a name outside the table finds no record
    // and so has quota 0.
    const int64_t quota = getQuota(getResourceType(key));
    if (quota == ZrResourceRecord::kNoLimit || resource.getUsage() <= quota) continue;
    const int64_t excess = resource.getUsage() - quota;
    ZR_LOG(quotaLog(), ZR_LOG_DEBUG2,
           L"counting " << excess << L" overflow bytes from rtype " << key << L" to default file storage quota");
    used += excess;
  }
  return used;
}

void impactUsage(ZrRecord& record, int32_t resourceType, int64_t impact) {
  const std::wstring key = getResourceKey(resourceType);
  ZR_LOG(quotaLog(), ZR_LOG_DEBUG2, L"impactUsage: " << key << L": impact= " << impact);
  // Only the kind's own entry is read and written, so that an entry of
  // another kind that cannot be read costs no kind its quota.
  ZrRecord nested(ZrRecord::kUnbound);
  bindResourceMap(record, nested);
  const std::string name = zr::wstringToUtf8String(key);
  const ZrRecordField entry = nested.lookupField(name.c_str());
  ZrResourceRecord resource;
  bool loaded = false;
  if (entry.isValid() && holdsRecord(entry)) {
    try {
      loaded = ZrRecordAccess::loadObject(entry, resource);
    } catch (const ZrException&) {
      loaded = false;  // an entry without "quota" is started afresh
    }
  }
  if (loaded) {
    resource.setUsage(resource.getUsage() + impact);
  } else {
    resource = ZrResourceRecord(0, impact, 0);
  }
  saveResource(nested, key, resource);
}
