/*
 * Copies cache records of one type into another store under a key computed from their own fields.
 * The query is narrowed by addQueryTests, the listener passes the records it receives to
 * migrateRecord, and recordKey works out the key from the converted record. Progress goes out as
 * platform events.
 */
#include "migration/zrclientcachemigration.h"

#include "event/zrplatformeventmanager.h"
#include "log/zrlog.h"
#include "migration/zrdbmigrationexception.h"
#include "migration/zrmigrationprogressevent.h"
#include "object/zrrecordaccess.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "util/zrpath.h"

namespace {

ZrLogger* cacheMigrationLog() {
  static ZrLogger* const s_log = zrGetLogger(L"cache.migration");
  return s_log;
}

}  // namespace

// The record is destroyed when this returns, so migrateRecord must not keep a reference to it.
void ZrClientCacheMigrationListener::handleRecord(ZrQuery*, std::unique_ptr<ZrRecord> record) {
  m_migration->migrateRecord(*record);
}

ZrClientCacheMigration::ZrClientCacheMigration()
    : ZrRecordCopyMigration(L"cache migration", cacheMigrationLog(), {L" migrating ...", kQueryName}) {}

ZrClientCacheMigration::~ZrClientCacheMigration() = default;

// Appends cache_name, group_path and group_key to the root in that order. The order is part of the
// key: changing it would file the same record elsewhere.
ZrPath ZrClientCacheMigration::keyOf(const ZrRecord& record) {
  static constexpr const char* kKeyFields[] = {"cache_name", "group_path", "group_key"};
  ZrPath key(L"/");
  for (const char* field : kKeyFields) {
    // The group's id is a path field in the cache's records; older stores
    // may hold it as text.
    std::wstring value;
    ZrPath path;
    // Any result but kFound leads to the text read, and only if that fails too does the field
    // count as missing.
    if (ZrRecordAccess::getPath(record, field, path) == ZrRecordAccess::kFound) {
      value = path.getPath();
    } else if (ZrRecordAccess::getString(record, field, value) != ZrRecordAccess::kFound) {
      ZR_LOG_LOC(cacheMigrationLog(), ZR_LOG_ERROR, L"cache record without " << field << L": " << &record);
      // Throwing here avoids a key with a part left out, which could coincide with another
      // record's key.
      throw ZrDbMigrationException(L"Key not found to save migrated record");
    }
    key.append(value);
  }
  return key;
}

void ZrClientCacheMigration::addQueryTests(ZrQuery& query) { query.addTest(ZrObjectType(kRecordType), nullptr); }

ZrPath ZrClientCacheMigration::recordKey(const ZrRecord& source, const ZrRecord& converted) {
  ZR_LOG(log(), ZR_LOG_DEBUG2, L"pre-migration " << &source << L" post-migration " << &converted);
  ZrPath key = keyOf(converted);
  ZR_LOG(log(), ZR_LOG_DEBUG2, L"Migrating cache record at key " << key);
  return key;
}

void ZrClientCacheMigration::postProgress(int32_t state, const std::wstring& text, int64_t count) {
  ZrPlatformEventManager::instance()->postEvent(new ZrClientCacheMigrationProgressEvent(state, text, count));
}
