#include "bulletin/zrbulletincontrol.h"

#include "field/zrcloudrecordfields.h"
#include "object/zrrecordaccess.h"

ZrBulletinControl::~ZrBulletinControl() = default;

void ZrBulletinControl::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeInt64Field(ex, kStartTimeField, m_startTime);
  exchangeInt64Field(ex, kEndTimeField, m_endTime);
  zr_cloud_fields::exchangeUInt16Field(ex, kMaxTimesWsField, m_maxTimesWs, ZrRecordAccess::kKeepFlags);
  exchangeInt32Field(ex, kMaxDisplayTimeField, m_maxDisplayTime);
  exchangeInt32Field(ex, kMinIntervalField, m_minInterval);
}
