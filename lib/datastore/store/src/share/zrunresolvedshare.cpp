#include "share/zrunresolvedshare.h"

#include "object/zrrecordaccess.h"

ZrUnresolvedShare::~ZrUnresolvedShare() = default;

void ZrUnresolvedShare::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeStringField(ex, "recip", m_recip);
  exchangeInt32Field(ex, "owner", m_owner);
  exchangeInt32Field(ex, "sender", m_sender);
  exchangePathField(ex, "col_path", m_colPath);
  exchangeStringField(ex, "permset_key", m_permsetKey);
}
