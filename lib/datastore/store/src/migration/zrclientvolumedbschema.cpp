/*
 * Supplies what the shared schema upgrade needs to know about the volume database: its texts, how
 * its SQLite and Berkeley DB stores are opened, and its info type and failure event. A call to
 * initDb runs in the base classes, which come back to the overrides here to open a store, create a
 * blank info or report the outcome. Both open functions put every option in place before open(),
 * and the Berkeley DB one registers its indexes before that as well.
 */
#include "migration/zrclientvolumedbschema.h"

#include "bdb/zrbdbclientsyncindex.h"
#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbdownloadmgrindex.h"
#include "bdb/zrbdbfieldindextraits.h"
#include "bdb/zrbdbfsdnsingleparentindex.h"
#include "bdb/zrbdbfssingleparentindex.h"
#include "bdb/zrbdbrefvectormembershipindex.h"
#include "bdb/zrbdbsyncchidindex.h"
#include "bdb/zrbdbtransferstatusindex.h"
#include "bdb/zrbdbuseridobjecttypeindex.h"
#include "dbmanager/zrdatabasemanager.h"
#include "event/zrplatformeventmanager.h"
#include "log/zrlog.h"
#include "migration/zrmigrationprogressevent.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "util/zrpath.h"

namespace {

// The logger is fetched on first use, so this does not depend on the order in which static objects
// are initialised.
ZrLogger* volumeSchemaLog() {
  static ZrLogger* const s_log = zrGetLogger(L"volume.schema");
  return s_log;
}

// Several texts are fragments joined with values when logged, so their outer spaces matter. Stored
// revision 3 against current revision 1 reads "Volume DB schema 3 ahead of application schema 1".
const ZrClientDbSchema::Texts kVolumeTexts = {
    L"getSchemaInfo: info not found, returning default: ",
    L"getSchemaInfo: loaded info: ",
    L"Failed to retrieve schema info for a record",
    L"failed to save schema info: db status ",
    L"Failed to save schema info",
    L"Volume DB schema ",
    L" ahead of application schema ",
    L"Invalid DB schema: Volume DB schema ahead of applications schema",
    L" to continue database migration.",
    L"Current Vol DB Size",
    {
        L"Failed to retrieve free space left on the drive before volume migration: Result Empty",
        L"Failed to allocate memory to compute free disk space before volume migration",
        L"Invalid result iby statfs64() while computing free disk space",
        L"Volume path is empty when compute size of Volume DB before volume migration",
        L"Error reading a file or directory entry using cross platform directory iterator",
    },
    L" while computing disk statistics before volume migration",
    L"Creating new DB with current schema",
    L"Performing migration to revision ",
    false,
};

}  // namespace

// Pairs each index kind with the file name that openBdb registers for it. The count must follow
// the entries: one entry too many does not compile, and one too few leaves an empty entry at the
// end that openBdb would still register.
const ZrClientVolumeDbSchema::IndexFile ZrClientVolumeDbSchema::kBdbIndexes[kBdbIndexCount] = {
    {ZrBdbRefVectorMembershipIndex::kKind, L"index_ref_vector_membership.db"},
    {ZrBdbFsDNSingleParentIndex::kKind, L"index_fs_dn_parent.db"},
    {ZrBdbFsSingleParentIndex::kKind, L"index_fs_parent.db"},
    {ZrBdbTempMonitoredIndexTrait::kKind, L"index_temp_mon.db"},
    {ZrBdbOverQuotaIndexTrait::kKind, L"index_over_quota.db"},
    {ZrBdbSyncChidIndex::kKind, L"index_client_chid.db"},
    {ZrBdbClientSyncIndex::kKind, L"index_sync.db"},
    {ZrBdbDownloadMgrIndex::kKind, L"index_download.db"},
    {ZrBdbTransferStatusIndex::kKind, L"index_transfer_status.db"},
    {ZrBdbUserIdObjectTypeIndex::kKind, L"index_otype.db"},
};

// The true argument lets a Berkeley DB store stay as it is once its revision is current. With the
// application at revision 1, such a store at 1 is returned unchanged, while one at 0 is copied
// into SQLite.
ZrClientVolumeDbSchema::ZrClientVolumeDbSchema(Options options)
    : ZrClientDbSchema(volumeSchemaLog(), kVolumeTexts, true, std::move(options)) {}

ZrClientVolumeDbSchema::~ZrClientVolumeDbSchema() = default;

std::unique_ptr<ZrDatabase> ZrClientVolumeDbSchema::initDb(const ZrPath& dbPath, ZrClientVolumeSchemaInfo& current) {
  return initDbWith(dbPath, current);
}

// This static_cast relies on newInfo below, which creates the object that readSchemaInfo fills and
// returns. An override that made another type would break it.
std::unique_ptr<ZrClientVolumeSchemaInfo> ZrClientVolumeDbSchema::getSchemaInfo(ZrDatabase& database) {
  return std::unique_ptr<ZrClientVolumeSchemaInfo>(
      static_cast<ZrClientVolumeSchemaInfo*>(readSchemaInfo(database).release()));
}

std::unique_ptr<ZrDatabase> ZrClientVolumeDbSchema::openSqlite(const ZrPath& path, bool reportProgress) {
  ZR_LOG(log(), ZR_LOG_INFO, L"Opening vol db using sqlite");
  // Built on the first call and kept for the life of the process, so later opens reuse the same
  // schema set.
  static const ZrXmlSchemaData s_schemas(ZrDefaultRecordSchemas::localVolumeDatabase());
  auto database = std::make_unique<ZrSqliteDatabase>(path, s_schemas.schemaSet(), ZrSqliteDatabase::kDefaultFileName,
                                                     ZrSqliteDatabase::kDefaultOpenFlags);
  ZrDatabaseManager::setDefaultOptions(database.get());
  database->cachesize = kCacheBytes;
  database->pagesize = kPageBytes;
  database->reportIndexProgress = reportProgress;
  database->locks = kLockCount;
  database->open();
  return database;
}

// Opens a store that already exists in this format. New stores and migration targets go through
// openSqliteStore instead.
std::unique_ptr<ZrDatabase> ZrClientVolumeDbSchema::openBdb(const ZrPath& path) {
  ZR_LOG(log(), ZR_LOG_INFO, L"Opening vol DB using bdb " << path);
  auto database = std::make_unique<ZrBdbDatabase>(path, ZrBdbDatabase::kDefaultName, false);
  ZrDatabaseManager::setDefaultOptions(database.get());
  database->cachesize = kCacheBytes;
  database->pagesize = kPageBytes;
  database->reportIndexProgress = true;
  database->locks = kLockCount;
  for (const IndexFile& index : kBdbIndexes) database->addIndex(index.id, index.fileName);
  database->open();
  return database;
}

// The progress flag is true for kExisting and kMigrationTarget and false for kNew.
std::unique_ptr<ZrDatabase> ZrClientVolumeDbSchema::openSqliteStore(const ZrPath& path, Purpose purpose) {
  // Index progress is reported for a store that may hold records.
  return openSqlite(path, purpose != Purpose::kNew);
}

std::unique_ptr<ZrDatabase> ZrClientVolumeDbSchema::openBdbStore(const ZrPath& path) { return openBdb(path); }

// Left without migrations because it only takes in the stored record; the steps to run belong to
// the info given to initDb.
std::unique_ptr<ZrClientSchemaInfo> ZrClientVolumeDbSchema::newInfo() const {
  return std::make_unique<ZrClientVolumeSchemaInfo>();
}

// The logged flag is 1 for a store still in Berkeley DB, which can be up to date here because such
// stores are kept, and 0 for SQLite.
void ZrClientVolumeDbSchema::logUpToDate(int32_t revision, Store store) {
  ZR_LOG(log(), ZR_LOG_DEBUG2,
         L"volume db Schema " << revision << L" up to date, sqliteMigrate = " << (store == Store::kBdb ? 1 : 0));
}

// Runs while the driver is handling an exception, so anything thrown from here would replace the
// original error on its way to the caller.
void ZrClientVolumeDbSchema::postFailure() {
  ZrPlatformEventManager::instance()->postEvent(
      new ZrClientVolumeMigrationProgressEvent(zrmigration::kFailed, std::wstring(), 0));
}
