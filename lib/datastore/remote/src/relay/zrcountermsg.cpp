#include "relay/zrcountermsg.h"

#include "relay/zrrelayexchange.h"

ZrCounterMsg::ZrCounterMsg(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
                           uint32_t volumeId)
    : ZrPathMsg(token, path, 0, 0, volumeId), m_initialValue(initialValue), m_increment(increment) {}

ZrCounterMsg::~ZrCounterMsg() = default;

void ZrCounterMsg::exchange(ZrRecordExchange& ex) {
  ZrPathMsg::exchange(ex);
  zr_relay::exchangeUInt64Field(ex, "init_val", m_initialValue);
  zr_relay::exchangeUInt64Field(ex, "incr_amnt", m_increment);
}
