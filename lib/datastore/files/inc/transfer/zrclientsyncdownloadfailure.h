#pragma once
// ZrClientSyncDownloadFailure: the report of a downloaded record (or a whole
// batch of them) that the local volume refused to save. The download side
// of the sync creates one per refused record, with the record's DsId and
// the name of the status the volume gave, or one for a batch whose save
// failed as a whole, with no DsId, the batch's error text and the batch
// flag set.
//
// Record: the fields of ZrClientFailureReportObject, then "obj_dsid"
// (path), "vol_reason" (text) and "batch_failure" (boolean), all required.
// A new report has access flags "f" 12.
//
// Thread safety: none; a report belongs to one thread at a time.

#include <string>

#include "dsid/zrdsid.h"
#include "transfer/zrclientfailurereportobject.h"

class ZrClientSyncDownloadFailure : public ZrClientFailureReportObject {
 public:
  static constexpr uint32_t kReportAccessFlags = 12;

  // No DsId, no reason, not a batch (the factory's form).
  ZrClientSyncDownloadFailure();
  ZrClientSyncDownloadFailure(const ZrDsId& objectDsId, const std::wstring& reason, bool batchFailure);
  ~ZrClientSyncDownloadFailure() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrDsId& getObjectDsId() const { return m_objectDsId; }
  const std::wstring& getReason() const { return m_reason; }
  bool isBatchFailure() const { return m_batchFailure; }

 private:
  ZrDsId m_objectDsId;
  std::wstring m_reason;
  bool m_batchFailure = false;
};
