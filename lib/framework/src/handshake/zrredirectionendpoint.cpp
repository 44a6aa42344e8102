/*
 * Holds a redirect target whose record fields are exchanged without defaults. A nested one is
 * optional as a whole: exchangeRedirectionEndPointField() replaces it with the default if a part
 * such as the port is missing.
 */
#include "handshake/zrredirectionendpoint.h"

#include <utility>

#include "handshake/zrhandshakeexchange.h"
#include "object/zrrecordaccess.h"

ZrRedirectionEndPoint::ZrRedirectionEndPoint(std::wstring host, uint16_t port, int64_t ttl, bool ssl)
    : m_host(std::move(host)), m_port(port), m_ttl(ttl), m_ssl(ssl) {}

ZrRedirectionEndPoint::~ZrRedirectionEndPoint() = default;

void ZrRedirectionEndPoint::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringField(ex, "host", m_host);
  exchangeUInt16Field(ex, "port", m_port);
  exchangeInt64Field(ex, "ttl", m_ttl);
  exchangeBoolField(ex, "ssl", m_ssl);
}

bool ZrRedirectionEndPoint::operator==(const ZrRedirectionEndPoint& other) const {
  // Decides whether a default end point can be left out when saving.
  return m_host == other.m_host && m_port == other.m_port && m_ttl == other.m_ttl && m_ssl == other.m_ssl;
}

void ZrRedirectionEndPoint::reset() { *this = ZrRedirectionEndPoint(); }
