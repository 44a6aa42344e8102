#include "smallrecord/zrbranding.h"

#include "contact/zrcontactutil.h"
#include "object/zrrecordaccess.h"

ZrBranding::ZrBranding() : m_brandName(L"nimbulark") {
  // The default goes through the same steps as any brand name.
  trimWhitespace(m_brandName);
  toLowerInPlace(m_brandName);
  setSyncPriority(kBrandingSyncPriority);
}

ZrBranding::~ZrBranding() = default;

void ZrBranding::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeStringFieldWithDefault(ex, "bn", m_brandName, ZrRecordAccess::kKeepFlags);
}
