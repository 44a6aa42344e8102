#include "migration/zrclientdbschema.h"

#include <string>
#include <utility>

#include "bdb/zrbdbdatabase.h"
#include "db/zrdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "migration/zrclientschemainfo.h"
#include "migration/zrdbmigration.h"
#include "migration/zrdbmigrationexception.h"
#include "migration/zrdbswapfiles.h"
#include "migration/zrmigrationspace.h"
#include "record/zrrecord.h"
#include "util/zrpath.h"
#include "util/zrtimeutil.h"

namespace {

ZrDsId schemaInfoDsId() {
  ZrDsId path;
  ZrDsIdManager::instance()->getClientSchemaInfoDsId(path);
  return path;
}

std::wstring swapPathOf(const ZrPath& dbPath) { return dbPath.getPath() + ZrClientDbSchema::kSwapSuffix; }

}  // namespace

ZrClientDbSchema::ZrClientDbSchema(ZrLogger* log, const Texts& texts, bool keepBdbAtCurrentRevision, Options options)
    : m_log(log), m_texts(texts), m_keepBdbAtCurrentRevision(keepBdbAtCurrentRevision), m_options(std::move(options)) {}

ZrClientDbSchema::~ZrClientDbSchema() = default;

std::unique_ptr<ZrClientSchemaInfo> ZrClientDbSchema::readSchemaInfo(ZrDatabase& database) {
  const ZrDsId path = schemaInfoDsId();
  ZrRecord record;
  const ZrDatabaseStatus status = database.getRecord(path, record, nullptr);
  std::unique_ptr<ZrClientSchemaInfo> info = newInfo();
  if (status == DBS_NOT_FOUND) {
    info->setDsId(path);
    ZR_LOG(m_log, ZR_LOG_INFO, m_texts.infoNotFound << info->getRevision());
    return info;
  }
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getSchemaInfo: lookup failed with status " << status);
    throw ZrDbMigrationException(m_texts.readFailed);
  }
  info->load(record);
  ZR_LOG(m_log, ZR_LOG_INFO, m_texts.infoFound << info->getRevision());
  return info;
}

void ZrClientDbSchema::saveSchemaInfo(ZrClientSchemaInfo& info, ZrDatabase& database) {
  ZrRecord record;
  info.save(record);
  std::unique_ptr<ZrTxn> txn = database.createTxn();
  // The first status that is not a success is reported.
  ZrDatabaseStatus status = txn->start();
  if (status == DBS_SUCCESS) status = database.saveRecord(schemaInfoDsId(), record, txn.get());
  if (status == DBS_SUCCESS) status = txn->commit();
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_texts.saveFailedLog << status);
    throw ZrDbMigrationException(m_texts.saveFailed);
  }
}

std::wstring ZrClientDbSchema::initMigrationDstPath(const ZrPath& dbPath, int32_t revision) {
  std::wstring destination = dbPath.getPath() + kRevisionSuffix + std::to_wstring(revision);
  if (ZrDbSwapFiles::exists(destination, m_log)) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"initMigrationDstPath: unlinking files at " << destination);
    ZrDbSwapFiles::remove(destination, m_log);
  }
  return destination;
}

bool ZrClientDbSchema::bdbExists(const ZrPath& dbPath) {
  const std::wstring fullName = dbPath.getPath() + L"/" + ZrBdbDatabase::kDefaultName;
  const bool exists = ZrDbSwapFiles::exists(fullName, m_log);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"bdbFullName=" << fullName << L" isBDBExist=" << exists);
  return exists;
}

void ZrClientDbSchema::swapDb(const ZrPath& dbPath, const std::wstring& migratedPath,
                              std::unique_ptr<ZrDatabase> source, std::unique_ptr<ZrDatabase> migrated) {
  ZR_LOG(m_log, ZR_LOG_INFO, L"swapping db at " << dbPath << L" with db at " << migratedPath);
  source->close();
  migrated->close();
  // The copy is whole on the disk before any name points at it.
  ZrDbSwapFiles::syncTree(migratedPath, m_log);
  const std::wstring swapPath = swapPathOf(dbPath);
  if (ZrDbSwapFiles::exists(swapPath, m_log)) ZrDbSwapFiles::remove(swapPath, m_log);
  ZrDbSwapFiles::moveDurably(dbPath.getPath(), swapPath, m_log);
  reach(Point::kMovedAside);
  ZrDbSwapFiles::moveDurably(migratedPath, dbPath.getPath(), m_log);
  reach(Point::kMovedIn);
  ZrDbSwapFiles::remove(swapPath, m_log);
  reach(Point::kSwapped);
}

void ZrClientDbSchema::restore(const ZrPath& dbPath) {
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

std::unique_ptr<ZrDatabase> ZrClientDbSchema::initDbWith(const ZrPath& dbPath, ZrClientSchemaInfo& current) {
  try {
    ZR_LOG(m_log, ZR_LOG_INFO, L"initDb: " << dbPath);
    restore(dbPath);
    if (!ZrDbSwapFiles::exists(dbPath.getPath(), m_log)) return createNew(dbPath, current);
    for (;;) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"opening existing DB");
      const int64_t freeSpace = m_options.freeSpace ? m_options.freeSpace(dbPath.getPath())
                                                    : ZrMigrationSpace::getDiskFreeSpace(dbPath.getPath());
      const int64_t size = m_options.directorySize ? m_options.directorySize(dbPath.getPath())
                                                   : ZrMigrationSpace::getDirectorySize(dbPath.getPath());
      const Store store = bdbExists(dbPath) ? Store::kBdb : Store::kSqlite;
      std::unique_ptr<ZrDatabase> database =
          store == Store::kBdb ? openBdbStore(dbPath) : openSqliteStore(dbPath, Purpose::kExisting);
      std::unique_ptr<ZrClientSchemaInfo> stored = readSchemaInfo(*database);
      const int32_t storedRevision = stored->getRevision();
      const int32_t currentRevision = current.getRevision();
      if (storedRevision == currentRevision && (store == Store::kSqlite || m_keepBdbAtCurrentRevision)) {
        logUpToDate(storedRevision, store);
        return database;
      }
      if (currentRevision < storedRevision) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_texts.aheadLogStart << *stored << m_texts.aheadLogMiddle << current);
        throw ZrDbMigrationException(m_texts.ahead);
      }
      for (const int64_t measured : {freeSpace, size}) {
        if (measured <= 0) {
          reportDiskError(measured);
          stopProcess(std::move(database), std::move(stored), L"disk measurement failed");
        }
      }
      if (freeSpace < kRoomFactor * size) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                   L"Not enough free disk space left on the drive. Need at least " << (kRoomFactor * size)
                                                                                   << m_texts.roomLogEnd);
        stopProcess(std::move(database), std::move(stored), L"not enough free disk space");
      }
      ZR_LOG(m_log, ZR_LOG_INFO,
             L"Free Space = " << freeSpace << L" Bytes, " << m_texts.sizeLabel << L" = " << size << L" Bytes.");
      // A Berkeley DB store that already says the current revision is
      // migrated again.
      const int32_t target = storedRevision == currentRevision ? storedRevision : storedRevision + 1;
      if (target < 1 || size_t(target) > current.migrations().size()) {
        // A stored revision below 0: no migration leads from it.
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"no migration to revision " << target << L" from " << *stored);
        throw ZrDbMigrationException(L"Invalid DB schema: no migration to revision " + std::to_wstring(target));
      }
      ZrDbMigration& migrator = *current.migrations()[size_t(target - 1)];
      ZR_LOG(m_log, ZR_LOG_INFO,
             L"Performing migration to revision " << target << L" with migrator " << migrator.getName());
      const std::wstring destination = initMigrationDstPath(dbPath, target);
      std::unique_ptr<ZrDatabase> migrated = openSqliteStore(ZrPath(destination), Purpose::kMigrationTarget);
      migrator.migrate(*database, *migrated);
      reach(Point::kCopied);
      stored->setRevision(target);
      saveSchemaInfo(*stored, *migrated);
      reach(Point::kSchemaSaved);
      swapDb(dbPath, destination, std::move(database), std::move(migrated));
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"initDb failed with exception " << e);
    postFailure();
    throw;
  }
}

std::unique_ptr<ZrDatabase> ZrClientDbSchema::initDbOrStop(const ZrPath& dbPath, ZrClientSchemaInfo& current) {
  try {
    return initDbWith(dbPath, current);
  } catch (const ZrException& e) {
    ZR_LOG(m_log, ZR_LOG_CRITICAL,
           L"cannot bring the database at " << dbPath.getPath() << L" to the application's schema (" << e
                                            << L"), stopping with exit code " << kStopExitCode);
  }
  if (!m_options.endProcess) zr::terminateProcess(kStopExitCode);
  m_options.endProcess(kStopExitCode);
  return nullptr;
}

std::unique_ptr<ZrDatabase> ZrClientDbSchema::createNew(const ZrPath& dbPath, ZrClientSchemaInfo& current) {
  ZR_LOG(m_log, ZR_LOG_INFO, L"Creating new DB with current schema");
  // Built beside dbPath and moved in whole, so a crash never leaves dbPath
  // naming a store without its schema record.
  const std::wstring building = initMigrationDstPath(dbPath, current.getRevision());
  {
    std::unique_ptr<ZrDatabase> database = openSqliteStore(ZrPath(building), Purpose::kNew);
    saveSchemaInfo(current, *database);
    database->close();
  }
  ZrDbSwapFiles::syncTree(building, m_log);
  reach(Point::kNewStoreBuilt);
  ZrDbSwapFiles::moveDurably(building, dbPath.getPath(), m_log);
  return openSqliteStore(dbPath, Purpose::kNew);
}

void ZrClientDbSchema::reportDiskError(int64_t code) {
  static constexpr int64_t kFirstCode = 0;
  static constexpr int64_t kLastCode = -4;
  if (code <= kFirstCode && code >= kLastCode) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, m_texts.diskErrors[kFirstCode - code]);
    return;
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Error " << code << m_texts.otherDiskErrorEnd);
}

void ZrClientDbSchema::stopProcess(std::unique_ptr<ZrDatabase> database, std::unique_ptr<ZrClientSchemaInfo> stored,
                                   const std::wstring& reason) {
  stored.reset();
  if (database != nullptr && database->isOpen) database->close();
  database.reset();
  ZR_LOG(m_log, ZR_LOG_CRITICAL,
         L"stopping the process before the database migration (" << reason << L"), exit code " << kStopExitCode);
  if (!m_options.endProcess) zr::terminateProcess(kStopExitCode);
  m_options.endProcess(kStopExitCode);
  throw ZrDbMigrationException(L"database migration stopped: " + reason);
}

void ZrClientDbSchema::reach(Point point) {
  if (m_options.atPoint) m_options.atPoint(point);
}
