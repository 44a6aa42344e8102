#include "servicechannels/zrincrcounterifequalrequest.h"

#include "object/zrrecordaccess.h"

namespace icc {

ZrIncrCounterIfEqualRequest::~ZrIncrCounterIfEqualRequest() = default;

void ZrIncrCounterIfEqualRequest::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangePathField(ex, "dsid", m_counter);
  exchangeInt64Field(ex, "ieval", m_expected);
}

}  // namespace icc
