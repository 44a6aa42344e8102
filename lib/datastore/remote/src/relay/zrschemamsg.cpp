#include "relay/zrschemamsg.h"

#include "object/zrrecordaccess.h"

ZrSchemaMsg::~ZrSchemaMsg() = default;

void ZrSchemaMsg::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt32Field(ex, "schema_vers", m_schemaVersion);
}
