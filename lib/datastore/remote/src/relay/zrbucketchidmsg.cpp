#include "relay/zrbucketchidmsg.h"

#include "object/zrrecordaccess.h"
#include "relay/zrrelayexchange.h"

ZrBucketChidMsg::ZrBucketChidMsg(const ZrAuthToken& token, uint32_t bucket, int64_t changeId, uint32_t volumeId)
    : m_token(token), m_bucket(bucket), m_changeId(changeId), m_volumeId(volumeId) {}

ZrBucketChidMsg::~ZrBucketChidMsg() = default;

void ZrBucketChidMsg::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  zr_relay::exchangeAuthTokenField(ex, "auth_tok", m_token);
  exchangeInt32Field(ex, "bucket", m_bucket);
  exchangeInt64Field(ex, "chid", m_changeId);
  exchangeInt32FieldWithDefault(ex, "vid", m_volumeId, 0, ZrRecordAccess::kKeepFlags);
}
