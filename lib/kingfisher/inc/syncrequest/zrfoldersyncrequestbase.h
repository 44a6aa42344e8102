#pragma once
// ZrFolderSyncRequestBase: one of the user's computers asking another to
// sync a folder. A request names the folder, the workspace asked to sync it
// and the workspace the request was made on, and tells whether it has been
// shown to the user. The desktop application creates, answers and removes
// requests; its kinds are ZrFolderSyncRequest (a root folder, with the
// source workspace), ZrSharedFolderSyncRequest and
// ZrSharedFolderAutoSyncRequest (a shared folder, asked for by the user or
// automatically), which add no field of their own.
//
// Record: the fields of ZrDatastoreObject, then "folder_id" (path,
// required), "dest_ws_id" (path, required), "origin_ws_id" (path, optional:
// missing loads as the empty id, which a new request does not write) and
// "is_displayed" (bool, required), all with the flags of a new field.
//
// Thread safety: none; a request belongs to one thread at a time.

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrFolderSyncRequestBase : public ZrDatastoreObject {
 public:
  static constexpr char kFolderIdField[] = "folder_id";
  static constexpr char kDestWorkspaceIdField[] = "dest_ws_id";
  static constexpr char kOriginWorkspaceIdField[] = "origin_ws_id";
  static constexpr char kDisplayedField[] = "is_displayed";

  // Every id empty, not displayed.
  ZrFolderSyncRequestBase() = default;
  ZrFolderSyncRequestBase(const ZrFolderSyncRequestBase&) = default;
  ZrFolderSyncRequestBase& operator=(const ZrFolderSyncRequestBase&) = default;
  ~ZrFolderSyncRequestBase() override;

  void exchange(ZrRecordExchange& ex) override;

  // The folder to be synced.
  const ZrDsId& getFolderId() const { return m_folderId; }
  void setFolderId(const ZrDsId& folder) { m_folderId = folder; }
  // The workspace asked to sync the folder.
  const ZrDsId& getDestWorkspaceId() const { return m_destWorkspaceId; }
  void setDestWorkspaceId(const ZrDsId& workspace) { m_destWorkspaceId = workspace; }
  // The workspace the request was made on.
  const ZrDsId& getOriginWorkspaceId() const { return m_originWorkspaceId; }
  void setOriginWorkspaceId(const ZrDsId& workspace) { m_originWorkspaceId = workspace; }
  bool isDisplayed() const { return m_displayed; }
  void setDisplayed(bool displayed) { m_displayed = displayed; }

 private:
  ZrDsId m_folderId;
  ZrDsId m_destWorkspaceId;
  ZrDsId m_originWorkspaceId;
  bool m_displayed = false;
};
