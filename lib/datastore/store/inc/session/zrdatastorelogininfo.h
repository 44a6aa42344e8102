#pragma once
// ZrDatastoreLoginInfo: the saved form of the client's login, kept in the
// local volume at the login-info DsId so that it survives a restart. One
// field of its own, "login": the ZrLoginInfo as a nested record (field flags
// 128); the clear password is never part of it. Loading a record without the
// field, or with one that does not load, throws ZrRecordException
// "exchange of login failed with status <2|1>".
//
// ZrDatastoreLoginRecordMaker hands a new client volume the record of the
// current login in this form (the volume manager installs it on the volumes
// it configures).
//
// Thread safety: none; an object belongs to one thread at a time.

#include <memory>

#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrsavedloginrecordmaker.h"
#include "login/zrlogininfo.h"

class ZrDatastoreLoginInfo : public ZrDatastoreObject {
 public:
  // Field flags of "login".
  static constexpr uint8_t kLoginFieldFlags = 0x80;

  ZrDatastoreLoginInfo();
  ~ZrDatastoreLoginInfo() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrLoginInfo& getLogin() const { return m_login; }
  // Keeps a copy without the clear password.
  void setLogin(const ZrLoginInfo& login);

 private:
  ZrLoginInfo m_login;
};

class ZrDatastoreLoginRecordMaker : public ZrSavedLoginRecordMaker {
 public:
  std::unique_ptr<ZrRecord> makeSavedLoginRecord(const ZrLoginInfo& login) override;
};
