#pragma once
// ZrAuthToken: who performs a datastore operation. Every volume operation
// carries one; the local volume checks access with its user id and roles,
// relay messages carry it to the service, and log lines print it
// (toString). Besides the seven fields of its record form (domain, display
// name, user id, roles, IP address, agent name, agent host info) it carries
// the session key that a datastore session draws to pick a remote volume's
// channel; the key is not part of the record.
//
// Copy construction copies everything, the session key included; assignment
// copies the seven record fields and leaves the target's session key as it
// is (a session assigns the caller's token, then sets its own key).
//
// Thread safety: none; each session keeps its own copy.

#include <cstdint>
#include <string>

#include "object/zrobject.h"

class ZrAuthToken : public ZrObject {
 public:
  // The role bit of a super user: every bucket, and reserving DsIds on the
  // local volume.
  static constexpr int32_t kSuperUserRole = 4;
  static constexpr wchar_t kLocalDomain[] = L"(local)";
  static constexpr wchar_t kLocalIPAddress[] = L"127.0.0.1";
  static constexpr wchar_t kUnknownAgent[] = L"(unknown)";

  ZrAuthToken();
  ZrAuthToken(const ZrAuthToken& other) = default;
  // Copies the record fields; the session key stays.
  ZrAuthToken& operator=(const ZrAuthToken& other);
  ~ZrAuthToken() override;

  void exchange(ZrRecordExchange& ex) override;

  // Empties domain and display name and zeroes user id, roles and session
  // key; IP address and the agent fields stay.
  void clear();

  // "{userid=<id> display=<name> roles=<roles> agent=<agent>
  // host_info=<host info> ip=<address>}"; the domain is not printed.
  std::wstring toString() const;

  const std::wstring& getDomain() const { return m_domain; }
  void setDomain(const std::wstring& domain) { m_domain = domain; }
  const std::wstring& getDisplayName() const { return m_displayName; }
  void setDisplayName(const std::wstring& name) { m_displayName = name; }
  int32_t getUserId() const { return static_cast<int32_t>(m_userId); }
  void setUserId(int32_t userId) { m_userId = static_cast<uint32_t>(userId); }
  int32_t getRoles() const { return static_cast<int32_t>(m_roles); }
  void setRoles(int32_t roles) { m_roles = static_cast<uint32_t>(roles); }
  bool isSuperUser() const { return (m_roles & kSuperUserRole) != 0; }
  const std::wstring& getIPAddress() const { return m_ipAddress; }
  void setIPAddress(const std::wstring& address) { m_ipAddress = address; }
  const std::wstring& getAgentName() const { return m_agentName; }
  void setAgentName(const std::wstring& name) { m_agentName = name; }
  const std::wstring& getAgentHostInfo() const { return m_agentHostInfo; }
  void setAgentHostInfo(const std::wstring& info) { m_agentHostInfo = info; }
  uint32_t getSessionKey() const { return m_sessionKey; }
  void setSessionKey(uint32_t key) { m_sessionKey = key; }

 private:
  std::wstring m_domain;
  std::wstring m_displayName;
  uint32_t m_userId = 0;
  uint32_t m_roles = 0;
  std::wstring m_ipAddress;
  std::wstring m_agentName;
  std::wstring m_agentHostInfo;
  uint32_t m_sessionKey = 0;
};
