#include "syncrequest/zrfoldersyncrequestbase.h"

#include "field/zrcloudrecordfields.h"
#include "object/zrrecordaccess.h"

ZrFolderSyncRequestBase::~ZrFolderSyncRequestBase() = default;

void ZrFolderSyncRequestBase::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangePathField(ex, kFolderIdField, m_folderId);
  exchangePathField(ex, kDestWorkspaceIdField, m_destWorkspaceId);
  zr_cloud_fields::exchangeOptionalPathField(ex, kOriginWorkspaceIdField, m_originWorkspaceId,
                                             ZrRecordAccess::kKeepFlags);
  exchangeBoolField(ex, kDisplayedField, m_displayed);
}
