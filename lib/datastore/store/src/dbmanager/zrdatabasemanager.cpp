/*
 * Creates databases from configuration elements and tracks the opened ones for periodic
 * checkpoints and memory release. createDatabase picks the implementation by type and readOptions
 * fills in its settings; the database joins the list only when it opens, through
 * ZrDatabaseRegistry. The list holds plain pointers and owns nothing. m_mutex guards the list, the
 * checkpointer and the factory schemas, and the checkpoint thread takes it too when it calls
 * checkpointAll.
 */
#include "dbmanager/zrdatabasemanager.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "bdb/zrbdbdatabase.h"
#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrlistenersingleton.h"
#include "db/zrdatabase.h"
#include "db/zrmemdatabase.h"
#include "dbmanager/zrdatabasecheckpointer.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "util/zrpath.h"

namespace {

// Values of the "type" attribute.
constexpr wchar_t kTypeMemDb[] = L"MemDb";
constexpr wchar_t kTypeSqlite[] = L"Sqlite";
constexpr wchar_t kTypeBerkeleyDb[] = L"BerkeleyDb";
constexpr wchar_t kTypeCeDb[] = L"CeDb";
constexpr wchar_t kTypeMySql[] = L"MySQL";

constexpr wchar_t kUnsupported[] = L"Unsupported Database Implementation";

// Values of the "mode" attribute, by mode number.
constexpr const wchar_t* kModeNames[] = {L"default", L"server", L"client", L"mobile", L"test"};

// Option defaults of setDefaultOptions that differ from the constructor's.
constexpr int32_t kDefaultCheckpointTimeInterval = 1;
constexpr int32_t kDefaultCheckpointSizeInterval = 1;

// The manager of instance(), made (and emptied at exit) under the
// configuration manager's lock.
ZrListenerSingleton<ZrDatabaseManager> g_instance;
// Whether destroyInstance runs at exit; written under that lock.
bool g_cleanupRegistered = false;

// Deleting the manager also uninstalls it as registry and joins the checkpoint thread.
void destroyInstance() { delete g_instance.take(); }

// "cachesize": empty gives 0; otherwise decimal digits only, within 64 bits.
uint64_t readCacheSize(ZrConfigElement& element) {
  static constexpr wchar_t kName[] = L"cachesize";
  const std::wstring text = element.getAttribute(kName, false);
  uint64_t value = 0;
  for (const wchar_t c : text) {
    const bool digit = c >= L'0' && c <= L'9';
    const uint64_t d = digit ? static_cast<uint64_t>(c - L'0') : 0;
    // The overflow test comes before the multiplication, which would wrap silently. The largest
    // value ends in 5: after 1844674407370955161 a 5 still fits, since (max - 5) / 10 equals that
    // number, while for a 6 the quotient is one less and the text is refused.
    if (!digit || value > (std::numeric_limits<uint64_t>::max() - d) / 10) element.throwInvalidValue(kName, text);
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

ZrDatabaseManager* ZrDatabaseManager::instance() {
  return g_instance.get([] {
    auto* manager = new ZrDatabaseManager(true);
    // Only this makes databases report to the manager; one that is merely constructed hears of
    // none until it is installed.
    ZrDatabaseRegistry::install(manager);
    // The exit handler is registered once, even if the manager is made anew later.
    if (!g_cleanupRegistered) {
      std::atexit(destroyInstance);
      g_cleanupRegistered = true;
    }
    return manager;
  });
}

ZrDatabaseManager::ZrDatabaseManager(bool registerWithConfig)
    : ZrConfigListener(kComponentName, registerWithConfig), m_log(zrGetLogger(L"datastore.database_manager")) {}

ZrDatabaseManager::~ZrDatabaseManager() {
  // Uninstalling comes first: it waits for callbacks in progress and keeps new ones from reaching
  // a manager that is being torn down.
  ZrDatabaseRegistry::uninstall(this);
  // Not under m_mutex: a pass in hand takes it before the thread can end.
  std::unique_ptr<ZrDatabaseCheckpointer> checkpointer;
  {
    ZrMutexLock guard(m_mutex);
    checkpointer = std::move(m_checkpointer);
  }
  // Joins the thread while the members that checkpointAll uses still exist.
  checkpointer.reset();
}

// If readOptions throws, out already holds the new, partly configured database instead of its
// former value.
void ZrDatabaseManager::createDatabase(ZrConfigElement& element, std::unique_ptr<ZrDatabase>& out) {
  // The element is read without m_mutex: reading may substitute properties
  // under the configuration manager's lock, which is held around configure
  // when that takes m_mutex.
  const std::wstring type = element.getAttribute(L"type", true);
  if (type == kTypeMySql) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"MySQL not supported on this platform");
    throw ZrConfigElementException(kUnsupported);
  }
  // The path may be missing only for the memory database, which keeps its records in a map.
  const ZrPath path(element.getAttribute(L"path", type != kTypeMemDb), L'/');
  const std::wstring name = element.getAttribute(L"name", false);

  if (type == kTypeMemDb) {
    out = std::make_unique<ZrMemDatabase>();
  } else if (type == kTypeBerkeleyDb || type == kTypeCeDb) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, type << L" not supported on this platform");
    throw ZrConfigElementException(kUnsupported);
  } else if (type == kTypeSqlite) {
    // The lock covers the first-use creation in factorySchemas; the shared pointer then carries
    // the set out of the locked block to the new database.
    std::shared_ptr<const ZrRecordSchemaSet> schemas;
    {
      ZrMutexLock guard(m_mutex);
      schemas = factorySchemas().schemaSet();
    }
    out = std::make_unique<ZrSqliteDatabase>(path, std::move(schemas),
                                             name.empty() ? ZrSqliteDatabase::kDefaultFileName : name,
                                             ZrSqliteDatabase::kDefaultOpenFlags);
  } else {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Bad database type " << type << L" (expected MemDb or BerkeleyDb)");
    throw ZrConfigElementException(L"Bad database type");
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"Creating " << type << L" database");
  readOptions(element, *out);
}

// Every attribute is optional here, and the last argument is the value used when it is absent. An
// invalid mode throws after the other fields have been set.
void ZrDatabaseManager::readOptions(ZrConfigElement& element, ZrDatabase& db) {
  db.verify = element.getBoolAttribute(L"verify", false, false);
  db.recover = element.getBoolAttribute(L"recover", false, true);
  db.enable_locks = element.getBoolAttribute(L"enable_locks", false, true);
  db.private_ = element.getBoolAttribute(L"private", false, true);
  db.log_autoremove = element.getBoolAttribute(L"log_autoremove", false, true);
  db.txn_write_no_sync = element.getBoolAttribute(L"txn_write_no_sync", false, true);
  db.log_in_memory = element.getBoolAttribute(L"log_in_memory", false, false);
  db.logsize = element.getIntAttribute(L"logsize", false, 0);
  db.locks = element.getIntAttribute(L"locks", false, 0);
  // Has its own parser because the value is unsigned and may need all 64 bits.
  db.cachesize = readCacheSize(element);
  // A 32-bit value; the upper half stays 0.
  db.pagesize = static_cast<uint32_t>(element.getIntAttribute(L"pagesize", false, 0));
  db.checkpoint_time_interval = element.getIntAttribute(L"checkpoint_time_interval", false, 0);
  db.checkpoint_size_interval = element.getIntAttribute(L"checkpoint_size_interval", false, 0);

  const std::wstring mode = element.getAttribute(L"mode", false, kModeNames[ZrDatabase::MODE_DEFAULT]);
  const auto found = std::find_if(std::begin(kModeNames), std::end(kModeNames),
                                  [&](const wchar_t* candidate) { return mode == candidate; });
  if (found == std::end(kModeNames)) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Bad database mode " << mode);
    throw ZrConfigElementException(L"Bad database mode");
  }
  // The position in kModeNames is the mode number, so that array must keep the order of
  // ZrDatabase::Mode: "client" is found at index 2 and becomes mode 2.
  db.mode = static_cast<ZrDatabase::Mode>(found - std::begin(kModeNames));
}

// Gives the same settings as readOptions on an element without attributes, except that both
// checkpoint intervals are 1 instead of 0.
void ZrDatabaseManager::setDefaultOptions(ZrDatabase* database) {
  database->verify = false;
  database->recover = true;
  database->enable_locks = true;
  database->private_ = true;
  database->log_autoremove = true;
  database->txn_write_no_sync = true;
  database->log_in_memory = false;
  database->logsize = 0;
  database->locks = 0;
  database->cachesize = 0;
  database->pagesize = 0;
  database->checkpoint_time_interval = kDefaultCheckpointTimeInterval;
  database->checkpoint_size_interval = kDefaultCheckpointSizeInterval;
  database->mode = ZrDatabase::MODE_DEFAULT;
}

void ZrDatabaseManager::registerDatabase(ZrDatabase* database) {
  ZrMutexLock guard(m_mutex);
  // Other kinds of database do not start the thread; for them it runs only once configure has been
  // called. If starting it throws, the database is not listed.
  if (dynamic_cast<ZrBdbDatabase*>(database) != nullptr) startCheckpointer();
  m_databases.push_back(database);
}

void ZrDatabaseManager::unregisterDatabase(ZrDatabase* database) {
  ZrMutexLock guard(m_mutex);
  // Takes out one entry, matching the one that each opening adds; a pointer that is not listed is
  // ignored.
  const auto it = std::find(m_databases.begin(), m_databases.end(), database);
  if (it != m_databases.end()) m_databases.erase(it);
}

void ZrDatabaseManager::forgetDatabase(ZrDatabase* database) {
  ZrMutexLock guard(m_mutex);
  // Removes every entry, since the pointer is about to dangle however often the database was
  // opened.
  std::erase(m_databases, database);
}

// m_mutex is held for the whole pass, so a database that closes meanwhile waits in
// unregisterDatabase until its checkpoint is over. The price is that opening and closing any
// database can block that long.
void ZrDatabaseManager::checkpointAll() {
  ZrMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"checkpointing DBs");
  const std::vector<ZrDatabase*> databases = m_databases;
  for (ZrDatabase* database : databases) {
    // The status is dropped, so one failing checkpoint does not keep the remaining databases from
    // theirs.
    if (database->isOpen) (void)database->checkpoint();
  }
}

// Adds up what each open database reports as freed; one that keeps the base implementation
// contributes 0.
int64_t ZrDatabaseManager::releaseMemory() {
  int64_t freed = 0;
  {
    ZrMutexLock guard(m_mutex);
    for (ZrDatabase* database : m_databases) {
      if (database->isOpen) freed += database->releaseMemory();
    }
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"released " << freed << L" cached bytes of the databases");
  return freed;
}

// May run repeatedly: a checkpointer that already exists is kept.
void ZrDatabaseManager::configure(ZrConfigElement* /*root*/) {
  ZrMutexLock guard(m_mutex);
  startCheckpointer();
}

// The copy is a snapshot that does not keep the databases alive; a pointer in it dangles once its
// database is destroyed.
std::vector<ZrDatabase*> ZrDatabaseManager::registeredDatabases() {
  ZrMutexLock guard(m_mutex);
  return m_databases;
}

bool ZrDatabaseManager::isCheckpointerRunning() {
  ZrMutexLock guard(m_mutex);
  return m_checkpointer != nullptr;
}

// The caller must hold m_mutex, which makes the test and the creation one step. Starting the
// thread under it cannot deadlock: the new thread first waits out its interval, and its pass then
// simply waits for the mutex.
void ZrDatabaseManager::startCheckpointer() {
  if (m_checkpointer) return;
  m_checkpointer = std::make_unique<ZrDatabaseCheckpointer>([this] { checkpointAll(); });
  ZR_LOG(m_log, ZR_LOG_INFO, L"checkpoint thread started, every " << m_checkpointer->intervalSeconds() << L" seconds");
}

// The caller must hold m_mutex. The schemas are built on first use and then kept, so the reference
// stays valid as long as the manager does.
const ZrXmlSchemaData& ZrDatabaseManager::factorySchemas() {
  if (!m_factorySchemas) {
    m_factorySchemas = std::make_unique<ZrXmlSchemaData>(ZrDefaultRecordSchemas::localVolumeDatabase());
  }
  return *m_factorySchemas;
}
