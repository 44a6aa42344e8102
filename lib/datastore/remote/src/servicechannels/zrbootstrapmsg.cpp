#include "servicechannels/zrbootstrapmsg.h"

#include "object/zrrecordaccess.h"

ZrBootstrapMsg::~ZrBootstrapMsg() = default;

void ZrBootstrapMsg::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSignedInt32Field(ex, "id", m_id);
}
