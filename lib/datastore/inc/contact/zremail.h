#pragma once
// ZrEmail: one e-mail address of a contact, kept in the contact's "emails"
// map: the kind of address ("type"), its label ("name") and the address
// ("email"). All three fields are optional texts, empty by default.
//
// A plain value type (copies are independent); one thread at a time.

#include <string>

#include "object/zrobject.h"

class ZrEmail : public ZrObject {
 public:
  ZrEmail() = default;
  ZrEmail(std::wstring type, std::wstring name, std::wstring email)
      : m_type(std::move(type)), m_name(std::move(name)), m_email(std::move(email)) {}
  ZrEmail(const ZrEmail&) = default;
  ZrEmail& operator=(const ZrEmail&) = default;
  ~ZrEmail() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getType() const { return m_type; }
  void setType(const std::wstring& type) { m_type = type; }
  const std::wstring& getName() const { return m_name; }
  void setName(const std::wstring& name) { m_name = name; }
  const std::wstring& getEmail() const { return m_email; }
  void setEmail(const std::wstring& email) { m_email = email; }

  bool operator==(const ZrEmail& other) const {
    return m_type == other.m_type && m_name == other.m_name && m_email == other.m_email;
  }

 private:
  std::wstring m_type;
  std::wstring m_name;
  std::wstring m_email;
};
