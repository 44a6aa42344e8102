#include "servicechannels/zrincrcounterresponse.h"

#include "object/zrrecordaccess.h"

namespace icc {

ZrIncrCounterResponse::~ZrIncrCounterResponse() = default;

void ZrIncrCounterResponse::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt64Field(ex, "val", m_value);
}

}  // namespace icc
