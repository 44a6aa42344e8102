#pragma once
// ZrLarchBetaStatus: whether the account may use the larch generation of
// the service and whether it has it enabled. One record per bucket, at the
// well-known id larchBetaStatusDsId(bucket).
//
// Record: the fields of ZrDatastoreObject, then "larch_allowed" and
// "larch_en" (bool, both required).
//
// Thread safety: none; an object belongs to one thread at a time.
// larchBetaStatusDsId may be called from any thread.

#include <cstdint>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrLarchBetaStatus : public ZrDatastoreObject {
 public:
  static constexpr char kLarchAllowedField[] = "larch_allowed";
  static constexpr char kLarchEnabledField[] = "larch_en";
  // The id component below the bucket's working id.
  static constexpr wchar_t kDsIdComponent[] = L"larch_beta";

  // Both flags false.
  ZrLarchBetaStatus() = default;
  ZrLarchBetaStatus(const ZrLarchBetaStatus&) = default;
  ZrLarchBetaStatus& operator=(const ZrLarchBetaStatus&) = default;
  ~ZrLarchBetaStatus() override;

  void exchange(ZrRecordExchange& ex) override;

  // The bucket's working id followed by "/larch_beta".
  static ZrDsId larchBetaStatusDsId(int32_t bucket);

  bool isLarchAllowed() const { return m_larchAllowed; }
  void setLarchAllowed(bool allowed) { m_larchAllowed = allowed; }
  bool isLarchEnabled() const { return m_larchEnabled; }
  void setLarchEnabled(bool enabled) { m_larchEnabled = enabled; }

 private:
  bool m_larchAllowed = false;
  bool m_larchEnabled = false;
};
