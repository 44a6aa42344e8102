#pragma once
// ZrClientFailureReportObject: the common base of the reports in which the
// client records its own failures for the service. Each report is stamped
// at construction with its creation time ("cfr_ts", milliseconds since
// 1970-01-01 UTC on the project clock) and carries the workspace ("cfr_ws")
// and the user ("cfr_user") it comes from; setOrigin fills both and places
// the report in that user's bucket.
//
// Record: the fields of ZrDatastoreObject, then "cfr_ts" (signed 64-bit),
// "cfr_ws" (path) and "cfr_user" (unsigned 32-bit), all required: a load
// without one throws ZrRecordException "exchange of <field> failed with
// status <status>".
//
// Thread safety: none; a report belongs to one thread at a time.

#include <cstdint>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrClientFailureReportObject : public ZrDatastoreObject {
 public:
  // "cfr_ts" is now; no workspace, user 0.
  ZrClientFailureReportObject();
  ~ZrClientFailureReportObject() override;

  void exchange(ZrRecordExchange& ex) override;

  // The report comes from the workspace and user, and is stored below the
  // working DsId of the user's bucket (the report's own "p").
  void setOrigin(const ZrDsId& workspaceDsId, uint32_t userId);

  int64_t getTimestamp() const { return m_timestamp; }
  void setTimestamp(int64_t millis) { m_timestamp = millis; }
  const ZrDsId& getWorkspaceDsId() const { return m_workspaceDsId; }
  uint32_t getUserId() const { return m_userId; }

 private:
  int64_t m_timestamp;
  ZrDsId m_workspaceDsId;
  uint32_t m_userId = 0;
};
