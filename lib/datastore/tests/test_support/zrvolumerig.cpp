#include "test_support/zrvolumerig.h"

#include "db/zrdatabase.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "login/zrlogininfo.h"
#include "zrdatastoreobjecttypes.h"

namespace zrtest {

void prepareTypes() {
  zrRegisterDatastoreObjectTypes();
  ZrDsIdManager::instance()->restoreDefaults();
}

ZrDsId volumeInfoPath() {
  ZrDsId path;
  ZrDsIdManager::instance()->getVolInfoDsId(path);
  return path;
}

ZrDsId loginInfoPath() {
  ZrDsId path;
  ZrDsIdManager::instance()->getLoginInfoDsId(path);
  return path;
}

ZrLocalVolumeInfo volumeInfo(int64_t vid, int64_t chidSaved, uint32_t schema) {
  ZrLocalVolumeInfo info;
  info.setVolumeId(vid);
  info.setChidSaved(chidSaved);
  info.setSchema(schema);
  info.setDsId(volumeInfoPath());
  return info;
}

bool saveRecords(ZrDatabase& db, const SeedRecords& records) {
  for (const auto& [path, record] : records) {
    if (db.saveRecord(path, record, nullptr) != DBS_SUCCESS) return false;
  }
  return true;
}

bool seedRecords(ZrDatabase& db, bool persistent, const SeedRecords& records) {
  if (persistent) db.open();
  const bool saved = saveRecords(db, records);
  if (persistent) db.close();
  return saved;
}

int32_t FixedBootstrapChannel::requestVolumeId() {
  ++*m_requests;
  return m_id;
}

std::unique_ptr<ZrRecord> NamedLoginMaker::makeSavedLoginRecord(const ZrLoginInfo& login) {
  ZrDatastoreObject object;
  object.setName(login.getUserName());
  return std::make_unique<ZrRecord>(object.getRecord());
}

void VolumeRig::build(std::unique_ptr<ZrDatabase> db, uint32_t id, bool server, uint32_t cacheSizeKb) {
  ZrLoginInfo login;
  login.setUserName(L"alice");
  login.setUserId(kRigUserId);
  logins.loginStatus(login, 0);
  volume = std::make_unique<ZrLocalVolume>();
  volume->setDatabase(std::move(db));
  volume->setVolumeId(id);
  volume->setServer(server);
  volume->setCacheSizeKb(cacheSizeKb);
  volume->setLoginManager(&logins);
  volume->setSavedLoginRecordMaker(std::make_unique<NamedLoginMaker>());
  volume->setProcessStopper([this](int code) {
    stopCodes.push_back(code);
    throw ProcessStopped{code};
  });
}

bool VolumeRig::openEmptyInMemory(uint32_t id, int64_t reservedChids) {
  auto db = std::make_unique<ZrMemDatabase>();
  if (!seedRecords(*db, false,
                   {{volumeInfoPath(), volumeInfo(id, reservedChids, ZrLocalVolume::kSchemaVersion).getRecord()}})) {
    return false;
  }
  build(std::move(db), id, false);
  volume->open();
  return true;
}

void VolumeRig::bootstrapWith(int32_t id) {
  volume->setBootstrapChannelFactory(
      [this, id]() { return std::make_unique<FixedBootstrapChannel>(id, &bootstrapRequests); });
}

int32_t VolumeSession::getQueryResultCount(ZrQuery* query, uint32_t* count) {
  return m_volume.getQueryResultCount(m_token, query, count);
}
int32_t VolumeSession::executeQuery(ZrQuery* query) { return m_volume.executeQuery(m_token, query); }
int32_t VolumeSession::executeQueryAsync(ZrQuery* query) { return m_volume.executeQueryAsync(m_token, query); }
int32_t VolumeSession::openQuery(ZrQuery* query) { return m_volume.openQuery(m_token, query); }
// A session's close answers nothing; NOT_FOUND only says the query was not open.
void VolumeSession::closeQuery(ZrQuery* query) { (void)m_volume.closeQuery(m_token, query); }
// Always OK.
void VolumeSession::stopQuery(ZrQuery* query) { (void)m_volume.stopQuery(m_token, query); }

}  // namespace zrtest
