#pragma once
// ZrDatastoreRedirectInfo: the connection manager's redirect target as the
// client library keeps it in the local datastore, so that a redirect
// outlives the process. There is one such object, at the root bucket's
// working DsId with "redirect_info" appended; its access flags are 12
// (read and write) instead of the usual 15.
//
// Record: the fields of ZrDatastoreObject, then "redirect" (ZrRedirectInfo
// sub-record, optional, default an empty ZrRedirectInfo).
//
// Thread safety: none; an object belongs to one thread at a time. The
// constructor asks the process-wide DsId manager for the DsId.

#include <cstdint>

#include "dsobject/zrdatastoreobject.h"
#include "handshake/zrredirectinfo.h"

class ZrDatastoreRedirectInfo : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kRedirectAccessFlags = kReadAccessFlag | kWriteAccessFlag;

  ZrDatastoreRedirectInfo();
  ZrDatastoreRedirectInfo(const ZrDatastoreRedirectInfo&) = default;
  ZrDatastoreRedirectInfo& operator=(const ZrDatastoreRedirectInfo&) = default;
  ~ZrDatastoreRedirectInfo() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrRedirectInfo& getRedirect() const { return m_redirect; }
  void setRedirect(const ZrRedirectInfo& redirect) { m_redirect = redirect; }

 private:
  ZrRedirectInfo m_redirect;
};
