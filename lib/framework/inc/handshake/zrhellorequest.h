#pragma once
// ZrHelloRequest: the body of the "zr.hello" request that opens the
// handshake on a connection's protocol channel: who logs in, in which
// domain, and the agent that speaks (a capability with the key
// "pellucrow.agent").
//
// Record: "username", "domain" (text) and "agentInfo" (ZrCapability
// sub-record), all required.
//
// Thread safety: none; a plain value used by one thread at a time.

#include <string>

#include "handshake/zrcapability.h"
#include "object/zrobject.h"

class ZrHelloRequest : public ZrObject {
 public:
  ZrHelloRequest() = default;
  ZrHelloRequest(const ZrHelloRequest&) = default;
  ZrHelloRequest& operator=(const ZrHelloRequest&) = default;
  ~ZrHelloRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getUsername() const { return m_username; }
  void setUsername(const std::wstring& username) { m_username = username; }
  const std::wstring& getDomain() const { return m_domain; }
  void setDomain(const std::wstring& domain) { m_domain = domain; }
  const ZrCapability& getAgentInfo() const { return m_agentInfo; }
  void setAgentInfo(const ZrCapability& agentInfo) { m_agentInfo = agentInfo; }

 private:
  std::wstring m_username;
  std::wstring m_domain;
  ZrCapability m_agentInfo;
};
