#include "servicechannels/zrincrcounterifequalresponse.h"

#include "object/zrrecordaccess.h"

namespace icc {

ZrIncrCounterIfEqualResponse::~ZrIncrCounterIfEqualResponse() = default;

void ZrIncrCounterIfEqualResponse::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt64Field(ex, "val", m_value);
}

}  // namespace icc
