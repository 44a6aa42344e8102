/*
 * Holds what the migrations of the file database have in common. Records arrive from a query one
 * at a time; file records go to the subclass's convert, others are dropped, and the key for saving
 * is read from the converted record. A failed step or a missing path is thrown as a
 * ZrDatabaseException.
 */
#include "fsdbschema/zrfsdbmigration.h"

#include "db/zrdatabaseexception.h"
#include "dsid/zrdsid.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "query/zrquery.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "util/zrpath.h"

void ZrFsDbMigrationListener::handleRecord(ZrQuery*, std::unique_ptr<ZrRecord> record) {
  m_migration->migrateRecord(*record);
}

ZrLogger* ZrFsDbMigration::migrationLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.db.migration");
  return s_log;
}

ZrFsDbMigration::ZrFsDbMigration(std::wstring name)
    : ZrRecordCopyMigration(std::move(name), migrationLog(), {L" - migrating...", kQueryName}) {}

ZrFsDbMigration::~ZrFsDbMigration() = default;

bool ZrFsDbMigration::isFsInfo(const ZrRecord& record) { return record.getObjectType().isA(fsInfoObjectType()); }

// Gives a path or throws; callers need not test for an empty result that stands for a missing
// field.
ZrPath ZrFsDbMigration::readPath(const ZrRecord& record) {
  ZrPath path;
  if (ZrRecordAccess::getPath(record, kPathField, path) != ZrRecordAccess::kFound) {
    ZR_LOG_LOC(migrationLog(), ZR_LOG_ERROR, L"failed retrieving " << kPathField << L" from record " << &record);
    throw ZrDatabaseException(L"key not found");
  }
  return path;
}

// False means that the record is left out of the target, which for a record of another type is an
// ordinary outcome and not a failure.
bool ZrFsDbMigration::convertRecord(const ZrRecord& source, ZrRecord& target) {
  if (!isFsInfo(source)) {
    ZR_LOG(log(), ZR_LOG_INFO, L"not migrating non-fsinfo record " << &source);
    return false;
  }
  return convert(source, target);
}

// No test for the record type is added here, so other records can arrive too; convertRecord sorts
// them out.
void ZrFsDbMigration::addQueryTests(ZrQuery& query) { query.setPath(ZrDsId()); }

// The key comes from the converted record because a conversion may rewrite the path: if /a/b
// became /A/B, the record has to be stored under /A/B to be found by its own path. The source
// serves for the log alone.
ZrPath ZrFsDbMigration::recordKey(const ZrRecord& source, const ZrRecord& converted) {
  ZrPath key;
  if (ZrRecordAccess::getPath(converted, kPathField, key) != ZrRecordAccess::kFound) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               L"could not retrieve primary key from migrated record: pre-migration " << &source << L" post-migration "
                                                                                      << &converted);
    throw ZrDatabaseException(L"key not found");
  }
  return key;
}

void ZrFsDbMigration::onSaved(const ZrPath& key) { ZR_LOG(log(), ZR_LOG_DEBUG2, L"migrated record at key " << key); }

void ZrFsDbMigration::logCommittedBatch(uint32_t records) {
  ZR_LOG(log(), ZR_LOG_INFO, L"committed batch: " << records << L" records migrated");
}

void ZrFsDbMigration::fail(Step step, const wchar_t* /*message*/) {
  switch (step) {
    case Step::kQuery:
      throw ZrDatabaseException(L"query failed");
    case Step::kSave:
      throw ZrDatabaseException(L"save failed");
    case Step::kCommit:
      throw ZrDatabaseException(L"txn commit failed");
    // Leaves the switch for the throw below it, so the method does not return for any step, not
    // even for a value outside the enumerators.
    case Step::kTxnStart:
      break;
  }
  throw ZrDatabaseException(L"txn start failed");
}

void ZrFsDbMigration::postProgress(int32_t state, const std::wstring& text, int64_t count) {
  ZrPlatformEventManager::instance()->postEvent(new ZrFsDbMigrationProgressEvent(state, text, count));
}
