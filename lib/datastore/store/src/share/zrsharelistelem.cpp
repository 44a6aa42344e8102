#include "share/zrsharelistelem.h"

#include "object/zrrecordaccess.h"

ZrShareListElem::~ZrShareListElem() = default;

void ZrShareListElem::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeInt32Field(ex, "sharer_id", m_sharerId);
  exchangeInt32Field(ex, "recip_id", m_recipId);
  exchangeStringField(ex, "sharer_email", m_sharerEmail);
  exchangeStringField(ex, "recip_email", m_recipEmail);
}
