#include "transfer/zrclientsyncdownloadfailure.h"

#include "object/zrrecordaccess.h"

ZrClientSyncDownloadFailure::ZrClientSyncDownloadFailure() { setAccessFlags(kReportAccessFlags); }

ZrClientSyncDownloadFailure::ZrClientSyncDownloadFailure(const ZrDsId& objectDsId, const std::wstring& reason,
                                                         bool batchFailure)
    : m_objectDsId(objectDsId), m_reason(reason), m_batchFailure(batchFailure) {
  setAccessFlags(kReportAccessFlags);
}

ZrClientSyncDownloadFailure::~ZrClientSyncDownloadFailure() = default;

void ZrClientSyncDownloadFailure::exchange(ZrRecordExchange& ex) {
  ZrClientFailureReportObject::exchange(ex);
  exchangePathField(ex, "obj_dsid", m_objectDsId);
  exchangeStringField(ex, "vol_reason", m_reason);
  exchangeBoolField(ex, "batch_failure", m_batchFailure);
}
