#pragma once
// ZrFolderSyncRequest: the request that another of the user's computers
// sync a root folder (see ZrFolderSyncRequestBase), naming also the source
// workspace: the computer whose copy of the folder the request is about.
//
// Record: the fields of ZrFolderSyncRequestBase, then "src_ws_id" (path,
// required).
//
// Thread safety: none; a request belongs to one thread at a time.

#include "dsid/zrdsid.h"
#include "syncrequest/zrfoldersyncrequestbase.h"

class ZrFolderSyncRequest : public ZrFolderSyncRequestBase {
 public:
  static constexpr char kSourceWorkspaceIdField[] = "src_ws_id";

  // Every id empty, not displayed.
  ZrFolderSyncRequest() = default;
  ZrFolderSyncRequest(const ZrFolderSyncRequest&) = default;
  ZrFolderSyncRequest& operator=(const ZrFolderSyncRequest&) = default;
  ~ZrFolderSyncRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrDsId& getSourceWorkspaceId() const { return m_sourceWorkspaceId; }
  void setSourceWorkspaceId(const ZrDsId& workspace) { m_sourceWorkspaceId = workspace; }

 private:
  ZrDsId m_sourceWorkspaceId;
};
