#include "share/zrpermsetupdaterequest.h"

#include "dsobject/zrobjectmap.h"

ZrPermSetUpdateRequest::ZrPermSetUpdateRequest() : ZrShareRequestBase(L"pending_access_updates") {}

ZrPermSetUpdateRequest::~ZrPermSetUpdateRequest() = default;

void ZrPermSetUpdateRequest::exchange(ZrRecordExchange& ex) {
  ZrShareRequestBase::exchange(ex);
  if (ex.isLoading()) {
    zrLoadObjectMap(ex.record(), "permset_map", m_permissionSets);
  } else {
    zrSaveObjectMap(ex.record(), "permset_map", m_permissionSets);
  }
}
