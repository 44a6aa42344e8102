/*
 * Loads or saves a hello request's user name, domain and nested agent record, the last failing if
 * missing.
 */
#include "handshake/zrhellorequest.h"

#include "handshake/zrhandshakeexchange.h"
#include "object/zrrecordaccess.h"

ZrHelloRequest::~ZrHelloRequest() = default;

void ZrHelloRequest::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringField(ex, "username", m_username);
  exchangeStringField(ex, "domain", m_domain);
  exchangeAgentInfoField(ex, "agentInfo", m_agentInfo);
}
