/*
 * Sets up the redirect object with the id from ZrDsIdManager and fixed redirect access flags, then
 * carries its redirect field after the base class's fields.
 */
#include "dsobject/zrdatastoreredirectinfo.h"

#include "dsid/zrdsidmanager.h"
#include "handshake/zrhandshakeexchange.h"

ZrDatastoreRedirectInfo::ZrDatastoreRedirectInfo() {
  ZrDsId dsId;
  ZrDsIdManager::instance()->getRedirectInfoDsId(dsId);
  setDsId(dsId);
  setAccessFlags(kRedirectAccessFlags);
}

ZrDatastoreRedirectInfo::~ZrDatastoreRedirectInfo() = default;

void ZrDatastoreRedirectInfo::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeRedirectField(ex, "redirect", m_redirect);
}
