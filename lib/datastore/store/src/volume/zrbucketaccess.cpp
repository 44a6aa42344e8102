#include "volume/zrbucketaccess.h"

#include "object/zrrecordaccess.h"

ZrBucketAccess::ZrBucketAccess() { setAccessFlags(kBucketAccessFlags); }

ZrBucketAccess::~ZrBucketAccess() = default;

void ZrBucketAccess::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeBoolField(ex, kWritesEnabledField, m_writesEnabled);
}
