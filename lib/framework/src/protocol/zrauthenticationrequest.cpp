#include "protocol/zrauthenticationrequest.h"

#include "object/zrrecordaccess.h"
#include "protocol/zrhandshakeexchange.h"

ZrAuthenticationRequest::~ZrAuthenticationRequest() = default;

void ZrAuthenticationRequest::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeBinaryField(ex, "hash", m_hash);
}
