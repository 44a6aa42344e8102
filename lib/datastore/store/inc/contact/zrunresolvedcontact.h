#pragma once
// ZrUnresolvedContact: an e-mail address ("email") that still has to be
// matched to a registered user, with the contact it belongs to ("contact").
// Both fields are required.
//
// Thread safety: none; one thread at a time.

#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrUnresolvedContact : public ZrDatastoreObject {
 public:
  ZrUnresolvedContact() = default;
  ZrUnresolvedContact(const ZrUnresolvedContact&) = default;
  ZrUnresolvedContact& operator=(const ZrUnresolvedContact&) = default;
  ~ZrUnresolvedContact() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getEmail() const { return m_email; }
  void setEmail(const std::wstring& email) { m_email = email; }
  const ZrDsId& getContact() const { return m_contact; }
  void setContact(const ZrDsId& contact) { m_contact = contact; }

 private:
  std::wstring m_email;
  ZrDsId m_contact;
};
