#pragma once
// ZrShareListElem: one member of a share list, as the service reports it:
// who shares ("sharer_id", "sharer_email") with whom ("recip_id",
// "recip_email"). User ids are -1 for none. All four fields are required.
//
// Thread safety: none; one thread at a time.

#include <cstdint>
#include <string>

#include "dsobject/zrdatastoreobject.h"

class ZrShareListElem : public ZrDatastoreObject {
 public:
  ZrShareListElem() = default;
  ZrShareListElem(const ZrShareListElem&) = default;
  ZrShareListElem& operator=(const ZrShareListElem&) = default;
  ~ZrShareListElem() override;

  void exchange(ZrRecordExchange& ex) override;

  int32_t getSharerId() const { return static_cast<int32_t>(m_sharerId); }
  void setSharerId(int32_t id) { m_sharerId = static_cast<uint32_t>(id); }
  int32_t getRecipId() const { return static_cast<int32_t>(m_recipId); }
  void setRecipId(int32_t id) { m_recipId = static_cast<uint32_t>(id); }
  const std::wstring& getSharerEmail() const { return m_sharerEmail; }
  void setSharerEmail(const std::wstring& email) { m_sharerEmail = email; }
  const std::wstring& getRecipEmail() const { return m_recipEmail; }
  void setRecipEmail(const std::wstring& email) { m_recipEmail = email; }

 private:
  uint32_t m_sharerId = 0xFFFFFFFFu;
  uint32_t m_recipId = 0xFFFFFFFFu;
  std::wstring m_sharerEmail;
  std::wstring m_recipEmail;
};
