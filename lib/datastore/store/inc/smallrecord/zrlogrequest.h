#pragma once
// ZrLogRequest: a request to one computer (workspace) to upload its logs,
// and perhaps its audit data too. The service sets the request up; the
// client carries the values without giving them a meaning of its own.
//
// Record: the fields of ZrDatastoreObject, then "workspaceId" (required
// text), "pending" (the request is still open) and "auditToo" (optional
// booleans, default false).
//
// Thread safety: none; an object belongs to one thread at a time.

#include <string>

#include "dsobject/zrdatastoreobject.h"

class ZrLogRequest : public ZrDatastoreObject {
 public:
  ZrLogRequest() = default;
  ZrLogRequest(const ZrLogRequest&) = default;
  ZrLogRequest& operator=(const ZrLogRequest&) = default;
  ~ZrLogRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getWorkspaceId() const { return m_workspaceId; }
  void setWorkspaceId(const std::wstring& workspaceId) { m_workspaceId = workspaceId; }
  bool isPending() const { return m_pending; }
  void setPending(bool pending) { m_pending = pending; }
  bool isAuditToo() const { return m_auditToo; }
  void setAuditToo(bool auditToo) { m_auditToo = auditToo; }

 private:
  std::wstring m_workspaceId;
  bool m_pending = false;
  bool m_auditToo = false;
};
