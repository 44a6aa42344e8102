#include "relay/zrincrcounterifequalmsg.h"

#include "relay/zrrelayexchange.h"

ZrIncrCounterIfEqualMsg::ZrIncrCounterIfEqualMsg(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                                 int64_t expectedValue, int64_t increment, uint32_t volumeId)
    : ZrPathMsg(token, path, 0, 0, volumeId),
      m_initialValue(initialValue),
      m_expectedValue(expectedValue),
      m_increment(increment) {}

ZrIncrCounterIfEqualMsg::~ZrIncrCounterIfEqualMsg() = default;

void ZrIncrCounterIfEqualMsg::exchange(ZrRecordExchange& ex) {
  ZrPathMsg::exchange(ex);
  zr_relay::exchangeUInt64Field(ex, "init_val", m_initialValue);
  zr_relay::exchangeUInt64Field(ex, "if_equal_val", m_expectedValue);
  zr_relay::exchangeUInt64Field(ex, "incr_amnt", m_increment);
}
