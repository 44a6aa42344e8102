/*
 * Stores records in a Berkeley DB B-tree keyed by path, with secondary indexes, inside an
 * environment it shares. Opening takes the environment, then the primary file, then the indexes;
 * closing first aborts open transactions and then releases these in reverse. Record reads and
 * queries hold the database lock as readers, record writes hold it as writers, and reads outside a
 * transaction see a committed snapshot. Queries use the first index that accepts them, or else a
 * scan, and hand their matches to a listener. A cache of parent paths with its own lock serves
 * recursive membership tests.
 */
#include "bdb/zrbdbdatabase.h"

#include <db_cxx.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <unordered_set>

#include "bdb/zrbdbchangeidindex.h"
#include "bdb/zrbdbclientsyncindex.h"
#include "bdb/zrbdbdownloadmgrindex.h"
#include "bdb/zrbdbenvmanager.h"
#include "bdb/zrbdbexception.h"
#include "bdb/zrbdbfieldindext.h"
#include "bdb/zrbdbfilecheck.h"
#include "bdb/zrbdbfsdnsingleparentindex.h"
#include "bdb/zrbdbfssingleparentindex.h"
#include "bdb/zrbdbindex.h"
#include "bdb/zrbdbkeycodec.h"
#include "bdb/zrbdbmetrics.h"
#include "bdb/zrbdbparentspecfilter.h"
#include "bdb/zrbdbprimaryrecorditerator.h"
#include "bdb/zrbdbrecursivemembershipquerytester.h"
#include "bdb/zrbdbrefvectormembershipindex.h"
#include "bdb/zrbdbsyncchidindex.h"
#include "bdb/zrbdbtransferstatusindex.h"
#include "bdb/zrbdbtxn.h"
#include "bdb/zrbdbuseridobjecttypeindex.h"
#include "bdb/zrbdbvaluecodec.h"
#include "bdb/zrdbt.h"
#include "bdb/zrencodedrecord.h"
#include "bdb/zrrecorditerator.h"
#include "buf/zrdatablock.h"
#include "db/zrdamagedrecords.h"
#include "db/zrdatabaselistener.h"
#include "db/zrdatabaseregistry.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrdatastoretypenames.h"
#include "dsobject/zrrefvectormembership.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "query/zrquery.h"
#include "record/zrcontigbuf.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "util/zrpath.h"

static_assert(ZrBdbDatabase::kFileMode == 0664);

namespace {

// DB_CREATE | DB_THREAD | DB_AUTO_COMMIT, plus multiversion pages so that a
// read outside a transaction sees the last committed state instead of
// waiting for the locks of a transaction that is still open (which, on the
// thread that holds that transaction, would wait forever).
constexpr uint32_t kPrimaryOpenFlags = DB_CREATE | DB_THREAD | DB_AUTO_COMMIT | DB_MULTIVERSION;
static_assert((DB_CREATE | DB_THREAD | DB_AUTO_COMMIT) == 0x121);

struct CursorCloser {
  // The result of the close is dropped, so readPrimary returns the outcome of the read itself.
  void operator()(Dbc* cursor) const { (void)cursor->close(); }
};
using Cursor = std::unique_ptr<Dbc, CursorCloser>;

// The directory as an absolute UTF-8 path: a relative one is taken from the
// current directory (whose backslashes become "/").
std::string absoluteEnvPath(const ZrPath& envPath) {
  std::string path = zr::toSystemPath(envPath.getPath());
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd;
  if (char* here = ::getcwd(nullptr, 0)) {
    cwd = here;
    std::free(here);
  }
  for (char& c : cwd) {
    if (c == '\\') c = '/';
  }
  // The slash is added also when getcwd gave nothing, so the result is absolute in any case:
  // "data" becomes "/data" then, and "/srv/app/data" when the current directory is "/srv/app".
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + path;
}

// Copies the bytes Berkeley DB allocated into block and frees them.
void takeMallocData(ZrDbt& data, ZrDataBlock& block) {
  // The copy has to come first, since freeData releases the bytes it reads from.
  block.assign(data.get_size(), data.get_data());
  data.freeData();
}

// The primary key of a path, for lookups: the bytes stay with the object.
class PathKey {
 public:
  explicit PathKey(const ZrPath& path) : m_bytes(ZrBdbKeyCodec::encodePath(path)) {
    m_dbt.set_data(m_bytes.data());
    m_dbt.set_size(static_cast<u_int32_t>(m_bytes.size()));
  }
  // m_dbt points into m_bytes. The Dbt of a copy would still point at the bytes of the first
  // object, which may be gone by then.
  PathKey(const PathKey&) = delete;
  PathKey& operator=(const PathKey&) = delete;
  Dbt* dbt() { return &m_dbt; }

 private:
  std::string m_bytes;
  Dbt m_dbt;
};

// Runs write (one put or delete) in parent. A transaction that keeps each
// write whole gives the write a child transaction: a put that Berkeley DB
// refuses after it has put some of its index keys (a later index, or the
// record itself, refused) would otherwise leave those keys in the
// transaction, which its owner then commits. Berkeley DB's answer of the
// write, or of the child's begin or commit.
template <class Write>
int writeWhole(ZrBdbEnv& env, ZrTxn* txn, DbTxn* parent, Write&& write) {
  // Without a transaction Berkeley DB commits the write by itself as one unit, so no child is
  // needed. The test of parent must stay first: a parent handle comes from dbTxnOf, so txn is
  // known to be non-null only when parent is.
  if (parent == nullptr || !txn->keepsEachWriteWhole()) return write(parent);
  DbTxn* child = nullptr;
  int rc = env.getDbEnv()->txn_begin(parent, &child, 0);
  if (rc != 0) return rc;
  rc = write(child);
  if (rc != 0) {
    // Also a key that exists or is missing: such a write changed nothing.
    (void)child->abort();
    return rc;
  }
  // This makes the write part of the parent. It lasts only if the parent commits as well.
  return child->commit(0);
}

}  // namespace

// The index object of a declared kind; throws for a kind without one.
std::unique_ptr<ZrBdbIndex> newIndexOfKind(int32_t kind, const std::string& name, ZrLogger* log) {
  switch (kind) {
    case ZrBdbChangeIdIndex::kKind:
      return std::make_unique<ZrBdbChangeIdIndex>(name);
    case ZrBdbUserIdObjectTypeIndex::kKind:
      return std::make_unique<ZrBdbUserIdObjectTypeIndex>(name);
    case ZrBdbClientSyncIndex::kKind:
      return std::make_unique<ZrBdbClientSyncIndex>(name);
    case ZrBdbDownloadMgrIndex::kKind:
      return std::make_unique<ZrBdbDownloadMgrIndex>(name);
    case ZrBdbFsSingleParentIndex::kKind:
      return std::make_unique<ZrBdbFsSingleParentIndex>(name);
    case ZrBdbFsDNSingleParentIndex::kKind:
      return std::make_unique<ZrBdbFsDNSingleParentIndex>(name);
    case ZrBdbRefVectorMembershipIndex::kKind:
      return std::make_unique<ZrBdbRefVectorMembershipIndex>(name);
    case ZrBdbSyncChidIndex::kKind:
      return std::make_unique<ZrBdbSyncChidIndex>(name);
    case ZrBdbTempMonitoredIndexTrait::kKind:
      return std::make_unique<ZrBdbTempMonitoredIndex>(name);
    case ZrBdbOverQuotaIndexTrait::kKind:
      return std::make_unique<ZrBdbOverQuotaIndex>(name);
    case ZrBdbTransferStatusIndex::kKind:
      return std::make_unique<ZrBdbTransferStatusIndex>(name);
    default:
      // openIndexes gets here for an unknown kind in indexIds, so the whole open fails and what
      // was opened so far is closed again.
      ZR_THROW(log, ZrBdbException(L"no index class for the declared index kind " + std::to_wstring(kind)));
  }
}

// Nothing is opened yet. The environment path is made absolute here, so a later change of the
// current directory does not move the database.
ZrBdbDatabase::ZrBdbDatabase(const ZrPath& envPath, const std::wstring& name, bool compress)
    : m_log(zrGetLogger(L"datastore.bdb.database")),
      m_perfLog(zrGetLogger(L"perf.datastore.bdb.database")),
      m_envPath(absoluteEnvPath(envPath)),
      m_name(zr::toSystemPath(name)),
      m_compress(compress),
      m_metrics(std::make_unique<ZrBdbMetrics>()) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         self() << L".ctor: envPath=" << envPath << L" strName=" << name << L" compress=" << compress);
}

ZrBdbDatabase::~ZrBdbDatabase() {
  // An exception that left the destructor would end the program.
  try {
    closeImpl();
  } catch (...) {
  }
  m_indexes.clear();
}

// Added indexes stay in front, in the order they were added, ahead of those built from indexIds:
// with two added and three built, the next one goes to position 2. closeImpl relies on this split
// when it cuts the list to m_addedIndexCount, and chooseIterator asks the added ones first.
void ZrBdbDatabase::addIndex(std::unique_ptr<ZrBdbIndex> index) {
  m_indexes.insert(m_indexes.begin() + static_cast<std::ptrdiff_t>(m_addedIndexCount), std::move(index));
  ++m_addedIndexCount;
}

std::wstring ZrBdbDatabase::self() const {
  std::wostringstream os;
  os << L"*ZrBdbDatabase (this=" << static_cast<const void*>(this) << L")";
  return os.str();
}

void ZrBdbDatabase::requireOpen() const {
  if (!isOpen) ZR_THROW(m_log, ZrBdbException(kMustBeOpen));
}

void ZrBdbDatabase::requireClosed() const {
  if (isOpen) ZR_THROW(m_log, ZrBdbException(kMustBeClosed));
}

// Null for a null txn and for one that is not a ZrBdbTxn. The operation then runs outside a
// transaction, and a write is committed on its own.
DbTxn* ZrBdbDatabase::dbTxnOf(ZrTxn* txn) {
  auto* bdbTxn = dynamic_cast<ZrBdbTxn*>(txn);
  return bdbTxn ? bdbTxn->handle() : nullptr;
}

// Repeats openOnce with a doubled lock count for as long as Berkeley DB runs out of locks, for
// instance with 1000, 2000 and then 4000. Once locks has reached kMaxLockCount the error goes to
// the caller. The raised count stays in locks, so a later open starts from it.
void ZrBdbDatabase::open() {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"open");
  for (;;) {
    bool started = false;
    try {
      openOnce(started);
      break;
    } catch (const ZrBdbOutOfLocksException&) {
      if (locks >= ZrBdbEnv::kMaxLockCount) {
        close();
        throw;
      }
      locks *= 2;
      ZR_LOG_LOC(
          m_log, ZR_LOG_ERROR,
          self() << L".open: failed with ENOMEM, " << L"retrying after bumping up the number of locks to " << locks);
      // Doubling an unset count leaves it at 0, from where it could never grow, so the default
      // takes its place.
      if (locks == 0) locks = ZrBdbEnv::kDefaultLockCount;
      // The environment closes with its last user, so the next open builds
      // it with the larger lock table.
      close();
    } catch (...) {
      // Nothing stays open after a failed open (an open database stays).
      if (started) close();
      throw;
    }
  }
  // Announced outside the database's lock: the registry's checkpoint pass
  // holds the registry's lock while it takes the database's.
  ZrDatabaseRegistry::announceOpened(this);
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"opened");
}

void ZrBdbDatabase::openOnce(bool& started) {
  ZrWriterLock guard(m_lock);
  requireClosed();
  // Set only after requireClosed has passed. Its exception must not make open close a database
  // that is already in use.
  started = true;
  // The holder keeps the environment until the members take it over further down, so a throw
  // before that point releases it.
  ZrBdbEnvHolder holder(ZrBdbEnvManager::instance()->open(*this, m_envPath, false));

  if (verify) {
    ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"verify");
    // Db::verify destroys its handle whatever the outcome.
    Db* verifier = new Db(holder->getDbEnv(), DB_CXX_NO_EXCEPTIONS);
    const int rc = verifier->verify(m_name.c_str(), nullptr, nullptr, 0);
    delete verifier;
    if (rc != 0) {
      ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"recover");
      ZR_LOG(m_log, ZR_LOG_WARNING, L"Db verify failed" << zrBdbErrorText(rc));
      // The environment is let go before it is opened again for recovery, because Berkeley DB must
      // not run recovery while other handles on the environment are open.
      holder.reset();
      holder.reset(ZrBdbEnvManager::instance()->open(*this, m_envPath, true));
      ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"done recover");
    } else {
      ZR_LOG(m_log, ZR_LOG_INFO, L"Db verified ok");
    }
    ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"verify done");
  } else {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Not verifying Db");
  }

  // With this flag calls on the handle return error codes instead of throwing, so every result has
  // to be checked.
  auto db = std::make_unique<Db>(holder->getDbEnv(), DB_CXX_NO_EXCEPTIONS);
  const uint64_t pageBytes = pagesize == 0 ? kDefaultPageSize : pagesize;
  ZR_LOG(m_log, ZR_LOG_INFO, L"Setting db page size to " << pageBytes);
  // Page size and flags can only be set before the open. For a file that exists already, Berkeley
  // DB keeps the page size the file was made with.
  int rc = db->set_pagesize(static_cast<uint32_t>(pageBytes));
  // A new file checksums its pages; a file made without keeps working
  // without (Berkeley DB takes the setting from the file).
  if (rc == 0) rc = db->set_flags(DB_CHKSUM);
  if (rc != 0) {
    (void)db->close(0);
    ZR_THROW(m_log, ZrBdbException(rc));
  }
  rc = db->open(nullptr, m_name.c_str(), m_name.c_str(), DB_BTREE, kPrimaryOpenFlags, kFileMode);
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".open: open failed." << zrBdbErrorText(rc));
    (void)db->close(0);
    throw ZrBdbException(rc);  // logged above
  }
  // From here on the members own the environment and the handle, so if openIndexes throws, the
  // close in open finds and releases both.
  m_env = holder.get();
  m_envHolder = std::move(holder);
  m_db = db.release();
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".open: opened.");

  openIndexes();
  if (locks == 0) locks = ZrBdbEnv::kDefaultLockCount;
  // Set last, so a failed index open leaves it false. closeImpl therefore goes by m_db to see
  // whether there is something to close.
  isOpen = true;
}

void ZrBdbDatabase::openIndexes() {
  for (size_t i = 0; i < m_addedIndexCount; ++i) m_indexes[i]->openIndex(*m_env, *m_db, /*reportProgress=*/false);
  for (const int32_t kind : indexIds) {
    const auto named = indexFileNames.find(kind);
    // A kind without an entry in indexFileNames gets an empty name; dropIndexes and makeFileCheck
    // leave such indexes out.
    const std::wstring name = named == indexFileNames.end() ? std::wstring() : named->second;
    std::unique_ptr<ZrBdbIndex> index = newIndexOfKind(kind, zr::toSystemPath(name), m_log);
    index->openIndex(*m_env, *m_db, reportIndexProgress);
    // The index joins the list only once it is open. One whose openIndex throws is destroyed with
    // the local pointer, and closeImpl does not meet it.
    m_indexes.push_back(std::move(index));
    ZR_LOG(m_log, ZR_LOG_INFO, self() << L".openIndex: opened.");
  }
}

void ZrBdbDatabase::close() { closeImpl(); }

// Works for an open, a half opened and a closed database, and a second call finds nothing left to
// close. The order matters: transactions end before the handle they wrote through closes, sync and
// checkpoint still need the handle and the environment, and the environment goes last because the
// handle lives in it.
void ZrBdbDatabase::closeImpl() {
  // Before the database's lock, for the same lock order as open.
  ZrDatabaseRegistry::announceClosed(this);
  {
    ZrWriterLock guard(m_lock);
    if (m_db) {
      for (ZrBdbTxn* txn : m_txns) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2,
               self() << L".closeImpl: txn is open, aborting. pTxn=" << static_cast<const void*>(txn));
        // Without throwing, so that one failed abort does not keep the other transactions and the
        // database from being closed.
        abortTxn(*txn, /*throwing=*/false);
        // createTxn gave the object to its caller, so it may outlive the close. Its way back to
        // this database is cut here.
        txn->m_database = nullptr;
      }
      m_txns.clear();
      isOpen = false;
      // A failed sync or close is only logged, so that the handle and the environment are still
      // released.
      int rc = m_db->sync(0);
      if (rc != 0) ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".closeImpl: sync failed." << zrBdbErrorText(rc));
      (void)checkpointImpl();
      // Secondaries leave their primary before it closes.
      for (const auto& index : m_indexes) index->closeImpl();
      // Drops the indexes openIndexes built and keeps the added ones. Without this a reopened
      // database would hold the ones from indexIds twice.
      m_indexes.resize(m_addedIndexCount);
      rc = m_db->close(0);
      if (rc != 0) ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".closeImpl: close failed." << zrBdbErrorText(rc));
      delete m_db;
      m_db = nullptr;
    }
    isOpen = false;
    m_envHolder.reset();
    m_env = nullptr;
  }
  ZR_LOG(m_log, ZR_LOG_INFO, self() << L".closeImpl: closed.");
}

ZrDatabaseStatus ZrBdbDatabase::sync() {
  ZrWriterLock guard(m_lock);
  requireOpen();
  const int rc = m_db->sync(0);
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".sync: sync failed." << zrBdbErrorText(rc));
    throw ZrBdbException(rc);  // logged above
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".sync: synced.");
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrBdbDatabase::drop() {
  ZrWriterLock guard(m_lock);
  requireClosed();
  ZrBdbEnvHolder holder(ZrBdbEnvManager::instance()->open(*this, m_envPath, false));
  const int rc = holder->getDbEnv()->dbremove(nullptr, m_name.c_str(), m_name.c_str(), DB_AUTO_COMMIT);
  // A missing file counts as dropped, so dropping twice, or before the first open, succeeds.
  if (rc != 0 && rc != ENOENT) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".drop: dbremove failed." << zrBdbErrorText(rc));
    throw ZrBdbException(rc);  // logged above
  }
  // Indexes of the records that are gone would point at nothing.
  dropIndexes(*holder->getDbEnv());
  holder.reset();
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".drop: dropped.");
  return DBS_SUCCESS;
}

void ZrBdbDatabase::dropIndexes(DbEnv& env) {
  // The database is closed here, so the indexes of indexIds have no objects and their names come
  // from indexFileNames. The added ones still exist and are asked directly.
  std::vector<std::string> names;
  for (size_t i = 0; i < m_addedIndexCount; ++i) names.push_back(m_indexes[i]->name());
  for (const int32_t kind : indexIds) {
    const auto named = indexFileNames.find(kind);
    if (named != indexFileNames.end()) names.push_back(zr::toSystemPath(named->second));
  }
  for (const std::string& name : names) {
    if (name.empty()) continue;
    // The whole file goes, so that the next open creates and fills it anew.
    const int rc = env.dbremove(nullptr, name.c_str(), nullptr, DB_AUTO_COMMIT);
    if (rc != 0 && rc != ENOENT) {
      ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".drop: dbremove of an index failed." << zrBdbErrorText(rc));
      throw ZrBdbException(rc);  // logged above
    }
    (void)::unlink(ZrBdbIndex::markerPath(m_envPath, name).c_str());
  }
}

ZrDatabaseStatus ZrBdbDatabase::truncate() {
  ZrWriterLock guard(m_lock);
  requireOpen();
  u_int32_t count = 0;
  const int rc = m_db->truncate(nullptr, &count, 0);
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".truncate: truncate failed." << zrBdbErrorText(rc));
    throw ZrBdbException(rc);  // logged above
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".truncate: truncated.");
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrBdbDatabase::checkpoint() {
  ZrWriterLock guard(m_lock);
  return checkpointImpl();
}

// The caller holds m_lock. With no environment there is nothing to do, which counts as success. A
// failure is returned rather than thrown, which lets closeImpl carry on after it.
ZrDatabaseStatus ZrBdbDatabase::checkpointImpl() {
  if (!m_env || !m_env->getDbEnv()) return DBS_SUCCESS;
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"checkpointing db...");
  ZrDatabaseStatus status = DBS_SUCCESS;
  // The two values are kilobytes of log and minutes since the last checkpoint. With 512 and 0, a
  // call after only 100 KB of new log writes no checkpoint and still returns success; with 0 and 0
  // neither threshold holds it back.
  const int rc = m_env->getDbEnv()->txn_checkpoint(static_cast<u_int32_t>(checkpoint_size_interval),
                                                   static_cast<u_int32_t>(checkpoint_time_interval), 0);
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".checkpoint: txn_checkpoint failed." << zrBdbErrorText(rc));
    status = DBS_FAILURE;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"done");
  return status;
}

ZrDatabaseStatus ZrBdbDatabase::hasRecord(const ZrPath& path, ZrTxn* txn) {
  ZrReaderLock guard(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".hasRecord: path=" << path << L" txn=" << static_cast<const void*>(txn));
  requireOpen();
  DbTxn* dbTxn = dbTxnOf(txn);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".hasRecord: pDbTxn=" << static_cast<const void*>(dbTxn));
  PathKey key(path);
  Dbt data;
  // A partial read of zero bytes into a buffer of length zero: Berkeley DB looks the key up but
  // copies nothing of the value, so the test costs no memory for a large record.
  data.set_flags(DB_DBT_USERMEM | DB_DBT_PARTIAL);
  data.set_dlen(0);
  data.set_doff(0);
  data.set_ulen(0);
  const int rc = readPrimary(dbTxn, key.dbt(), &data);
  if (rc == 0) return DBS_SUCCESS;
  if (rc == DB_NOTFOUND || rc == DB_KEYEMPTY) return DBS_NOT_FOUND;
  if (isUnreadablePage(rc)) return reportUnreadable(path, rc);
  ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".hasRecord: get failed." << zrBdbErrorText(rc));
  throw ZrBdbException(rc);  // logged above
}

int ZrBdbDatabase::readPrimary(DbTxn* dbTxn, Dbt* key, Dbt* data) {
  // Inside a transaction the read has to go through it, or it would not see what the transaction
  // itself has written.
  if (dbTxn) return m_db->get(dbTxn, key, data, 0);
  // Outside a transaction: a snapshot of the last committed state.
  Dbc* rawCursor = nullptr;
  const int rc = m_db->cursor(nullptr, &rawCursor, DB_TXN_SNAPSHOT);
  if (rc != 0) return rc;
  // Closes the cursor on return. The value survives this because both callers choose where it
  // goes: hasRecord passes a buffer of its own and getRecordNoMutex has Berkeley DB allocate one.
  Cursor cursor(rawCursor);
  return cursor->get(key, data, DB_SET);
}

ZrDatabaseStatus ZrBdbDatabase::getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) {
  ZrReaderLock guard(m_lock);
  return getRecordNoMutex(path, block, txn);
}

// Expects m_lock to be held already. The forms that lock are thin wrappers, and
// getParentMemberships reaches this one without taking the lock itself.
ZrDatabaseStatus ZrBdbDatabase::getRecordNoMutex(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         self() << L".getRecord_noMutex: path=" << path << L" pBlock=" << static_cast<const void*>(&block) << L" txn="
                << static_cast<const void*>(txn));
  requireOpen();
  DbTxn* dbTxn = dbTxnOf(txn);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".getRecord: pDbTxn=" << static_cast<const void*>(dbTxn));
  PathKey key(path);
  ZrDbt data;
  // A handle opened with DB_THREAD needs to be told where returned data goes. With this flag
  // Berkeley DB allocates the bytes, and takeMallocData has to free them.
  data.set_flags(DB_DBT_MALLOC);
  const int rc = readPrimary(dbTxn, key.dbt(), &data);
  if (rc == 0) {
    takeMallocData(data, block);
    return DBS_SUCCESS;
  }
  if (rc == DB_NOTFOUND || rc == DB_KEYEMPTY) return DBS_NOT_FOUND;
  if (isUnreadablePage(rc)) return reportUnreadable(path, rc);
  ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".getRecord: get failed." << zrBdbErrorText(rc));
  throw ZrBdbException(rc);  // logged above
}

ZrDatabaseStatus ZrBdbDatabase::getRecord(const ZrPath& path, ZrRecord& record, ZrTxn* txn) {
  ZrReaderLock guard(m_lock);
  return getRecordNoMutex(path, record, txn);
}

ZrDatabaseStatus ZrBdbDatabase::getRecordNoMutex(const ZrPath& path, ZrRecord& record, ZrTxn* txn) {
  auto block = std::make_unique<ZrDataBlock>();
  const ZrDatabaseStatus status = getRecordNoMutex(path, *block, txn);
  if (status != DBS_SUCCESS) return status;
  // Into a record of its own: the caller's stays as it was when the value
  // is damaged.
  ZrRecord read(ZrRecord::kUnbound);
  const ZrDatabaseStatus checked = ZrBdbValueCodec::readStored(storeName(), path, std::move(block), read);
  if (checked == DBS_SUCCESS) record = std::move(read);
  return checked;
}

std::wstring ZrBdbDatabase::storeName() const { return zr::fromSystemPath(m_envPath + "/" + m_name); }

// A negative setting gives 0. Cast directly, -1 would become the largest size_t.
size_t ZrBdbDatabase::maxRecordsPerTransaction() const { return static_cast<size_t>(std::max(locks, 0)); }

std::unique_ptr<ZrRecursiveMembershipQueryTester> ZrBdbDatabase::makeRecursiveMembershipTester() {
  // Switching membership on is possible only while the database is closed, so on an open database
  // without it this throws. Once it is on, testers can be made at any time.
  if (!isRecursiveMembershipEnabled()) enableRecursiveMembershipQueries();
  return std::make_unique<ZrBdbRecursiveMembershipQueryTester>(*this);
}

std::unique_ptr<ZrDatabaseFileCheck> ZrBdbDatabase::makeFileCheck() const {
  std::vector<std::wstring> indexes;
  for (const int32_t id : indexIds) {
    const auto named = indexFileNames.find(id);
    if (named != indexFileNames.end() && !named->second.empty()) indexes.push_back(named->second);
  }
  return std::make_unique<ZrBdbFileCheck>(zr::fromSystemPath(m_envPath), zr::fromSystemPath(m_name),
                                          std::move(indexes));
}

// Berkeley DB reports a page whose checksum does not match with this code. The read methods and
// executeQuery turn it into DBS_DAMAGED, whereas other errors are thrown.
bool ZrBdbDatabase::isUnreadablePage(int rc) { return rc == DB_RUNRECOVERY; }

ZrDatabaseStatus ZrBdbDatabase::reportUnreadable(const ZrPath& path, int rc) {
  ZrDamagedRecords::report(storeName(), path, L"the page cannot be read:" + zrBdbErrorText(rc));
  return DBS_DAMAGED;
}

ZrDatabaseStatus ZrBdbDatabase::saveRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn) {
  bool existed = false;
  return storeRecord(path, record, txn, PutMode::kReplace, existed);
}

// A record that exists already is no error: it stays as it is, existed becomes true and the status
// is still DBS_SUCCESS. Callers have to look at existed to know whether anything was written.
ZrDatabaseStatus ZrBdbDatabase::insertRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn, bool& existed) {
  return storeRecord(path, record, txn, PutMode::kNewOnly, existed);
}

bool ZrBdbDatabase::insertsWithoutLookup() const { return true; }

ZrDatabaseStatus ZrBdbDatabase::storeRecord(const ZrPath& path, const ZrRecord& record, ZrTxn* txn, PutMode mode,
                                            bool& existed) {
  existed = false;
  // The stored form; the record given is left as it is.
  std::shared_ptr<ZrContigBuf> buffer;
  // Packing or compressing happens before the lock is taken, so other threads wait only for the
  // put itself.
  if (m_compress) {
    buffer = ZrBdbValueCodec::encodeForStorage(record, path)->buffer();
  } else {
    ZrRecord packed(record);
    packed.pack();
    buffer = packed.buffer();
  }
  ZrDataBlock block;
  // The block borrows the bytes. buffer must stay alive until putBlock has returned, which its
  // place in the outer scope ensures.
  block.attach(buffer->data(), buffer->size(), buffer->size(), /*owns=*/false);
  ZrDatabaseStatus status = DBS_FAILURE;
  {
    ZrWriterLock guard(m_lock);
    status = putBlock(path, block, txn, mode, existed);
  }
  // The parent cache follows only after a successful put, and only for collections. In a started
  // transaction the cached parents are just forgotten, since the write may be rolled back;
  // otherwise the new ones go in at once.
  if (status == DBS_SUCCESS && !existed && m_recursiveMembership &&
      record.getObjectType().isA(zr_type_name::kCollection)) {
    ZrPath stored;
    ZrRecordAccess::getPath(record, "p", stored);
    if (!forgetParentsInTxn(stored, txn)) addToParentMap(record);
  }
  return status;
}

ZrDatabaseStatus ZrBdbDatabase::saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) {
  ZrWriterLock guard(m_lock);
  bool existed = false;
  return putBlock(path, block, txn, PutMode::kReplace, existed);
}

ZrDatabaseStatus ZrBdbDatabase::putBlock(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn, PutMode mode,
                                         bool& existed) {
  existed = false;
  ZR_LOG(m_log, ZR_LOG_DEBUG3,
         self() << L".saveRecord: path=" << path << L" pBlock=" << static_cast<const void*>(&block) << L"txn="
                << static_cast<const void*>(txn));
  requireOpen();
  DbTxn* dbTxn = dbTxnOf(txn);
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".saveRecord: pDbTxn=" << static_cast<const void*>(dbTxn));
  PathKey key(path);
  ZrDbt data;
  data.setDataBlock(block);
  // DB_NOOVERWRITE makes the test for the key and the write one step, so no separate lookup is
  // needed and no other writer can come between them.
  const u_int32_t flags = mode == PutMode::kNewOnly ? DB_NOOVERWRITE : 0;
  const int rc =
      writeWhole(*m_env, txn, dbTxn, [&](DbTxn* writer) { return m_db->put(writer, key.dbt(), &data, flags); });
  if (rc == 0) return DBS_SUCCESS;
  if (rc == DB_KEYEXIST && mode == PutMode::kNewOnly) {
    existed = true;
    return DBS_SUCCESS;
  }
  ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".saveRecord: put failed." << zrBdbErrorText(rc));
  throw ZrBdbException(rc);  // logged above
}

ZrDatabaseStatus ZrBdbDatabase::remove(const ZrPath& path, ZrTxn* txn) {
  ZrWriterLock guard(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".remove: path=" << path << L"txn=" << static_cast<const void*>(txn));
  requireOpen();
  DbTxn* dbTxn = dbTxnOf(txn);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".remove: pDbTxn=" << static_cast<const void*>(dbTxn));
  PathKey key(path);
  const int rc = writeWhole(*m_env, txn, dbTxn, [&](DbTxn* writer) { return m_db->del(writer, key.dbt(), 0); });
  if (rc == 0) {
    // Outside a transaction the path is marked as having no parents, which spares later walks a
    // read for a record known to be gone. Inside one the removal may be undone, so nothing is
    // claimed yet.
    if (m_recursiveMembership && !forgetParentsInTxn(path, txn)) markRemoved(path);
    return DBS_SUCCESS;
  }
  if (rc == DB_NOTFOUND || rc == DB_KEYEMPTY) return DBS_NOT_FOUND;
  ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".remove: del failed." << zrBdbErrorText(rc));
  throw ZrBdbException(rc);  // logged above
}

ZrDatabaseStatus ZrBdbDatabase::executeQuery(ZrQuery* query, ZrDatabaseListener* listener) {
  // Held until the query is done, also while the listener runs. A listener must not save to or
  // remove from this database in its callback, since those take the same lock as writer and would
  // wait for this one.
  ZrReaderLock guard(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         self() << L".executeQuery: pquery=" << static_cast<const void*>(query) << L" plistener="
                << static_cast<const void*>(listener));
  requireOpen();
  bool indexed = false;
  std::string iterated;
  std::unique_ptr<ZrRecordIterator> iterator;
  try {
    iterator = chooseIterator(*query, indexed, iterated);
  } catch (const ZrBdbException& e) {
    // Creating the iterator opens a cursor, which may already meet an unreadable page. No record
    // is known at that point, so the damage is reported under the query's path.
    if (!isUnreadablePage(e.code())) throw;
    return reportUnreadable(query->getPath(), e.code());
  }
  iterator->setStoreName(storeName());
  ZrClock& clock = ZrClock::current();
  const ZrClock::TimePoint started = clock.now();
  int64_t read = 0;
  int64_t matched = 0;
  runQuery(*query, *iterator, indexed, iterated, *listener, read, matched);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"executed query " << query->getName() << L" in " << elapsed << L"ms (" << read << L" records read from DB, "
                            << matched << L" matched query)");
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".executeQuery: done.");
  // The listener has its matches by now. DBS_DAMAGED tells the caller that the iterator met
  // damaged records and the result may be incomplete.
  return iterator->damagedCount() > 0 ? DBS_DAMAGED : DBS_SUCCESS;
}

std::unique_ptr<ZrRecordIterator> ZrBdbDatabase::chooseIterator(ZrQuery& query, bool& indexed, std::string& order) {
  std::unique_ptr<ZrRecordIterator> iterator;
  // The scan runs in key order; an index would not.
  bool byKey = false;
  ZrQuery::TestSpecIterator specs(query);
  const ZrQuery::TestSpec* spec = nullptr;
  while (specs.next(spec)) byKey = byKey || spec->getOrderByField() == ZrQuery::TestSpec::kKeyOrder;
  // The first open index that accepts the query wins, so the order of m_indexes is a ranking. The
  // name handed back in order tells runQuery which order the iterator already yields, and with it
  // whether a sort can be left out.
  for (const auto& index : m_indexes) {
    if (!byKey && index->isOpen() && index->createIterator(query, iterator)) {
      ZR_LOG(m_log, ZR_LOG_DEBUG1, self() << L".executeQuery: using index " << zr::fromNarrow(index->name()));
      m_metrics->indexHit();
      indexed = true;
      order = index->orderField();
      return iterator;
    }
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"Unindexed query.  Performing table scan: " << static_cast<const void*>(&query));
  m_metrics->indexMiss();
  indexed = false;
  order = ZrQuery::TestSpec::kKeyOrder;
  return primaryScan(query);
}

std::unique_ptr<ZrRecordIterator> ZrBdbDatabase::primaryScan(const ZrQuery& query) {
  Dbc* rawCursor = nullptr;
  // A snapshot cursor holds no read locks, so a long scan neither waits for open transactions nor
  // holds them up. It depends on DB_MULTIVERSION in kPrimaryOpenFlags.
  const int rc = m_db->cursor(nullptr, &rawCursor, DB_TXN_SNAPSHOT);
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".executeQuery: cursor failed." << zrBdbErrorText(rc));
    throw ZrBdbException(rc);  // logged above
  }
  return std::make_unique<ZrBdbPrimaryRecordIterator>(query, ZrBdbCursor(rawCursor));
}

// Visits the records of one bucket through a scan of its own, limited by the bucket's working id.
// It takes no lock: runQuery hands it to the parent filter, and executeQuery holds m_lock during
// that time.
void ZrBdbDatabase::scanBucket(int32_t bucketId, const std::function<void(const ZrRecord&)>& visit) {
  ZrQuery scope;
  ZrDsId bucketPath;
  ZrDsIdManager::instance()->getWorkingDsId(bucketPath, bucketId);
  scope.setPath(bucketPath);
  const std::unique_ptr<ZrRecordIterator> iterator = primaryScan(scope);
  iterator->setStoreName(storeName());
  std::unique_ptr<ZrRecord> record;
  while (iterator->nextRecord(record)) visit(*record);
}

namespace {

// The order a query asks for: the field of its first test that names one
// (the "rank" order of full-text search is none here).
struct BdbQueryOrder {
  std::string field;
  bool ascending = true;
};

BdbQueryOrder bdbQueryOrder(const ZrQuery& query) {
  ZrQuery::TestSpecIterator specs(query);
  const ZrQuery::TestSpec* spec = nullptr;
  while (specs.next(spec)) {
    const std::string& name = spec->getOrderByField();
    // Tests ordering by "", "rank", "name" and "size", in this sequence, give "name"; the "size"
    // after it is ignored.
    if (name.empty() || name == "rank") continue;
    return BdbQueryOrder{name, spec->isOrderAscend()};
  }
  return BdbQueryOrder{};
}

// A match held back for sorting: its order value (empty when the field does
// not read as an integer, or for the key order; those sort first), its path
// and the record.
struct BdbOrderedMatch {
  std::optional<int64_t> value;
  std::wstring path;
  std::unique_ptr<ZrRecord> record;
};

}  // namespace

// Works in one of two ways. If the iterator already yields the wanted order, or none is asked for,
// matches go to the listener as they are read and the loop ends at the limit. Otherwise all
// matches are held back, sorted and only then counted: with a limit of 10 and 500 matches, all 500
// are read and sorted before the first one is handed out. matched counts the records handed out,
// read those tested.
void ZrBdbDatabase::runQuery(ZrQuery& query, ZrRecordIterator& iterator, bool indexed, const std::string& iterated,
                             ZrDatabaseListener& listener, int64_t& read, int64_t& matched) {
  ZrQuery::Counters counters;
  query.initCounters(counters);
  std::unique_ptr<ZrBdbRecursiveMembershipQueryTester> tester;
  if (m_recursiveMembership) tester = std::make_unique<ZrBdbRecursiveMembershipQueryTester>(*this);
  // Parent specifications are decided here: the record test lets them pass.
  const std::unique_ptr<ZrBdbParentSpecFilter> parents = ZrBdbParentSpecFilter::create(
      query,
      [this](int32_t bucketId, const std::function<void(const ZrRecord&)>& visit) { scanBucket(bucketId, visit); });
  // An index may yield a record more than once (a record in two ranges of
  // the query, or under two keys of one range); it is handed out once.
  std::unordered_set<std::wstring> seen;
  // Matches the iterator does not yield in the query's order are sorted
  // before the limit and paging count them.
  const BdbQueryOrder order = bdbQueryOrder(query);
  const bool byKey = order.field == ZrQuery::TestSpec::kKeyOrder;
  // With an iterator that runs by "mtime", a query for ascending "mtime" streams, while one for
  // descending "mtime" or for "size" is sorted here.
  const bool sortHere = !order.field.empty() && (order.field != iterated || !order.ascending);
  std::vector<BdbOrderedMatch> held;
  while (sortHere || !query.limitReached(counters)) {
    std::unique_ptr<ZrRecord> record;
    if (!iterator.nextRecord(record)) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".executeQuery: no more matches.");
      break;
    }
    ZrPath path;
    const bool hasPath = ZrRecordAccess::getPath(*record, "p", path) == ZrRecordAccess::kFound;
    // insert reports false for a path met before. The jump comes before the read count, so repeats
    // are not counted. A record without a path cannot be recognised as a repeat and goes on. A
    // table scan needs no such check, as primary keys are unique.
    if (indexed && hasPath && !seen.insert(path.getPath()).second) continue;
    ++read;
    // A match to be sorted is tested without counters: whether it falls within the limit or the
    // page is known only after the sort.
    if ((parents == nullptr || parents->admits(*record, tester.get())) &&
        query.testRecord(*record, sortHere ? nullptr : &counters, /*live=*/false, tester.get())) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".executeQuery: matches, record=" << path);
      if (sortHere) {
        std::optional<int64_t> value;
        int64_t number = 0;
        // For key order no field is read, so every value stays empty and the path alone decides. A
        // field that is missing or is no integer also leaves the value empty.
        const ZrRecordField field = byKey ? ZrRecordField() : record->lookupField(order.field.c_str());
        if (field.isValid() && field.getInt64(number)) value = number;
        held.push_back(BdbOrderedMatch{value, path.getPath(), std::move(record)});
        continue;
      }
      listener.handleRecord(&query, std::move(record));
      ++matched;
    } else {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".executeQuery: no test match");
    }
  }
  if (!sortHere) return;
  const bool ascending = order.ascending;
  // An empty optional is less than any number: values 5, none and 3 come out as none, 3, 5
  // ascending and as 5, 3, none descending. Equal values go by ascending path, except in
  // descending key order, where the path comparison is turned round. This keeps pages of the same
  // query in a fixed order.
  std::stable_sort(held.begin(), held.end(), [ascending, byKey](const BdbOrderedMatch& a, const BdbOrderedMatch& b) {
    if (a.value != b.value) return ascending ? a.value < b.value : b.value < a.value;
    return byKey && !ascending ? zr::compareUtf16Units(b.path, a.path) < 0 : zr::compareUtf16Units(a.path, b.path) < 0;
  });
  for (BdbOrderedMatch& match : held) {
    if (query.limitReached(counters)) break;
    // The second test runs with the counters, so that limit and paging apply to the sorted
    // sequence.
    if (query.testRecord(*match.record, &counters, /*live=*/false, tester.get())) {
      listener.handleRecord(&query, std::move(match.record));
      ++matched;
    }
  }
}

void ZrBdbDatabase::enableRecursiveMembershipQueries() {
  ZrWriterLock guard(m_lock);
  if (isOpen) ZR_THROW(m_log, ZrBdbException(kEnableBeforeOpen));
  m_recursiveMembership = true;
}

// Replaces the cached parents of a record saved outside a transaction. The map holds one entry per
// live membership, or a single empty path for a record known to have no parents. No entry at all
// means unknown, and getParentMemberships then reads the database. A record that is live in A and
// removed from B gets just A; removed from both, it gets the empty path.
void ZrBdbDatabase::addToParentMap(const ZrRecord& record) {
  ZrPath path;
  ZrRecordAccess::getPath(record, "p", path);
  if (ZrDatastoreObject::readDeleted(record)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"addToParentMap: record deleted.  removing.");
    markRemoved(path);
    return;
  }
  ZrMembershipMap memberships;
  ZrDatastoreObject::readMemberships(record, memberships);
  ZrMutexLock guard(m_parentMapLock);
  m_parentMap.erase(path.getPath());
  bool live = false;
  for (const auto& [key, membership] : memberships) {
    if (membership.isRemoved()) continue;
    m_parentMap.emplace(path.getPath(), membership.getOwner());
    live = true;
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"addToParentMap: adding parent " << membership.getOwner() << L" to record at " << path);
  }
  if (!live) m_parentMap.emplace(path.getPath(), ZrPath());
}

// Returns false when there is no started transaction, which tells the caller to update the map
// itself. Otherwise the path is dropped now and noted for a second drop when the transaction ends,
// because a walk in between may have cached the parents from before the commit.
bool ZrBdbDatabase::forgetParentsInTxn(const ZrPath& path, ZrTxn* txn) {
  auto* bdbTxn = dynamic_cast<ZrBdbTxn*>(txn);
  if (!bdbTxn || !bdbTxn->m_dbTxn) return false;
  // Until the transaction ends, walks read the last committed parents; what
  // it wrote may still be rolled back.
  bdbTxn->m_parentPaths.push_back(path.getPath());
  ZrMutexLock guard(m_parentMapLock);
  m_parentMap.erase(path.getPath());
  return true;
}

void ZrBdbDatabase::forgetTxnParents(ZrBdbTxn& txn) {
  if (txn.m_parentPaths.empty()) return;
  ZrMutexLock guard(m_parentMapLock);
  for (const std::wstring& path : txn.m_parentPaths) m_parentMap.erase(path);
  txn.m_parentPaths.clear();
}

void ZrBdbDatabase::markRemoved(const ZrPath& path) {
  ZrMutexLock guard(m_parentMapLock);
  m_parentMap.erase(path.getPath());
  m_parentMap.emplace(path.getPath(), ZrPath());
}

// Three answers are possible: the live parents, one empty path for a record that is missing,
// deleted or without parents, and an empty vector when the read failed. A failure is not cached,
// so the next call tries the database again. The caller holds m_lock, as the read takes none.
std::vector<ZrPath> ZrBdbDatabase::getParentMemberships(const ZrPath& path) {
  const auto cached = [&](std::vector<ZrPath>& out) {
    ZrMutexLock guard(m_parentMapLock);
    const auto [first, last] = m_parentMap.equal_range(path.getPath());
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return !out.empty();
  };
  std::vector<ZrPath> parents;
  if (cached(parents)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"getParentMemberships: found parent set in map");
    return parents;
  }
  // The map's lock is not held while the database is read.
  ZrRecord record;
  ZrDatabaseStatus status = DBS_FAILURE;
  try {
    status = getRecordNoMutex(path, record, nullptr);
  } catch (const ZrException& e) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"getParentMemberships: " << e);
  }
  if (status == DBS_SUCCESS) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"getParentMemberships: retrieved parent from database");
    // The stored record may carry another path; it is cached under this one.
    ZrMembershipMap memberships;
    ZrDatastoreObject::readMemberships(record, memberships);
    ZrMutexLock guard(m_parentMapLock);
    // Another thread may have cached the same path while the map's lock was free. Without the
    // erase each parent would then be in the map twice.
    m_parentMap.erase(path.getPath());
    bool live = false;
    if (!ZrDatastoreObject::readDeleted(record)) {
      for (const auto& [key, membership] : memberships) {
        if (membership.isRemoved()) continue;
        m_parentMap.emplace(path.getPath(), membership.getOwner());
        live = true;
      }
    }
    if (!live) m_parentMap.emplace(path.getPath(), ZrPath());
  } else if (status == DBS_NOT_FOUND) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"getParentMemberships: parent " << path << L" not found in db");
    ZrMutexLock guard(m_parentMapLock);
    m_parentMap.emplace(path.getPath(), ZrPath());
  } else {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getParentMemberships: getRecord failed");
    return {};
  }
  // The helper appends, so the list has to be empty before it is filled from the map again.
  parents.clear();
  cached(parents);
  return parents;
}

bool ZrBdbDatabase::isDescendentOf(const ZrPath& ancestor, const std::vector<ZrPath>& parents, int depth) {
  // Failures are shared within one walk but not kept for the next, since memberships may change in
  // between.
  std::map<std::wstring, int> failedAt;
  return isDescendentOf(ancestor, parents, depth, failedAt);
}

// Walks up the memberships depth first until a parent equals the ancestor. For a record in A, with
// A in R and R as ancestor, the first level sees A, which is not R, fetches its parents and finds
// R at depth + 1. A walk that reaches kMaxMembershipDepth counts as not found, which also ends a
// ring of collections.
bool ZrBdbDatabase::isDescendentOf(const ZrPath& ancestor, const std::vector<ZrPath>& parents, int depth,
                                   std::map<std::wstring, int>& failedAt) {
  if (depth >= kMaxMembershipDepth) {
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"Warning: isDescendentOf: maximum recursion depth reached: " << depth << L"for " << ancestor);
    return false;
  }
  for (const ZrPath& parent : parents) {
    if (parent.getPath() == ancestor.getPath()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"isDescendentOf: direct child of " << ancestor);
      return true;
    }
    // A parent whose walk found nothing from this depth or a shallower one
    // finds nothing now either: without this, collections that are members
    // of several others in a ring (which a client may save) are walked once
    // per path to the depth limit, which is without end.
    const auto failed = failedAt.find(parent.getPath());
    // If P failed from depth 3, it is skipped at depth 5, where fewer levels remain below the
    // limit. At depth 2 it is walked again, because that walk reaches one level further.
    if (failed != failedAt.end() && failed->second <= depth) continue;
    const std::vector<ZrPath> grandParents = getParentMemberships(parent);
    // An empty list stands for a failed read and an empty first path for no parents. Either way
    // this branch ends and the next parent is tried.
    if (!grandParents.empty() && !grandParents.front().isEmpty()) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"isDescendentOf: recursing into parent " << parent);
      if (isDescendentOf(ancestor, grandParents, depth + 1, failedAt)) return true;
      // try_emplace keeps an earlier entry and the next line lowers it if needed: an entry of 4
      // becomes 2 after a failure at depth 2, and a new entry simply holds the current depth.
      int& shallowest = failedAt.try_emplace(parent.getPath(), depth).first->second;
      shallowest = std::min(shallowest, depth);
    } else {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"isDescendentOf: parent not found at " << parent);
    }
  }
  return false;
}

// Creates and registers the object only; the Berkeley DB transaction begins in startTxn. The
// caller owns the object, while m_txns holds a plain pointer through which closeImpl can abort it.
std::unique_ptr<ZrTxn> ZrBdbDatabase::createTxn() {
  ZrWriterLock guard(m_lock);
  requireOpen();
  auto txn = std::make_unique<ZrBdbTxn>(&m_lock, this);
  notifyAfterTxnCreated(txn.get());
  return txn;
}

// Takes no lock, and neither do commitTxn and abortTxn: closeImpl calls abortTxn while it already
// holds the writer lock. The transaction gets a pointer to that lock in createTxn.
void ZrBdbDatabase::startTxn(ZrBdbTxn& txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".startTxn: txn=" << static_cast<const void*>(&txn));
  if (txn.m_dbTxn) ZR_THROW(m_log, ZrBdbException(kTxnAlreadyStarted));
  requireOpen();
  DbTxn* handle = nullptr;
  const int rc = m_env->getDbEnv()->txn_begin(nullptr, &handle, 0);
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".startTxn: txn_begin failed." << zrBdbErrorText(rc));
    throw ZrBdbException(rc);  // logged above
  }
  txn.m_dbTxn = handle;
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".startTxn: started pDbTxn=" << static_cast<const void*>(handle));
}

void ZrBdbDatabase::commitTxn(ZrBdbTxn& txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".commitTxn: txn=" << static_cast<const void*>(&txn));
  if (!txn.m_dbTxn) ZR_THROW(m_log, ZrBdbException(kTxnMustBeStarted));
  requireOpen();
  const int rc = txn.m_dbTxn->commit(0);
  // Cleared before the result is looked at. The handle is gone after a commit, even a failed one,
  // and a later abort must not touch it.
  txn.m_dbTxn = nullptr;
  // Done for a failed commit as well. Forgetting a cached entry costs no more than another read,
  // while keeping one could hide what was committed.
  forgetTxnParents(txn);
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".commitTxn: commit failed." << zrBdbErrorText(rc));
    throw ZrBdbException(rc);  // logged above
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".commitTxn: committed.");
}

// With throwing false, a transaction that was not started or has already ended is passed over
// quietly and a failed abort is only logged. closeImpl and notifyBeforeTxnDestroyed depend on
// this.
void ZrBdbDatabase::abortTxn(ZrBdbTxn& txn, bool throwing) {
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".abortTxn: txn=" << static_cast<const void*>(&txn));
  if (!txn.m_dbTxn) {
    if (throwing) ZR_THROW(m_log, ZrBdbException(kTxnMustBeStarted));
    return;
  }
  if (!m_db) {
    if (throwing) ZR_THROW(m_log, ZrBdbException(kMustBeOpen));
    return;
  }
  const int rc = txn.m_dbTxn->abort();
  txn.m_dbTxn = nullptr;
  forgetTxnParents(txn);
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".abortTxn: abort failed." << zrBdbErrorText(rc));
    if (throwing) ZR_THROW(m_log, ZrBdbException(rc));
    return;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".abortTxn: aborted.");
}

void ZrBdbDatabase::notifyAfterTxnCreated(ZrBdbTxn* txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".notifyAfterTxnCreated: txn=" << static_cast<const void*>(txn));
  m_txns.insert(txn);
}

// Has to run before the object is freed, or closeImpl would later follow a dangling pointer in
// m_txns. A transaction that was started but not committed is rolled back here; after a commit its
// handle is null and the abort does nothing.
void ZrBdbDatabase::notifyBeforeTxnDestroyed(ZrBdbTxn* txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".notifyBeforeTxnDestroyed: txn=" << static_cast<const void*>(txn));
  abortTxn(*txn, /*throwing=*/false);
  if (m_txns.erase(txn) == 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".notifyBeforeTxnDestroyed: couldn't find txn");
  }
}
