#include "relay/zrsearchquerymsg.h"

#include "object/zrrecordaccess.h"
#include "relay/zrrelayexchange.h"

ZrSearchQueryMsgBase::~ZrSearchQueryMsgBase() = default;

void ZrSearchQueryMsgBase::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  zr_relay::exchangeRequiredRecordField(ex, "querydata", m_queryData);
  zr_relay::exchangeAuthTokenField(ex, "authtok", m_token);
  exchangeInt32FieldWithDefault(ex, "vid", m_volumeId, 0, ZrRecordAccess::kKeepFlags);
}

ZrSearchQueryMsg::~ZrSearchQueryMsg() = default;

ZrUserSearchQueryMsg::~ZrUserSearchQueryMsg() = default;
