#pragma once
// ZrShareUpdateNotificationRequest: asks the service to mail the members of
// the share of "permset_key" about a change ("email_body"), with a copy to
// the sender when "cc_sender" is set. It has no target vector: adding a
// target only lists it.
//
// Thread safety: none; one thread at a time.

#include <string>

#include "share/zrsharerequestbase.h"

class ZrShareUpdateNotificationRequest : public ZrShareRequestBase {
 public:
  ZrShareUpdateNotificationRequest() = default;
  ZrShareUpdateNotificationRequest(const ZrShareUpdateNotificationRequest&) = default;
  ZrShareUpdateNotificationRequest& operator=(const ZrShareUpdateNotificationRequest&) = default;
  ~ZrShareUpdateNotificationRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  bool getCcSender() const { return m_ccSender; }
  void setCcSender(bool cc) { m_ccSender = cc; }
  const std::wstring& getEmailBody() const { return m_emailBody; }
  void setEmailBody(const std::wstring& body) { m_emailBody = body; }
  const std::wstring& getPermsetKey() const { return m_permsetKey; }
  void setPermsetKey(const std::wstring& key) { m_permsetKey = key; }

 private:
  bool m_ccSender = false;
  std::wstring m_emailBody;
  std::wstring m_permsetKey;
};
