/*
 * Stores an email address and a contact path after the fields of the base class.
 */
#include "contact/zrunresolvedcontact.h"

#include "object/zrrecordaccess.h"

ZrUnresolvedContact::~ZrUnresolvedContact() = default;

void ZrUnresolvedContact::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeStringField(ex, "email", m_email);
  exchangePathField(ex, "contact", m_contact);
}
