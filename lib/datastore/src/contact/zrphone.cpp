/*
 * Exchanges a phone's type, name and phone text after the base object's fields, passing kKeepFlags
 * for each of them.
 */
#include "contact/zrphone.h"

#include "object/zrrecordaccess.h"

ZrPhone::~ZrPhone() = default;

void ZrPhone::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringFieldWithDefault(ex, "type", m_type, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, "name", m_name, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, "phone", m_phone, ZrRecordAccess::kKeepFlags);
}
