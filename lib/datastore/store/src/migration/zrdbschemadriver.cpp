/*
 * Brings a database to the application's revision one step at a time and returns it open. After
 * settling an interrupted swap, initDbWith either creates a missing store or loops: it opens the
 * store, reads the revision, checks disk space, copies the records into a SQLite store beside the
 * old one, saves the revision there and swaps the two. The next pass judges the result afresh. The
 * old store is renamed aside and deleted only once the new one has its name, which lets restore
 * recover from a crash. Subclasses supply opening, schema records and migrations.
 */
#include "migration/zrdbschemadriver.h"

#include <string>
#include <utility>

#include "bdb/zrbdbdatabase.h"
#include "db/zrdatabase.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "migration/zrdbmigration.h"
#include "migration/zrdbmigrationexception.h"
#include "migration/zrdbswapfiles.h"
#include "migration/zrmigrationspace.h"
#include "util/zrpath.h"
#include "util/zrtimeutil.h"

namespace {

std::wstring swapPathOf(const ZrPath& dbPath) { return dbPath.getPath() + ZrDbSchemaDriver::kSwapSuffix; }

}  // namespace

ZrDbSchemaDriver::ZrDbSchemaDriver(ZrLogger* log, const Texts& texts, bool keepBdbAtCurrentRevision, Options options)
    : m_log(log), m_texts(texts), m_keepBdbAtCurrentRevision(keepBdbAtCurrentRevision), m_options(std::move(options)) {}

ZrDbSchemaDriver::~ZrDbSchemaDriver() = default;

// Accepts every store by default. It is called before the revisions are compared, so an override
// can reject a store by throwing.
void ZrDbSchemaDriver::checkStored(const StoredSchema& /*stored*/) {}

void ZrDbSchemaDriver::fail(const std::wstring& message) { throw ZrDbMigrationException(message); }

// The second throw ensures that this never returns, even if fail does. Callers depend on that, as
// their next lines assume a valid state.
void ZrDbSchemaDriver::raise(const std::wstring& message) {
  fail(message);
  throw ZrDbMigrationException(message);
}

// Each revision has its own path beside the database. Anything already there is left from an
// earlier run and may be incomplete, so it is removed and the copy starts empty.
std::wstring ZrDbSchemaDriver::initMigrationDstPath(const ZrPath& dbPath, int32_t revision) {
  std::wstring destination = dbPath.getPath() + kRevisionSuffix + std::to_wstring(revision);
  if (ZrDbSwapFiles::exists(destination, m_log)) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"initMigrationDstPath: unlinking files at " << destination);
    ZrDbSwapFiles::remove(destination, m_log);
  }
  return destination;
}

// The engine is recognised by the presence of the Berkeley DB file alone; a store without it is
// opened as SQLite.
bool ZrDbSchemaDriver::bdbExists(const ZrPath& dbPath) {
  const std::wstring fullName = dbPath.getPath() + L"/" + ZrBdbDatabase::kDefaultName;
  const bool exists = ZrDbSwapFiles::exists(fullName, m_log);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"bdbFullName=" << fullName << L" isBDBExist=" << exists);
  return exists;
}

void ZrDbSchemaDriver::swapDb(const ZrPath& dbPath, const std::wstring& migratedPath,
                              std::unique_ptr<ZrDatabase> source, std::unique_ptr<ZrDatabase> migrated) {
  ZR_LOG(m_log, ZR_LOG_INFO, L"swapping db at " << dbPath << L" with db at " << migratedPath);
  // Both databases are closed first, so that neither writes to files that are being synced or
  // renamed.
  if (source->isOpen) source->close();
  if (migrated->isOpen) migrated->close();
  // The copy is whole on the disk before any name points at it.
  ZrDbSwapFiles::syncTree(migratedPath, m_log);
  const std::wstring swapPath = swapPathOf(dbPath);
  if (ZrDbSwapFiles::exists(swapPath, m_log)) ZrDbSwapFiles::remove(swapPath, m_log);
  // Between this move and the next, nothing exists under dbPath. A crash in that gap is repaired
  // by restore, which moves the old store back.
  ZrDbSwapFiles::moveDurably(dbPath.getPath(), swapPath, m_log);
  reach(Point::kMovedAside);
  ZrDbSwapFiles::moveDurably(migratedPath, dbPath.getPath(), m_log);
  reach(Point::kMovedIn);
  // The old store goes last. If the process dies before this, both names exist and restore treats
  // the swap as finished.
  ZrDbSwapFiles::remove(swapPath, m_log);
  reach(Point::kSwapped);
}

// Decides from which names exist: no swap path means nothing to do, a swap path alone is moved
// back, and both together mean that the old store can go. This must run before initDbWith looks
// for dbPath, or a store that was moved aside would seem missing and an empty one would be created
// in its place.
void ZrDbSchemaDriver::restore(const ZrPath& dbPath) {
  const std::wstring swapPath = swapPathOf(dbPath);
  if (!ZrDbSwapFiles::exists(swapPath, m_log)) return;
  if (!ZrDbSwapFiles::exists(dbPath.getPath(), m_log)) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"found intermediate file at " << swapPath << L" - restoring");
    ZrDbSwapFiles::moveDurably(swapPath, dbPath.getPath(), m_log);
    return;
  }
  // The swap had put the new store in place: the old one is left over.
  ZR_LOG(m_log, ZR_LOG_INFO, L"removing the replaced db left at " << swapPath);
  ZrDbSwapFiles::remove(swapPath, m_log);
}

std::unique_ptr<ZrDatabase> ZrDbSchemaDriver::initDbWith(const ZrPath& dbPath) {
  try {
    ZR_LOG(m_log, ZR_LOG_INFO, L"initDb: " << dbPath);
    restore(dbPath);
    if (!ZrDbSwapFiles::exists(dbPath.getPath(), m_log)) return createNew(dbPath);
    // Each pass opens the store again, since the swap has closed both databases and replaced the
    // files. A SQLite store at revision 0 with the application at 2 is migrated to 1, then to 2,
    // and is returned on the third pass.
    for (;;) {
      ZR_LOG(m_log, m_texts.openingAtInfo ? ZR_LOG_INFO : ZR_LOG_DEBUG2, L"opening existing DB");
      // Measured on each pass but judged only once a migration proves necessary, so a failed
      // measurement does not block a database that is up to date.
      const int64_t freeSpace = m_options.freeSpace ? m_options.freeSpace(dbPath.getPath())
                                                    : ZrMigrationSpace::getDiskFreeSpace(dbPath.getPath());
      const int64_t size = m_options.directorySize ? m_options.directorySize(dbPath.getPath())
                                                   : ZrMigrationSpace::getDirectorySize(dbPath.getPath());
      const Store store = bdbExists(dbPath) ? Store::kBdb : Store::kSqlite;
      std::unique_ptr<ZrDatabase> database =
          store == Store::kBdb ? openBdbStore(dbPath) : openSqliteStore(dbPath, Purpose::kExisting);
      const StoredSchema stored = readStored(*database);
      checkStored(stored);
      const int32_t storedRevision = stored.revision;
      const int32_t current = currentRevision();
      if (storedRevision == current && (store == Store::kSqlite || m_keepBdbAtCurrentRevision)) {
        logSchemaUpToDate(stored, store);
        return database;
      }
      // Migrations lead only upwards, so a store ahead of the application is refused before any
      // file is changed.
      if (current < storedRevision) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                   m_texts.aheadLogStart << stored.text << m_texts.aheadLogMiddle << currentText());
        raise(m_texts.ahead);
      }
      // Zero counts as a failure as well as the negative codes. Free space is looked at first, and
      // stopProcess does not return, so only the first bad value is reported.
      for (const int64_t measured : {freeSpace, size}) {
        if (measured <= 0) {
          reportDiskError(measured);
          stopProcess(std::move(database), L"disk measurement failed");
        }
      }
      // The old store and its copy exist side by side until the swap is over, so the room needed
      // is a multiple of the present size.
      if (freeSpace < kRoomFactor * size) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                   L"Not enough free disk space left on the drive. Need at least " << (kRoomFactor * size)
                                                                                   << m_texts.roomLogEnd);
        stopProcess(std::move(database), L"not enough free disk space");
      }
      ZR_LOG(m_log, ZR_LOG_INFO,
             L"Free Space = " << freeSpace << L" Bytes, " << m_texts.sizeLabel << L" = " << size << L" Bytes.");
      // A Berkeley DB store that already says the current revision is
      // migrated again.
      const int32_t target = storedRevision == current ? storedRevision : storedRevision + 1;
      // Stored 0 with current 1 gives target 1, and so does a Berkeley DB store at 1 that may not
      // be kept. Stored -1 gives target 0, which is refused here because migrationTo would
      // otherwise index outside the list.
      if (target < 1 || size_t(target) > migrationCount()) {
        // A stored revision below 0: no migration leads from it.
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"no migration to revision " << target << L" from " << stored.text);
        raise(L"Invalid DB schema: no migration to revision " + std::to_wstring(target));
      }
      ZrDbMigration& migrator = migrationTo(target);
      ZR_LOG(m_log, ZR_LOG_INFO, m_texts.migrating << target << L" with migrator " << migrator.getName());
      const std::wstring destination = initMigrationDstPath(dbPath, target);
      std::unique_ptr<ZrDatabase> migrated = openSqliteStore(ZrPath(destination), Purpose::kMigrationTarget);
      migrator.migrate(*database, *migrated);
      reach(Point::kCopied);
      // The revision is saved after the records are copied and before the swap. Saved earlier, it
      // could mark a partial copy as complete; saved later, a crash could leave the migrated store
      // under dbPath with its old revision.
      saveMigrated(*migrated, target);
      reach(Point::kSchemaSaved);
      // Ownership of both databases ends here, so the next pass must not use them and opens dbPath
      // anew.
      swapDb(dbPath, destination, std::move(database), std::move(migrated));
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"initDb failed with exception " << e);
    // Only a ZrException is reported as an event; other exceptions leave without one.
    postFailure();
    throw;
  }
}

// A new store is given the current revision at once and goes through no migration.
std::unique_ptr<ZrDatabase> ZrDbSchemaDriver::createNew(const ZrPath& dbPath) {
  ZR_LOG(m_log, ZR_LOG_INFO, m_texts.creatingNew);
  // Built beside dbPath and moved in whole, so a crash never leaves dbPath
  // naming a store without its schema record.
  const std::wstring building = initMigrationDstPath(dbPath, currentRevision());
  {
    std::unique_ptr<ZrDatabase> database = openSqliteStore(ZrPath(building), Purpose::kNew);
    saveCurrent(*database);
    // Closing and then leaving the scope releases the store before its files are synced and
    // renamed, so it has to be opened again under its final name.
    database->close();
  }
  ZrDbSwapFiles::syncTree(building, m_log);
  reach(Point::kNewStoreBuilt);
  ZrDbSwapFiles::moveDurably(building, dbPath.getPath(), m_log);
  return openSqliteStore(dbPath, Purpose::kNew);
}

void ZrDbSchemaDriver::reportDiskError(int64_t code) {
  static constexpr int64_t kFirstCode = 0;
  static constexpr int64_t kLastCode = -4;
  // Codes 0 to -4 map to indexes 0 to 4 by negation, so -3 picks the fourth text. Anything
  // outside, such as -5, is logged as a number.
  if (code <= kFirstCode && code >= kLastCode) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_texts.diskErrors[kFirstCode - code]);
    return;
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Error " << code << m_texts.otherDiskErrorEnd);
}

// Takes ownership so that the database is closed before the process ends, when destructors may no
// longer run. If an endProcess hook returns, the final raise turns the stop into an exception, so
// the migration loop never goes on with the database it gave away.
void ZrDbSchemaDriver::stopProcess(std::unique_ptr<ZrDatabase> database, const std::wstring& reason) {
  if (database != nullptr && database->isOpen) database->close();
  database.reset();
  ZR_LOG(m_log, ZR_LOG_CRITICAL,
         L"stopping the process before the database migration (" << reason << L"), exit code " << kStopExitCode);
  if (!m_options.endProcess) zr::terminateProcess(kStopExitCode);
  m_options.endProcess(kStopExitCode);
  raise(L"database migration stopped: " + reason);
}

// The hook runs between two steps, so an exception thrown from it leaves the files exactly as they
// are at that point.
void ZrDbSchemaDriver::reach(Point point) {
  if (m_options.atPoint) m_options.atPoint(point);
}
