#pragma once
// ZrUnresolvedShare: a share offered to an address ("recip") that is not yet
// a registered user: the owner and sender user ids (-1 for none), the
// shared collection ("col_path") and the key of the permission set granted
// ("permset_key"). All fields are required.
//
// Thread safety: none; one thread at a time.

#include <cstdint>
#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrUnresolvedShare : public ZrDatastoreObject {
 public:
  ZrUnresolvedShare() = default;
  ZrUnresolvedShare(const ZrUnresolvedShare&) = default;
  ZrUnresolvedShare& operator=(const ZrUnresolvedShare&) = default;
  ~ZrUnresolvedShare() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getRecip() const { return m_recip; }
  void setRecip(const std::wstring& recip) { m_recip = recip; }
  int32_t getOwner() const { return static_cast<int32_t>(m_owner); }
  void setOwner(int32_t id) { m_owner = static_cast<uint32_t>(id); }
  int32_t getSender() const { return static_cast<int32_t>(m_sender); }
  void setSender(int32_t id) { m_sender = static_cast<uint32_t>(id); }
  const ZrDsId& getColPath() const { return m_colPath; }
  void setColPath(const ZrDsId& colPath) { m_colPath = colPath; }
  const std::wstring& getPermsetKey() const { return m_permsetKey; }
  void setPermsetKey(const std::wstring& key) { m_permsetKey = key; }

 private:
  std::wstring m_recip;
  uint32_t m_owner = 0xFFFFFFFFu;
  uint32_t m_sender = 0xFFFFFFFFu;
  ZrDsId m_colPath;
  std::wstring m_permsetKey;
};
