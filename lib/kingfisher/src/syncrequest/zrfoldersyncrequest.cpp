#include "syncrequest/zrfoldersyncrequest.h"

#include "object/zrrecordaccess.h"

ZrFolderSyncRequest::~ZrFolderSyncRequest() = default;

void ZrFolderSyncRequest::exchange(ZrRecordExchange& ex) {
  ZrFolderSyncRequestBase::exchange(ex);
  exchangePathField(ex, kSourceWorkspaceIdField, m_sourceWorkspaceId);
}
