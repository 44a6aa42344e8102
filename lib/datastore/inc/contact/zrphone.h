#pragma once
// ZrPhone: one phone number of a contact, kept in the contact's "phones"
// map: the kind of number ("type"), its label ("name") and the number
// ("phone"). All three fields are optional texts, empty by default.
//
// A plain value type (copies are independent); one thread at a time.

#include <string>

#include "object/zrobject.h"

class ZrPhone : public ZrObject {
 public:
  ZrPhone() = default;
  ZrPhone(std::wstring type, std::wstring name, std::wstring phone)
      : m_type(std::move(type)), m_name(std::move(name)), m_phone(std::move(phone)) {}
  ZrPhone(const ZrPhone&) = default;
  ZrPhone& operator=(const ZrPhone&) = default;
  ~ZrPhone() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getType() const { return m_type; }
  void setType(const std::wstring& type) { m_type = type; }
  const std::wstring& getName() const { return m_name; }
  void setName(const std::wstring& name) { m_name = name; }
  const std::wstring& getPhone() const { return m_phone; }
  void setPhone(const std::wstring& phone) { m_phone = phone; }

  bool operator==(const ZrPhone& other) const {
    return m_type == other.m_type && m_name == other.m_name && m_phone == other.m_phone;
  }

 private:
  std::wstring m_type;
  std::wstring m_name;
  std::wstring m_phone;
};
