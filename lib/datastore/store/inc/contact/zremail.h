#pragma once
// ZrEmail: one e-mail address of a contact, kept in the contact's "emails"
// map: the kind of address ("type"), its label ("name") and the address
// ("email"). All three fields are optional texts, empty by default.
//
// A plain value type (copies are independent); one thread at a time.

#include <string>
#include <utility>

#include "contact/zrcontactentry.h"

class ZrEmail : public ZrContactEntry {
 public:
  ZrEmail() = default;
  ZrEmail(std::wstring type, std::wstring name, std::wstring email)
      : ZrContactEntry(std::move(type), std::move(name), std::move(email)) {}
  ZrEmail(const ZrEmail&) = default;
  ZrEmail& operator=(const ZrEmail&) = default;
  ~ZrEmail() override;

  const std::wstring& getEmail() const { return value(); }
  void setEmail(const std::wstring& email) { setValue(email); }

  bool operator==(const ZrEmail& other) const { return sameFields(other); }

 protected:
  const char* valueFieldName() const override { return "email"; }
};
