/*
 * Holds a redirect target as host, port, ttl and ssl, converts it to and from
 * ZrRedirectionEndPoint, and exchanges it with a record. Each field has its own default, so a
 * record lacking one still loads the rest.
 */
#include "handshake/zrredirectinfo.h"

#include <utility>

#include "handshake/zrhandshakeexchange.h"
#include "handshake/zrredirectionendpoint.h"
#include "object/zrrecordaccess.h"

ZrRedirectInfo::ZrRedirectInfo(std::wstring host, uint16_t port, int64_t ttl, bool ssl)
    : m_host(std::move(host)), m_port(port), m_ttl(ttl), m_ssl(ssl) {}

ZrRedirectInfo::ZrRedirectInfo(const ZrRedirectionEndPoint& endPoint)
    : m_host(endPoint.m_host), m_port(endPoint.m_port), m_ttl(endPoint.m_ttl), m_ssl(endPoint.m_ssl) {}

ZrRedirectInfo::~ZrRedirectInfo() = default;

void ZrRedirectInfo::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringFieldWithDefault(ex, "host", m_host, ZrRecordAccess::kKeepFlags);
  exchangeUInt16FieldWithDefault(ex, "port", m_port, 0);
  exchangeInt64FieldWithDefault(ex, "ttl", m_ttl, 0, ZrRecordAccess::kKeepFlags);
  exchangeBoolFieldWithDefault(ex, "ssl", m_ssl, false, ZrRecordAccess::kKeepFlags);
}

// Assigns a default-constructed object, the same state exchangeRedirectField() falls back to.
void ZrRedirectInfo::reset() { *this = ZrRedirectInfo(); }

bool ZrRedirectInfo::operator==(const ZrRedirectInfo& other) const {
  // exchangeRedirectField() leaves out an absent field when this finds the member equal to the
  // default, so a new field has to be compared here too.
  return m_host == other.m_host && m_port == other.m_port && m_ttl == other.m_ttl && m_ssl == other.m_ssl;
}

bool ZrRedirectInfo::operator==(const ZrRedirectionEndPoint& other) const {
  return m_host == other.m_host && m_port == other.m_port && m_ttl == other.m_ttl && m_ssl == other.m_ssl;
}

ZrRedirectionEndPoint ZrRedirectInfo::toEndPoint() const { return ZrRedirectionEndPoint(m_host, m_port, m_ttl, m_ssl); }
