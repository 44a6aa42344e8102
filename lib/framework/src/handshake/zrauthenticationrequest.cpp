/*
 * Moves an authentication request's hash between member and record; the same exchange() serves
 * loading and saving.
 */
#include "handshake/zrauthenticationrequest.h"

#include "handshake/zrhandshakeexchange.h"
#include "object/zrrecordaccess.h"

ZrAuthenticationRequest::~ZrAuthenticationRequest() = default;

void ZrAuthenticationRequest::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeBinaryField(ex, "hash", m_hash);
}
