#include "transfer/zrclientfailurereportobject.h"

#include "dsid/zrdsidmanager.h"
#include "object/zrrecordaccess.h"
#include "util/zrclock.h"

ZrClientFailureReportObject::ZrClientFailureReportObject() : m_timestamp(ZrClock::current().wallMillis()) {}

ZrClientFailureReportObject::~ZrClientFailureReportObject() = default;

void ZrClientFailureReportObject::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeInt64Field(ex, "cfr_ts", m_timestamp);
  exchangePathField(ex, "cfr_ws", m_workspaceDsId);
  exchangeInt32Field(ex, "cfr_user", m_userId);
}

void ZrClientFailureReportObject::setOrigin(const ZrDsId& workspaceDsId, uint32_t userId) {
  m_workspaceDsId = workspaceDsId;
  m_userId = userId;
  ZrDsId bucketDsId;
  ZrDsIdManager::instance()->getWorkingDsId(bucketDsId, static_cast<int32_t>(userId));
  setDsId(bucketDsId);
}
