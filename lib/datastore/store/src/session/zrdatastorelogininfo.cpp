#include "session/zrdatastorelogininfo.h"

#include "dsid/zrdsidmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"

ZrDatastoreLoginInfo::ZrDatastoreLoginInfo() = default;
ZrDatastoreLoginInfo::~ZrDatastoreLoginInfo() = default;

void ZrDatastoreLoginInfo::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  if (!ex.isLoading()) {
    ZrRecordAccess::setObject(ex.record(), "login", &m_login, kLoginFieldFlags);
    return;
  }
  std::unique_ptr<ZrLoginInfo> login;
  const int status = zr_exchange_detail::getTypedObject(ex.record(), "login", login);
  if (status != ZrRecordAccess::kFound || login == nullptr) {
    ZrRecordAccess::throwExchangeFailed("login", status == ZrRecordAccess::kFound ? ZrRecordAccess::kMissing : status);
  }
  m_login = *login;
}

void ZrDatastoreLoginInfo::setLogin(const ZrLoginInfo& login) {
  m_login = login;
  m_login.setPassword(L"");
}

std::unique_ptr<ZrRecord> ZrDatastoreLoginRecordMaker::makeSavedLoginRecord(const ZrLoginInfo& login) {
  ZrDatastoreLoginInfo saved;
  ZrDsId path;
  ZrDsIdManager::instance()->getLoginInfoDsId(path);
  saved.setDsId(path);
  saved.setLogin(login);
  return saved.releaseRecord();
}
