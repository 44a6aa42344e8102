#pragma once
// ZrPhone: one phone number of a contact, kept in the contact's "phones"
// map: the kind of number ("type"), its label ("name") and the number
// ("phone"). All three fields are optional texts, empty by default.
//
// A plain value type (copies are independent); one thread at a time.

#include <string>
#include <utility>

#include "contact/zrcontactentry.h"

class ZrPhone : public ZrContactEntry {
 public:
  ZrPhone() = default;
  ZrPhone(std::wstring type, std::wstring name, std::wstring phone)
      : ZrContactEntry(std::move(type), std::move(name), std::move(phone)) {}
  ZrPhone(const ZrPhone&) = default;
  ZrPhone& operator=(const ZrPhone&) = default;
  ~ZrPhone() override;

  const std::wstring& getPhone() const { return value(); }
  void setPhone(const std::wstring& phone) { setValue(phone); }

  bool operator==(const ZrPhone& other) const { return sameFields(other); }

 protected:
  const char* valueFieldName() const override { return "phone"; }
};
