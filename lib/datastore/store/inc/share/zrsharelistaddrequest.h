#pragma once
// ZrShareListAddRequest: asks the service to add a recipient ("recip_name",
// lower case) to a share with the permission set of "permset_key", and to
// send an invitation with the personal message "email_msg" when
// "send_email" is set. Its targets enter the collections' "pending_shares"
// vectors.
//
// Thread safety: none; one thread at a time.

#include <string>

#include "share/zrsharerequestbase.h"

class ZrShareListAddRequest : public ZrShareRequestBase {
 public:
  ZrShareListAddRequest();
  ZrShareListAddRequest(const ZrShareListAddRequest&) = default;
  ZrShareListAddRequest& operator=(const ZrShareListAddRequest&) = default;
  ~ZrShareListAddRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  // Copies the name and lower-cases A-Z.
  void setRecipName(const std::wstring& name);
  void setPermsetKey(const std::wstring& key) { m_permsetKey = key; }
  void setEmailMsg(const std::wstring& message) { m_emailMsg = message; }

  const std::wstring& getRecipName() const { return m_recipName; }
  const std::wstring& getPermsetKey() const { return m_permsetKey; }
  const std::wstring& getEmailMsg() const { return m_emailMsg; }
  bool getSendEmail() const { return m_sendEmail; }
  void setSendEmail(bool send) { m_sendEmail = send; }
  bool isNotified() const { return m_notified; }
  void setNotified(bool notified) { m_notified = notified; }

 private:
  std::wstring m_recipName;
  std::wstring m_permsetKey;
  bool m_sendEmail = false;
  bool m_notified = false;
  std::wstring m_emailMsg;
};
