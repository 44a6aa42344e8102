#include "storageprovider/zrstoragepreferences.h"

#include <atomic>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"

namespace {

ZrLogger* preferencesLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.storage.manager");
  return s_log;
}

std::atomic<ZrStoragePreferences::ObjectReader> s_objectReader{nullptr};

}  // namespace

ZrStoragePreferences::ZrStoragePreferences() { setAccessFlags(kPreferencesAccessFlags); }

ZrStoragePreferences::~ZrStoragePreferences() = default;

void ZrStoragePreferences::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeStringFieldWithDefault(ex, "new_file_provider_name", m_newFileProviderName, ZrRecordAccess::kKeepFlags);
}

void ZrStoragePreferences::setObjectReader(ObjectReader reader) { s_objectReader.store(reader); }

std::unique_ptr<ZrStoragePreferences> ZrStoragePreferences::lookup(ZrDatastoreSession* session, int32_t userId) {
  ZrDsId path;
  // Without a session nothing is read, so the path is not built either.
  if (session != nullptr && userId != kNoUser) ZrDsIdManager::instance()->getStoragePrefsDsId(path, userId);
  const ObjectReader reader = s_objectReader.load();
  std::unique_ptr<ZrDatastoreObject> object;
  if (path.isEmpty() || reader == nullptr || reader(*session, path, object) != 0 || object == nullptr) {
    ZR_LOG(preferencesLog(), ZR_LOG_DEBUG2,
           L"Didn't find storage preferences for userid " << userId << L" at path " << path.getPath());
    return nullptr;
  }
  auto* preferences = dynamic_cast<ZrStoragePreferences*>(object.get());
  if (preferences == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<ZrStoragePreferences>(preferences);
}
