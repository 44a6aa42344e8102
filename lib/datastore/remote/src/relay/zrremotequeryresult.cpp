#include "relay/zrremotequeryresult.h"

#include <utility>

#include "object/zrrecordaccess.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "relay/zrrelayexchange.h"

ZrRemoteQueryResult::ZrRemoteQueryResult() = default;

ZrRemoteQueryResult::ZrRemoteQueryResult(int32_t type, std::unique_ptr<ZrRecord> record,
                                         std::unique_ptr<ZrRecordChanges> changes, bool moreComing)
    : m_record(std::move(record)), m_type(type), m_moreComing(moreComing), m_changes(std::move(changes)) {
  if (m_record) {
    int64_t changeId = 0;
    if (ZrRecordAccess::getInt64(*m_record, kChangeIdField, changeId) == ZrRecordAccess::kFound) {
      m_changeId = changeId;
    }
  }
}

ZrRemoteQueryResult::ZrRemoteQueryResult(int32_t type) : m_type(type) {}

ZrRemoteQueryResult::ZrRemoteQueryResult(const ZrPath& path, int64_t changeId, bool moreComing)
    : m_type(kAccessRevoked), m_moreComing(moreComing), m_path(path), m_changeId(changeId) {}

ZrRemoteQueryResult::~ZrRemoteQueryResult() = default;

void ZrRemoteQueryResult::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  zr_relay::exchangeNullableRecordField(ex, "DsObjRec", m_record, zr_relay::kDsObjRecFlags);
  exchangeSignedInt32Field(ex, "type", m_type);
  exchangeBoolField(ex, "moreComing", m_moreComing);
  exchangeObjectField(ex, "changes", m_changes);
  exchangePathField(ex, "path", m_path);
  exchangeInt64Field(ex, "chid", m_changeId);
  exchangeInt32FieldWithDefault(ex, "status", m_status, 0, ZrRecordAccess::kKeepFlags);
  exchangeInt32FieldWithDefault(ex, "res_count", m_resultCount, kNoCount, ZrRecordAccess::kKeepFlags);
}

std::unique_ptr<ZrRecord> ZrRemoteQueryResult::releaseRecord() { return std::move(m_record); }

std::unique_ptr<ZrRecordChanges> ZrRemoteQueryResult::releaseChanges() { return std::move(m_changes); }
