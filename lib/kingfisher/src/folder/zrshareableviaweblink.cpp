/*
 * Exchanges a shareable object's web link with a record, as the optional object field "wl".
 */
#include "folder/zrshareableviaweblink.h"

#include "object/zrrecordaccess.h"

ZrShareableViaWebLink::ZrShareableViaWebLink() = default;
ZrShareableViaWebLink::~ZrShareableViaWebLink() = default;

void ZrShareableViaWebLink::exchangeWebLinkInfo(ZrRecordExchange& ex) {
  exchangeOptionalObjectField(ex, "wl", m_webLink, ZrRecordAccess::kKeepFlags);
}
