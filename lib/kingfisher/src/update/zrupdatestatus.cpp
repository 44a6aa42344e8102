#include "update/zrupdatestatus.h"

#include "dsid/zrdsidmanager.h"
#include "field/zrcloudrecordfields.h"

ZrUpdateStatus::~ZrUpdateStatus() = default;

void ZrUpdateStatus::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  zr_cloud_fields::exchangeUInt16FieldWithDefault(ex, kDelayCountField, m_delayCount, 0, kFieldFlags);
}

ZrDsId ZrUpdateStatus::updateStatusDsId(int32_t bucket) {
  ZrDsId id;
  ZrDsIdManager::instance()->getUpdateStatusDsId(id, bucket);
  return id;
}
