/*
 * Implements the driver's schema hooks for databases that keep their revision in one record under
 * the client schema info id. For the length of one initDbWith call, m_current points to the
 * caller's info and m_stored holds what was read from the opened store. A new store receives the
 * caller's info, while a migrated copy receives the stored info with a raised revision. The hooks
 * share these two members, so they work only inside such a call, and one object can serve one call
 * at a time.
 */
#include "migration/zrclientdbschema.h"

#include <string>
#include <utility>

#include "db/zrdatabase.h"
#include "db/zrtxn.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "migration/zrclientschemainfo.h"
#include "migration/zrdbmigration.h"
#include "migration/zrdbmigrationexception.h"
#include "record/zrrecord.h"
#include "util/zrpath.h"
#include "util/zrtimeutil.h"

namespace {

ZrDsId schemaInfoDsId() {
  ZrDsId path;
  ZrDsIdManager::instance()->getClientSchemaInfoDsId(path);
  return path;
}

}  // namespace

ZrClientDbSchema::ZrClientDbSchema(ZrLogger* log, const Texts& texts, bool keepBdbAtCurrentRevision, Options options)
    : ZrDbSchemaDriver(log, texts, keepBdbAtCurrentRevision, std::move(options)) {}

ZrClientDbSchema::~ZrClientDbSchema() = default;

std::unique_ptr<ZrClientSchemaInfo> ZrClientDbSchema::readSchemaInfo(ZrDatabase& database) {
  const ZrDsId path = schemaInfoDsId();
  ZrRecord record;
  const ZrDatabaseStatus status = database.getRecord(path, record, nullptr);
  std::unique_ptr<ZrClientSchemaInfo> info = newInfo();
  // A missing record is a normal case and gives a fresh info with its default revision. Any other
  // failure throws, so that a read error is not mistaken for a store without a revision.
  if (status == DBS_NOT_FOUND) {
    info->setDsId(path);
    ZR_LOG(log(), ZR_LOG_INFO, texts().infoNotFound << info->getRevision());
    return info;
  }
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, L"getSchemaInfo: lookup failed with status " << status);
    throw ZrDbMigrationException(texts().readFailed);
  }
  info->load(record);
  ZR_LOG(log(), ZR_LOG_INFO, texts().infoFound << info->getRevision());
  return info;
}

void ZrClientDbSchema::saveSchemaInfo(ZrClientSchemaInfo& info, ZrDatabase& database) {
  ZrRecord record;
  info.save(record);
  std::unique_ptr<ZrTxn> txn = database.createTxn();
  // The first status that is not a success is reported.
  ZrDatabaseStatus status = txn->start();
  // Each step runs only if the one before it succeeded, so a failed save is never committed.
  if (status == DBS_SUCCESS) status = database.saveRecord(schemaInfoDsId(), record, txn.get());
  if (status == DBS_SUCCESS) status = txn->commit();
  if (status != DBS_SUCCESS) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, texts().saveFailedLog << status);
    throw ZrDbMigrationException(texts().saveFailed);
  }
}

std::unique_ptr<ZrDatabase> ZrClientDbSchema::initDbWith(const ZrPath& dbPath, ZrClientSchemaInfo& current) {
  m_current = &current;
  // The destructor runs on return and on exception alike, so the borrowed pointer cannot outlive
  // the caller's info. The driver's own exception handler still runs before this reset.
  struct Reset {
    ZrClientDbSchema* self;
    ~Reset() {
      self->m_current = nullptr;
      self->m_stored.reset();
    }
  } reset{this};
  return ZrDbSchemaDriver::initDbWith(dbPath);
}

// Turns a ZrException into the end of the process; other exceptions pass through. Null is returned
// only when an endProcess hook is set and comes back. If the driver has already called that hook
// to stop, it runs a second time here.
std::unique_ptr<ZrDatabase> ZrClientDbSchema::initDbOrStop(const ZrPath& dbPath, ZrClientSchemaInfo& current) {
  try {
    return initDbWith(dbPath, current);
  } catch (const ZrException& e) {
    ZR_LOG(log(), ZR_LOG_CRITICAL,
           L"cannot bring the database at " << dbPath.getPath() << L" to the application's schema (" << e
                                            << L"), stopping with exit code " << kStopExitCode);
  }
  if (!options().endProcess) zr::terminateProcess(kStopExitCode);
  options().endProcess(kStopExitCode);
  return nullptr;
}

// The whole info is kept, not just its revision, because saveMigrated writes this same object into
// the copy. It must therefore run before saveMigrated.
ZrDbSchemaDriver::StoredSchema ZrClientDbSchema::readStored(ZrDatabase& database) {
  m_stored = readSchemaInfo(database);
  StoredSchema stored;
  stored.revision = m_stored->getRevision();
  stored.text = std::to_wstring(stored.revision);
  return stored;
}

void ZrClientDbSchema::saveCurrent(ZrDatabase& database) { saveSchemaInfo(*m_current, database); }

void ZrClientDbSchema::saveMigrated(ZrDatabase& database, int32_t revision) {
  m_stored->setRevision(revision);
  saveSchemaInfo(*m_stored, database);
}

int32_t ZrClientDbSchema::currentRevision() const { return m_current->getRevision(); }

std::wstring ZrClientDbSchema::currentText() const { return std::to_wstring(m_current->getRevision()); }

size_t ZrClientDbSchema::migrationCount() const { return m_current->migrations().size(); }

// Migrations are stored from index 0, so revision 1 is at index 0 and revision 2 at index 1. There
// is no range check here: the driver makes sure that the revision lies between 1 and
// migrationCount().
ZrDbMigration& ZrClientDbSchema::migrationTo(int32_t revision) {
  return *m_current->migrations()[size_t(revision - 1)];
}

void ZrClientDbSchema::logSchemaUpToDate(const StoredSchema& stored, Store store) {
  logUpToDate(stored.revision, store);
}
