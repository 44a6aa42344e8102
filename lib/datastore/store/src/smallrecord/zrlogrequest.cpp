#include "smallrecord/zrlogrequest.h"

#include "object/zrrecordaccess.h"

ZrLogRequest::~ZrLogRequest() = default;

void ZrLogRequest::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeStringField(ex, "workspaceId", m_workspaceId);
  exchangeBoolFieldWithDefault(ex, "pending", m_pending, false, ZrRecordAccess::kKeepFlags);
  exchangeBoolFieldWithDefault(ex, "auditToo", m_auditToo, false, ZrRecordAccess::kKeepFlags);
}
