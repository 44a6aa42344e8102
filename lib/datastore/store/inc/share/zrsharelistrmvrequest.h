#pragma once
// ZrShareListRmvRequest: asks the service to remove a recipient
// ("recip_name", lower case) from the share of "permset_key", optionally
// telling them by e-mail ("send_email", false when absent). Its targets
// enter the collections' "pending_unshares" vectors.
//
// Thread safety: none; one thread at a time.

#include <string>

#include "share/zrsharerequestbase.h"

class ZrShareListRmvRequest : public ZrShareRequestBase {
 public:
  ZrShareListRmvRequest();
  ZrShareListRmvRequest(const ZrShareListRmvRequest&) = default;
  ZrShareListRmvRequest& operator=(const ZrShareListRmvRequest&) = default;
  ~ZrShareListRmvRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  // Copies the name and lower-cases A-Z.
  void setRecipName(const std::wstring& name);
  void setPermsetKey(const std::wstring& key) { m_permsetKey = key; }

  const std::wstring& getRecipName() const { return m_recipName; }
  const std::wstring& getPermsetKey() const { return m_permsetKey; }
  bool getSendEmail() const { return m_sendEmail; }
  void setSendEmail(bool send) { m_sendEmail = send; }

 private:
  std::wstring m_recipName;
  std::wstring m_permsetKey;
  bool m_sendEmail = false;
};
