#include "relay/zrvolvalidatemessage.h"

#include "object/zrrecordaccess.h"

ZrVolValidateMessage::~ZrVolValidateMessage() = default;

void ZrVolValidateMessage::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt32Field(ex, "vid", m_volumeId);
  exchangeInt32Field(ex, "reqvid", m_requestedVolumeId);
}
