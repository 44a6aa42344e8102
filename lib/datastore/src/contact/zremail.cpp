/*
 * Exchanges an email's type, name and email text after the base object's fields, passing
 * kKeepFlags for each of them.
 */
#include "contact/zremail.h"

#include "object/zrrecordaccess.h"

ZrEmail::~ZrEmail() = default;

void ZrEmail::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringFieldWithDefault(ex, "type", m_type, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, "name", m_name, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, "email", m_email, ZrRecordAccess::kKeepFlags);
}
