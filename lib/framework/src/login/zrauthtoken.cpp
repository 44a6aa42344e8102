#include "login/zrauthtoken.h"

#include <sstream>

#include "object/zrrecordaccess.h"

ZrAuthToken::ZrAuthToken()
    : m_domain(kLocalDomain),
      m_ipAddress(kLocalIPAddress),
      m_agentName(kUnknownAgent),
      m_agentHostInfo(kUnknownAgent) {}

ZrAuthToken& ZrAuthToken::operator=(const ZrAuthToken& other) {
  if (this == &other) return *this;
  ZrObject::operator=(other);
  m_domain = other.m_domain;
  m_displayName = other.m_displayName;
  m_userId = other.m_userId;
  m_roles = other.m_roles;
  m_ipAddress = other.m_ipAddress;
  m_agentName = other.m_agentName;
  m_agentHostInfo = other.m_agentHostInfo;
  return *this;
}

ZrAuthToken::~ZrAuthToken() = default;

void ZrAuthToken::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringField(ex, "domain", m_domain);
  exchangeStringField(ex, "displayName", m_displayName);
  exchangeInt32Field(ex, "userId", m_userId);
  exchangeInt32Field(ex, "roles", m_roles);
  exchangeStringField(ex, "IPAddress", m_ipAddress);
  exchangeStringField(ex, "agentName", m_agentName);
  exchangeStringFieldWithDefault(ex, "agentHostInfo", m_agentHostInfo, ZrRecordAccess::kKeepFlags);
}

void ZrAuthToken::clear() {
  m_domain.clear();
  m_displayName.clear();
  m_userId = 0;
  m_roles = 0;
  m_sessionKey = 0;
}

std::wstring ZrAuthToken::toString() const {
  std::wostringstream os;
  os << L"{userid=" << getUserId() << L" display=" << m_displayName << L" roles=" << getRoles() << L" agent="
     << m_agentName << L" host_info=" << m_agentHostInfo << L" ip=" << m_ipAddress << L"}";
  return os.str();
}
