#include "volume/zrquotapool.h"

#include "object/zrrecordaccess.h"

void ZrQuotaPool::exchange(ZrRecordExchange& ex) {
  ZrCollection::exchange(ex);
  exchangeInt64FieldWithDefault(ex, "ts", m_ts, 0, ZrRecordAccess::kKeepFlags);
  exchangeInt64FieldWithDefault(ex, "ps", m_ps, 0, ZrRecordAccess::kKeepFlags);
  exchangeInt64FieldWithDefault(ex, "cs", m_cs, 0, ZrRecordAccess::kKeepFlags);
}
