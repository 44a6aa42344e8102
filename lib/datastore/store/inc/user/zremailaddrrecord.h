#pragma once
// ZrEmailAddrRecord: one e-mail address of a registered user, kept in the
// user's "email_addrs" map under the address itself: the address in lower
// case ("addr") and three flags, "verified", "primary" (the user's primary
// address) and "resolved". All four fields are required.
//
// A plain value type (copies are independent); one thread at a time.

#include <string>

#include "object/zrobject.h"

class ZrEmailAddrRecord : public ZrObject {
 public:
  ZrEmailAddrRecord() = default;
  ZrEmailAddrRecord(const ZrEmailAddrRecord&) = default;
  ZrEmailAddrRecord& operator=(const ZrEmailAddrRecord&) = default;
  ~ZrEmailAddrRecord() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getAddr() const { return m_addr; }
  void setAddr(const std::wstring& addr) { m_addr = addr; }
  bool isVerified() const { return m_verified; }
  void setVerified(bool verified) { m_verified = verified; }
  bool isPrimary() const { return m_primary; }
  void setPrimary(bool primary) { m_primary = primary; }
  bool isResolved() const { return m_resolved; }
  void setResolved(bool resolved) { m_resolved = resolved; }

  bool operator==(const ZrEmailAddrRecord& other) const {
    return m_addr == other.m_addr && m_verified == other.m_verified && m_primary == other.m_primary &&
           m_resolved == other.m_resolved;
  }

 private:
  std::wstring m_addr;
  bool m_verified = false;
  bool m_primary = false;
  bool m_resolved = false;
};
