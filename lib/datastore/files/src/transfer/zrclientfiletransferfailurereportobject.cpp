#include "transfer/zrclientfiletransferfailurereportobject.h"

#include "object/zrrecordaccess.h"

namespace {
namespace cftfro {
constexpr const char kFailuresField[] = "failures";
constexpr uint8_t kKeep = ZrRecordAccess::kKeepFlags;
}  // namespace cftfro
}  // namespace

ZrClientFileTransferFailureReportObject::FailureInfo::~FailureInfo() = default;

void ZrClientFileTransferFailureReportObject::FailureInfo::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSignedInt32Field(ex, "status", m_status);
  exchangeInt32Field(ex, "count", m_count);
}

ZrClientFileTransferFailureReportObject::~ZrClientFileTransferFailureReportObject() = default;

void ZrClientFileTransferFailureReportObject::exchange(ZrRecordExchange& ex) {
  ZrClientFailureReportObject::exchange(ex);
  exchangePathField(ex, "group_id", m_groupId);
  exchangeStringField(ex, "version_key", m_versionKey);
  exchangeStringField(ex, "descr", m_description);
  exchangeInt64FieldWithDefault(ex, "time_span", m_timeSpanMillis, 0, cftfro::kKeep);
  exchangeSignedInt32Field(ex, "weight_threshold", m_weightThreshold);
  exchangeInt64FieldWithDefault(ex, "filure_since", m_failureSince, 0, cftfro::kKeep);
  if (!ex.isLoading()) {
    exchangeObjectVectorField(ex, cftfro::kFailuresField, m_failures);
    return;
  }
  // Unlike the other lists of reports, a missing list is an empty one.
  m_failures.clear();
  const int status =
      ZrRecordAccess::getVector(ex.record(), cftfro::kFailuresField, [this](const ZrRecordField& field) -> bool {
        FailureInfo info;
        if (!ZrRecordAccess::loadObject(field, info)) return false;
        m_failures.push_back(info);
        return true;
      });
  if (status != ZrRecordAccess::kFound && status != ZrRecordAccess::kMissing) {
    ZrRecordAccess::throwExchangeFailed(cftfro::kFailuresField, status);
  }
}
