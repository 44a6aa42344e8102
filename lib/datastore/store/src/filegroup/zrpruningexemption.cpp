#include "filegroup/zrpruningexemption.h"

#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroupfields.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* exemptionLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group");
  return s_log;
}

// The flag wins the merge of an incoming copy of the record.
constexpr uint8_t kExemptionFlags = ZrRecordField::kManuallyResolved;

std::wstring groupId(const ZrRecord& group) {
  bool found = false;
  return ZrDatastoreObject::readDsIdIfPresent(group, found).getPath();
}

// Binds versions to the group's "global_map"; false when it holds no sub-record.
bool bindGlobalMap(ZrRecord& group, ZrRecord& versions) {
  const ZrRecordField field = group.lookupField(zr_filegroup::kGlobalMap);
  return field.isValid() && field.bindRecord(versions);
}

}  // namespace

void temporarilyExemptFileFromPruning(const std::wstring& key, ZrRecord& group) {
  ZrRecord versions(ZrRecord::kUnbound);
  if (!bindGlobalMap(group, versions)) {
    ZR_LOG_LOC(exemptionLog(), ZR_LOG_ERROR,
               L"Unable to load global map from " << groupId(group) << L" in temporarilyExemptFileFromPruning");
    return;
  }
  const ZrRecordField field = versions.lookupField(zr::toNarrow(key).c_str());
  ZrRecord version(ZrRecord::kUnbound);
  if (!field.isValid() || !field.bindRecord(version)) {
    ZR_LOG_LOC(exemptionLog(), ZR_LOG_ERROR,
               L"Unable to load file version " << key << L" from " << groupId(group)
                                               << L" in temporarilyExemptFileFromPruning");
    return;
  }
  ZrRecordAccess::setBool(version, zr_filegroup::kTempDoNotPrune, true, kExemptionFlags);
}

void markAllNotExemptFromPruning(ZrRecord& group) {
  ZrRecord versions(ZrRecord::kUnbound);
  if (!bindGlobalMap(group, versions)) {
    ZR_LOG(exemptionLog(), ZR_LOG_DEBUG2,
           L"markAllNotExemptFromPruning: Unable to retrieve global map for " << groupId(group));
    return;
  }
  // By index: writing into a version never adds or moves a field of the map.
  for (uint32_t i = 0; i < versions.usedFieldCount(); ++i) {
    ZrRecord version(ZrRecord::kUnbound);
    if (!versions.fieldAt(i).bindRecord(version)) continue;
    ZrRecordAccess::setBool(version, zr_filegroup::kTempDoNotPrune, false, kExemptionFlags);
  }
}
