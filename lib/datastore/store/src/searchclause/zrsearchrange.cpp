#include "searchclause/zrsearchrange.h"

#include "object/zrrecordaccess.h"

template <>
void ZrSearchRange<int64_t>::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSignedInt32Field(ex, "op1", m_op1);
  exchangeInt64Field(ex, "v1", m_v1);
  exchangeSignedInt32Field(ex, "op2", m_op2);
  exchangeInt64Field(ex, "v2", m_v2);
}
