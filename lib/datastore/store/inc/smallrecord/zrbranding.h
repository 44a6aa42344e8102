#pragma once
// ZrBranding: the brand under which the account is shown. The desktop
// application reads the brand name to pick its branded look; the volume
// syncers bring the record first (sync priority 5000 instead of the usual
// 2000).
//
// Record: the fields of ZrDatastoreObject, then "bn", the brand name,
// trimmed and in lower case (optional, default ""; a new record holds
// "nimbulark", so it is always written).
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <string>

#include "dsobject/zrdatastoreobject.h"

class ZrBranding : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kBrandingSyncPriority = 5000;

  ZrBranding();
  ZrBranding(const ZrBranding&) = default;
  ZrBranding& operator=(const ZrBranding&) = default;
  ~ZrBranding() override;

  void exchange(ZrRecordExchange& ex) override;

  std::wstring getBrandName() const { return m_brandName; }

 private:
  std::wstring m_brandName;
};
