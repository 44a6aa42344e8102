#include "volume/zrlocalvolumeinfo.h"

#include "object/zrrecordaccess.h"

ZrLocalVolumeInfo::ZrLocalVolumeInfo() { setAccessFlags(kVolumeInfoAccessFlags); }

ZrLocalVolumeInfo::~ZrLocalVolumeInfo() = default;

void ZrLocalVolumeInfo::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeInt64FieldWithDefault(ex, "vid", m_volumeId, 0, ZrRecordAccess::kKeepFlags);
  exchangeInt64FieldWithDefault(ex, "chid_saved", m_chidSaved, 0, ZrRecordAccess::kKeepFlags);
  exchangeInt32FieldWithDefault(ex, "schema", m_schema, 0, ZrRecordAccess::kKeepFlags);
}
