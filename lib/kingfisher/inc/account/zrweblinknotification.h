#pragma once
// ZrWebLinkNotification: a request, saved by the client, that asks the
// service to e-mail a public link to its recipients; the desktop application
// watches the record for the request's completion.
//
// Record: the fields of ZrDatastoreObject, then, all optional:
// "recipient_list" (list of ZrWebLinkRecipient; a missing field loads as an
// empty list, an existing one is always rewritten and a missing one created
// only for a list that is not empty; loading stops at the first entry that
// is missing or cannot be loaded), "email_msg" (text: the message to include),
// "pub_link" (text: the public link) and "link_dsid" (path: the item the
// link shows).
//
// Thread safety: none; an object belongs to one thread at a time.

#include <string>
#include <vector>

#include "account/zrweblinkrecipient.h"
#include "dsobject/zrdatastoreobject.h"

class ZrWebLinkNotification : public ZrDatastoreObject {
 public:
  static constexpr char kRecipientListField[] = "recipient_list";
  static constexpr char kEmailMessageField[] = "email_msg";
  static constexpr char kPublicLinkField[] = "pub_link";
  static constexpr char kLinkDsIdField[] = "link_dsid";

  // No recipients, empty texts and id.
  ZrWebLinkNotification() = default;
  ZrWebLinkNotification(const ZrWebLinkNotification&) = default;
  ZrWebLinkNotification& operator=(const ZrWebLinkNotification&) = default;
  ~ZrWebLinkNotification() override;

  void exchange(ZrRecordExchange& ex) override;

  // Appends a copy of the recipient and returns true, unless its address is
  // invalid (ZrWebLinkRecipient::hasValidEmail): then the list stays as it
  // was, an error is logged on "libclient.ZrWebLinkNotification" and the
  // result is false. A request normally has one recipient; each further one
  // is stored too, with a logged warning.
  bool addRecipient(const ZrWebLinkRecipient& recipient);

  const std::vector<ZrWebLinkRecipient>& getRecipients() const { return m_recipients; }
  const std::wstring& getEmailMessage() const { return m_emailMessage; }
  void setEmailMessage(const std::wstring& message) { m_emailMessage = message; }
  const std::wstring& getPublicLink() const { return m_publicLink; }
  void setPublicLink(const std::wstring& link) { m_publicLink = link; }
  const ZrDsId& getLinkDsId() const { return m_linkDsId; }
  void setLinkDsId(const ZrDsId& dsId) { m_linkDsId = dsId; }

 private:
  std::vector<ZrWebLinkRecipient> m_recipients;
  std::wstring m_emailMessage;
  std::wstring m_publicLink;
  ZrDsId m_linkDsId;
};
