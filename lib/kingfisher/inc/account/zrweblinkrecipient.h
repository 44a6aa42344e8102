#pragma once
// ZrWebLinkRecipient: one recipient of a public-link e-mail request
// (ZrWebLinkNotification); it lives only inside such a request, so it is a
// plain object, not a datastore object.
//
// Record: "email", "first_name", "last_name", each text, optional, empty by
// default.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <string>
#include <utility>

#include "object/zrobject.h"

class ZrWebLinkRecipient : public ZrObject {
 public:
  static constexpr char kEmailField[] = "email";
  static constexpr char kFirstNameField[] = "first_name";
  static constexpr char kLastNameField[] = "last_name";

  ZrWebLinkRecipient() = default;
  ZrWebLinkRecipient(std::wstring email, std::wstring firstName, std::wstring lastName)
      : m_email(std::move(email)), m_firstName(std::move(firstName)), m_lastName(std::move(lastName)) {}
  ZrWebLinkRecipient(const ZrWebLinkRecipient&) = default;
  ZrWebLinkRecipient& operator=(const ZrWebLinkRecipient&) = default;

  void exchange(ZrRecordExchange& ex) override;

  // Whether the address holds exactly one '@' that is neither its first nor
  // its last character; nothing else is checked. An invalid address is
  // logged at debug level 1 on "libclient.ZrWebLinkRecipient".
  bool hasValidEmail() const;

  const std::wstring& getEmail() const { return m_email; }
  void setEmail(const std::wstring& email) { m_email = email; }
  const std::wstring& getFirstName() const { return m_firstName; }
  void setFirstName(const std::wstring& name) { m_firstName = name; }
  const std::wstring& getLastName() const { return m_lastName; }
  void setLastName(const std::wstring& name) { m_lastName = name; }

 private:
  std::wstring m_email;
  std::wstring m_firstName;
  std::wstring m_lastName;
};
