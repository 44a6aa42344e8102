#include "change/zrchange.h"

#include "object/zrrecordaccess.h"
#include "record/zrobjecttype.h"

void ZrChange::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt64Field(ex, "c_tc", m_timeOfChange);
  exchangeInt32Field(ex, "c_u", m_user);
  // Local fields: synchronisation never takes them over.
  exchangeBoolFieldWithDefault(ex, "c_pr", m_flag, false, ZrRecordField::kLocal);
  exchangeInt64FieldWithDefault(ex, "c_local_pt", m_processedTime, 0, ZrRecordField::kLocal);
  if (!ex.isLoading()) {
    // The kind travels with the entry so that a history can rebuild it.
    ZrRecordAccess::setString(ex.record(), "c_t", getObjectType().getTypePath(), ZrRecordAccess::kKeepFlags);
  }
}
