#pragma once
// ZrNameResolverMsg: the body of "NameResolver", both the request (a domain
// and either a user id or a user name) and the answer (the same domain, the
// user's id and name, and whether the user was found).
//
// Record: "domain" (text; the service's own user domain when absent, and
// always written), "id" (unsigned 32-bit; all bits set, "no id", when
// absent), "name" (text, empty when absent), "found" (boolean, false when
// absent). The id is handed out as a signed number: -1 is "no id".
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>
#include <string>

#include "object/zrobject.h"

class ZrNameResolverMsg : public ZrObject {
 public:
  // "id" of a request that names the user by name.
  static constexpr int32_t kNoId = -1;

  ZrNameResolverMsg();
  ZrNameResolverMsg(const ZrNameResolverMsg&) = default;
  ZrNameResolverMsg& operator=(const ZrNameResolverMsg&) = default;
  ~ZrNameResolverMsg() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getDomain() const { return m_domain; }
  void setDomain(const std::wstring& domain) { m_domain = domain; }
  int32_t getId() const { return static_cast<int32_t>(m_id); }
  void setId(int32_t id) { m_id = static_cast<uint32_t>(id); }
  const std::wstring& getName() const { return m_name; }
  void setName(const std::wstring& name) { m_name = name; }
  bool isFound() const { return m_found; }
  void setFound(bool found) { m_found = found; }

 private:
  std::wstring m_domain;
  uint32_t m_id = static_cast<uint32_t>(kNoId);
  std::wstring m_name;
  bool m_found = false;
};
