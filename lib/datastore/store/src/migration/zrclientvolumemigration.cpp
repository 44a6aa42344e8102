/*
 * Copies volume records into another store under the key they already carry. The listener passes
 * the records it receives to migrateRecord in the shared copy code, and the overrides here take
 * the key from the converted record, log the save and post progress as platform events.
 */
#include "migration/zrclientvolumemigration.h"

#include "event/zrplatformeventmanager.h"
#include "log/zrlog.h"
#include "migration/zrdbmigrationexception.h"
#include "migration/zrmigrationprogressevent.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "util/zrpath.h"

namespace {

ZrLogger* volumeMigrationLog() {
  static ZrLogger* const s_log = zrGetLogger(L"volume.schema.migration");
  return s_log;
}

}  // namespace

// The record lives only until this returns, so whatever is needed later must be copied during the
// call.
void ZrClientVolumeMigrationListener::handleRecord(ZrQuery*, std::unique_ptr<ZrRecord> record) {
  m_migration->migrateRecord(*record);
}

ZrClientVolumeMigration::ZrClientVolumeMigration()
    : ZrRecordCopyMigration(L"Sqlite Volume Migration", volumeMigrationLog(), {L" - migrating...", kQueryName}) {}

ZrClientVolumeMigration::~ZrClientVolumeMigration() = default;

// The key comes from the converted record and not from the source, so a conversion that changed
// "p" would move the record to the new key.
ZrPath ZrClientVolumeMigration::recordKey(const ZrRecord& source, const ZrRecord& converted) {
  ZrPath key;
  // A record without a readable key throws instead of being skipped. The driver swaps the stores
  // only after migrate() has returned, so an exception that leaves it keeps the old store in
  // place.
  if (ZrRecordAccess::getPath(converted, "p", key) != ZrRecordAccess::kFound) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               L"could not retrieve primary key from migrated record: pre-migration " << &source << L" post-migration "
                                                                                      << &converted);
    throw ZrDbMigrationException(L"Key not found to save migrated record");
  }
  return key;
}

void ZrClientVolumeMigration::onSaved(const ZrPath& key) {
  ZR_LOG(log(), ZR_LOG_DEBUG2, L"Migrated record at key " << key);
}

void ZrClientVolumeMigration::postProgress(int32_t state, const std::wstring& text, int64_t count) {
  ZrPlatformEventManager::instance()->postEvent(new ZrClientVolumeMigrationProgressEvent(state, text, count));
}
