/*
 * Exchanges an entry's type, name and value; the value's field name comes from valueFieldName(),
 * so it is not fixed here.
 */
#include "contact/zrcontactentry.h"

#include "object/zrrecordaccess.h"

ZrContactEntry::~ZrContactEntry() = default;

void ZrContactEntry::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringFieldWithDefault(ex, "type", m_type, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, "name", m_name, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, valueFieldName(), m_value, ZrRecordAccess::kKeepFlags);
}
