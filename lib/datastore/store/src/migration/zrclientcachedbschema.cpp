/*
 * Supplies the cache database's part of a schema upgrade: its texts, its two ways of opening a
 * store, its info type and its failure event. Control enters through initDb, passes to the base
 * classes and comes back through the overrides whenever a store must be opened or an outcome
 * reported. The constructor tells the driver not to keep Berkeley DB stores, so such a store is
 * copied into SQLite even when its revision is already the current one.
 */
#include "migration/zrclientcachedbschema.h"

#include "bdb/zrbdbdatabase.h"
#include "dbmanager/zrdatabasemanager.h"
#include "event/zrplatformeventmanager.h"
#include "log/zrlog.h"
#include "migration/zrmigrationprogressevent.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "util/zrpath.h"

namespace {

ZrLogger* cacheSchemaLog() {
  static ZrLogger* const s_log = zrGetLogger(L"cache.schema");
  return s_log;
}

// The fields are filled by position, so a text left out would shift the later ones into other
// messages. The driver picks from the nested list by the negated error code: 0 takes the first
// text, -2 the one about statfs64().
const ZrClientDbSchema::Texts kCacheTexts = {
    L"getSchemaInfo: not found, returning default: ",
    L"getSchemaInfo: found: ",
    L"Failed to retrieve schema info from cache db",
    L"failed to save schema info to cache db: db status ",
    L"Failed to save schema info to cache db",
    L"The older schema ",
    L" ahead of the newer schema ",
    L"Invalid DB schema: cache DB schema ahead of applications schema",
    L" to continue cache database migration.",
    L"Current cache DB Size",
    {
        L"Failed to retrieve free space left on the drive before cache migration: Result Empty",
        L"Failed to allocate memory to compute free disk space before cache migration",
        L"Invalid result by statfs64() while computing free disk space",
        L"Cache db path is empty when compute size of Cache DB before cache migration",
        L"Error reading a file or directory entry using cross platform directory iterator",
    },
    L" while computing disk statistics before cache migration",
    L"Creating new DB with current schema",
    L"Performing migration to revision ",
    false,
};

}  // namespace

ZrClientCacheDbSchema::ZrClientCacheDbSchema(Options options)
    : ZrClientDbSchema(cacheSchemaLog(), kCacheTexts, false, std::move(options)) {}

ZrClientCacheDbSchema::~ZrClientCacheDbSchema() = default;

std::unique_ptr<ZrDatabase> ZrClientCacheDbSchema::initDb(const ZrPath& dbPath, ZrClientCacheSchemaInfo& current) {
  return initDbWith(dbPath, current);
}

// The downcast holds because readSchemaInfo returns the object that newInfo made, and newInfo here
// makes a ZrClientCacheSchemaInfo. The two have to change together.
std::unique_ptr<ZrClientCacheSchemaInfo> ZrClientCacheDbSchema::getSchemaInfo(ZrDatabase& database) {
  return std::unique_ptr<ZrClientCacheSchemaInfo>(
      static_cast<ZrClientCacheSchemaInfo*>(readSchemaInfo(database).release()));
}

std::unique_ptr<ZrDatabase> ZrClientCacheDbSchema::openSqlite(const ZrPath& path) {
  ZR_LOG(log(), ZR_LOG_INFO, L"Opening cache db using sqlite");
  // The cache database shreds nothing.
  static const ZrXmlSchemaData s_schemas(ZrDefaultRecordSchemas::fileCacheDatabase());
  auto database = std::make_unique<ZrSqliteDatabase>(path, s_schemas.schemaSet(), ZrSqliteDatabase::kDefaultFileName,
                                                     ZrSqliteDatabase::kDefaultOpenFlags);
  ZrDatabaseManager::setDefaultOptions(database.get());
  // Set after setDefaultOptions so that these values have the last word, and before open().
  database->cachesize = kCacheBytes;
  database->pagesize = kPageBytes;
  database->open();
  return database;
}

std::unique_ptr<ZrDatabase> ZrClientCacheDbSchema::openBdb(const ZrPath& path) {
  ZR_LOG(log(), ZR_LOG_INFO, L"Opening cache db using Bdb");
  auto database = std::make_unique<ZrBdbDatabase>(path, ZrBdbDatabase::kDefaultName, false);
  ZrDatabaseManager::setDefaultOptions(database.get());
  database->cachesize = kCacheBytes;
  database->pagesize = kPageBytes;
  database->reportIndexProgress = false;
  database->locks = kLockCount;
  database->open();
  return database;
}

// The purpose makes no difference here: new, existing and migration target stores are opened
// alike.
std::unique_ptr<ZrDatabase> ZrClientCacheDbSchema::openSqliteStore(const ZrPath& path, Purpose) {
  return openSqlite(path);
}

std::unique_ptr<ZrDatabase> ZrClientCacheDbSchema::openBdbStore(const ZrPath& path) { return openBdb(path); }

// The object only receives the stored revision and id. The migrations to run come from the info
// passed to initDb, so none are attached here.
std::unique_ptr<ZrClientSchemaInfo> ZrClientCacheDbSchema::newInfo() const {
  return std::make_unique<ZrClientCacheSchemaInfo>();
}

void ZrClientCacheDbSchema::logUpToDate(int32_t revision, Store) {
  ZR_LOG(log(), ZR_LOG_INFO, L"cash db Schema " << revision << L" up to date");
}

// The driver calls this from its exception handler before it rethrows, so the failure event is
// posted before initDb's caller sees the exception.
void ZrClientCacheDbSchema::postFailure() {
  ZrPlatformEventManager::instance()->postEvent(
      new ZrClientCacheMigrationProgressEvent(zrmigration::kFailed, std::wstring(), 0));
}
