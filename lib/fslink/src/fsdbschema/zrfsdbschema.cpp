/*
 * Opens the file database in its SQLite or Berkeley DB form and supplies the steps by which its
 * schema is checked and brought up to date. The revision and path mode are kept in a record inside
 * the database itself; a missing record counts as a default info. readStored has to run before
 * checkStored, because it leaves the stored path mode in a member that checkStored compares.
 * Migrations are looked up by the revision they lead to, and saveMigrated records the revision
 * reached.
 */
#include "fsdbschema/zrfsdbschema.h"

#include <sstream>
#include <utility>

#include "bdb/zrbdbdatabase.h"
#include "constants/zrstartupconstants.h"
#include "db/zrdatabase.h"
#include "db/zrdatabaseexception.h"
#include "db/zrtxn.h"
#include "dbmanager/zrdatabasemanager.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "fsdbschema/zrbdbfsfieldindextraits.h"
#include "fsdbschema/zrbdbfsrecochidindex.h"
#include "fsdbschema/zrfsdbnormalizecasemigration.h"
#include "fsdbschema/zrfsdbsqlitemigration.h"
#include "fsdbschema/zrfsdbwindowsnativestatmigration.h"
#include "log/zrlog.h"
#include "migration/zrmigrationprogressevent.h"
#include "record/zrrecord.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "util/zrpath.h"

namespace {

// The revision from which keys are written in the process's path mode (the
// "virtual file path" migration leads to it); below it they are munged.
constexpr int32_t kPathModeRevision = 3;

ZrLogger* schemaLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.db.schema");
  return s_log;
}

// The texts are matched to the members of Texts by position alone, so swapping two of them would
// still compile and log the wrong message. Spaces at their ends matter, since values and other
// texts are joined to them.
const ZrDbSchemaDriver::Texts kFsDbTexts = {
    L"getSchemaInfo: info not found, returning default: ",
    L"getSchemaInfo: ",
    L"failed to retrieve schema info",
    L"failed to save schema info: db status ",
    L"failed to save schema info",
    L"DB schema ",
    L" ahead of application schema ",
    L"invalid DB schema",
    L" to continue the sync engine database migration.",
    L"Current sync engine DB Size",
    {
        L"Failed to retrieve free space left on the drive before the sync engine database migration",
        L"Failed to allocate memory to compute free disk space before the sync engine database migration",
        L"Invalid result by statfs64() while computing free disk space",
        L"Database path is empty when computing the size of the sync engine database",
        L"Error reading a file or directory entry using cross platform directory iterator",
    },
    L" while computing disk statistics before the sync engine database migration",
    L"creating new DB with current schema",
    L"performing migration to revision ",
    true,
};

// A handler set by the caller is kept; the empty one is filled in just where there is none.
ZrDbSchemaDriver::Options withReturningEnd(ZrDbSchemaDriver::Options options) {
  // The engine reports a database it cannot open; the process goes on.
  if (!options.endProcess) options.endProcess = [](int) {};
  return options;
}

int32_t modeNumber(ZrFsPathMode mode) { return static_cast<int32_t>(mode); }

}  // namespace

ZrFsDbSchema::ZrFsDbSchema() : ZrFsDbSchema(Options()) {}

// The base is built from a copy of the options, which leaves pathMode and volumeIdOfAlias intact
// for the member and the migrations set up after it.
ZrFsDbSchema::ZrFsDbSchema(Options options)
    : ZrDbSchemaDriver(schemaLog(), kFsDbTexts, false, withReturningEnd(options)),
      m_current(kRevision, zr::clientVersion(), options.pathMode) {
  // The position in this list is the revision: the first entry leads to revision 1, the third to
  // revision 3. Reordering or removing an entry would run the wrong conversion on existing
  // databases, so a new one belongs at the end.
  m_migrations.push_back(std::make_unique<ZrFsDbNormalizeCaseMigration>());
  m_migrations.push_back(std::make_unique<ZrFsDbWindowsNativeStatMigration>());
  m_migrations.push_back(
      std::make_unique<ZrFsDbVirtualFilePathMigration>(options.pathMode, std::move(options.volumeIdOfAlias)));
  m_migrations.push_back(std::make_unique<ZrFsDbSqliteMigration>());
  static_assert(kPathModeRevision == 3, "the virtual file path migration is the third");
}

ZrFsDbSchema::~ZrFsDbSchema() = default;

std::unique_ptr<ZrDatabase> ZrFsDbSchema::initDb(const ZrPath& dbPath) {
  std::unique_ptr<ZrDatabase> database = initDbWith(dbPath);
  return database;
}

std::unique_ptr<ZrFsDbSchemaInfo> ZrFsDbSchema::getSchemaInfo(ZrDatabase& database) {
  ZrRecord record;
  const ZrDatabaseStatus status = database.getRecord(ZrPath(kSchemaInfoKey), record, nullptr);
  auto info = std::make_unique<ZrFsDbSchemaInfo>();
  // A database without the record is no error: the default-constructed info stands in for it. Any
  // other failed lookup throws, so that an unreadable database is not taken for one without schema
  // info.
  if (status == DBS_NOT_FOUND) {
    ZR_LOG(log(), ZR_LOG_INFO, texts().infoNotFound << *info);
    return info;
  }
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, L"getSchemaInfo: lookup failed with status " << status);
    throw ZrDatabaseException(texts().readFailed);
  }
  info->load(record);
  ZR_LOG(log(), ZR_LOG_INFO, texts().infoFound << *info);
  return info;
}

void ZrFsDbSchema::saveSchemaInfo(ZrFsDbSchemaInfo& info, ZrDatabase& database) {
  ZrRecord record;
  info.save(record);
  std::unique_ptr<ZrTxn> txn = database.createTxn();
  // The first status that is not a success is reported; the transaction is
  // rolled back when it is destroyed uncommitted.
  ZrDatabaseStatus status = txn->start();
  // Each step runs only if the one before succeeded, so a failed save is not committed.
  if (status == DBS_SUCCESS) status = database.saveRecord(ZrPath(kSchemaInfoKey), record, txn.get());
  if (status == DBS_SUCCESS) status = txn->commit();
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, texts().saveFailedLog << status);
    throw ZrDatabaseException(texts().saveFailed);
  }
}

std::unique_ptr<ZrDatabase> ZrFsDbSchema::openSqliteFsDb(const ZrPath& dbPath) {
  // SQLite creates a missing database file but not the directory around it, so this has to come
  // before the open.
  zrMakeOwnerOnlyDirectory(dbPath.getPath());
  // Built on the first call and kept for the life of the process, so later opens do not build the
  // schemas again.
  static const ZrXmlSchemaData s_schemas(ZrDefaultRecordSchemas::syncEngineDatabase());
  auto database = std::make_unique<ZrSqliteDatabase>(dbPath, s_schemas.schemaSet(), ZrSqliteDatabase::kDefaultFileName,
                                                     kSqliteOpenFlags);
  // The general defaults come first, so that they cannot replace the page and cache sizes set
  // next; all of them have to be in place before the open.
  ZrDatabaseManager::setDefaultOptions(database.get());
  database->pagesize = kPageBytes;
  database->cachesize = kCacheBytes;
  database->open();
  return database;
}

std::unique_ptr<ZrDatabase> ZrFsDbSchema::openBdbFsDb(const ZrPath& dbPath) {
  auto database = std::make_unique<ZrBdbDatabase>(dbPath, ZrBdbDatabase::kDefaultName, false);
  ZrDatabaseManager::setDefaultOptions(database.get());
  database->pagesize = kPageBytes;
  database->cachesize = kCacheBytes;
  // The indexes are registered before the open. Their file names and key layouts belong to the
  // stored database, so changing either would part it from its existing index files.
  database->addIndex(std::make_unique<ZrBdbFsDsIdIndex>(ZrBdbDsIdIndexTrait::kFileName));
  database->addIndex(std::make_unique<ZrBdbFsIdIndex>(ZrBdbFsIdIndexTrait::kFileName));
  database->addIndex(std::make_unique<ZrBdbFsRecoChidIndex>());
  database->open();
  return database;
}

// The purpose makes no difference here: the store is opened with the same flags for each.
std::unique_ptr<ZrDatabase> ZrFsDbSchema::openSqliteStore(const ZrPath& path, Purpose /*purpose*/) {
  return openSqliteFsDb(path);
}

std::unique_ptr<ZrDatabase> ZrFsDbSchema::openBdbStore(const ZrPath& path) { return openBdbFsDb(path); }

ZrDbSchemaDriver::StoredSchema ZrFsDbSchema::readStored(ZrDatabase& database) {
  const std::unique_ptr<ZrFsDbSchemaInfo> info = getSchemaInfo(database);
  // Kept aside for checkStored, since the result filled in below takes just the revision and the
  // text.
  m_storedMode = info->getPathMode();
  StoredSchema stored;
  stored.revision = info->getRevision();
  std::wostringstream text;
  text << *info;
  stored.text = text.str();
  return stored;
}

void ZrFsDbSchema::checkStored(const StoredSchema& stored) {
  // Revisions compare unsigned: a negative one is ahead of every
  // application.
  if (stored.revision < 0) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, texts().aheadLogStart << stored.text << texts().aheadLogMiddle << currentText());
    throw ZrDatabaseException(texts().ahead);
  }
  // Keys of the other mode would be read as keys of this one.
  if (stored.revision >= kPathModeRevision && m_storedMode != m_current.getPathMode()) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               L"DB path mode " << modeNumber(m_storedMode) << L" differs from application path mode "
                                << modeNumber(m_current.getPathMode()));
    throw ZrDatabaseException(texts().ahead);
  }
}

void ZrFsDbSchema::saveCurrent(ZrDatabase& database) { saveSchemaInfo(m_current, database); }

// Records the state after a migration to the given revision. Revisions 1 and 2 are saved as
// munged, since their keys still are; from 3 on the application's own mode is saved, which is what
// checkStored compares on a later opening.
void ZrFsDbSchema::saveMigrated(ZrDatabase& database, int32_t revision) {
  ZrFsDbSchemaInfo info(revision, m_current.getBuild(),
                        revision >= kPathModeRevision ? m_current.getPathMode() : ZrFsPathMode::kMunged);
  saveSchemaInfo(info, database);
}

std::wstring ZrFsDbSchema::currentText() const {
  std::wostringstream text;
  text << m_current;
  return text.str();
}

// The revision counts from 1 and must not exceed the number of migrations; it is not checked, and
// 0 would turn into a huge index. The schema keeps ownership of the migration returned.
ZrDbMigration& ZrFsDbSchema::migrationTo(int32_t revision) { return *m_migrations[size_t(revision - 1)]; }

void ZrFsDbSchema::logSchemaUpToDate(const StoredSchema& stored, Store store) {
  // The flag is 1 while the data still lies in the Berkeley DB store, even though its schema needs
  // no further migration.
  ZR_LOG(log(), ZR_LOG_DEBUG2,
         L"schema " << stored.text << L" up to date, sqliteMigrate=" << (store == Store::kBdb ? 1 : 0));
}

void ZrFsDbSchema::postFailure() {
  // Listeners get the failed state alone, with an empty text and a count of zero.
  ZrPlatformEventManager::instance()->postEvent(
      new ZrFsDbMigrationProgressEvent(zrmigration::kFailed, std::wstring(), 0));
}

void ZrFsDbSchema::fail(const std::wstring& message) { throw ZrDatabaseException(message); }
