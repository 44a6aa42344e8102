#include "servicechannels/zrincrcounterrequest.h"

#include "object/zrrecordaccess.h"

namespace icc {

ZrIncrCounterRequest::~ZrIncrCounterRequest() = default;

void ZrIncrCounterRequest::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangePathField(ex, "dsid", m_counter);
}

}  // namespace icc
