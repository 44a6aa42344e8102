/*
 * Loads or saves a hello response, from the hash algorithm, salt and nonce to an optional
 * redirection.
 */
#include "handshake/zrhelloresponse.h"

#include "handshake/zrhandshakeexchange.h"
#include "object/zrrecordaccess.h"

ZrHelloResponse::~ZrHelloResponse() = default;

void ZrHelloResponse::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSignedInt32Field(ex, "heartbeatInterval", m_heartbeatInterval);
  exchangeSignedInt32Field(ex, "hashAlgorithm", m_hashAlgorithm);
  exchangeBinaryField(ex, "salt", m_salt);
  exchangeBinaryField(ex, "nonce", m_nonce);
  exchangeAgentInfoField(ex, "agentInfo", m_agentInfo);
  exchangeSignedInt32Field(ex, "result", m_result);
  // Missing or malformed, this loads as a default end point; agentInfo above throws instead.
  exchangeRedirectionEndPointField(ex, "redirectionEndPoint", m_redirectionEndPoint);
}
