#include "bdb/zrbdbdatabase.h"

#include <db_cxx.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "bdb/zrbdbenvmanager.h"
#include "bdb/zrbdbexception.h"
#include "bdb/zrbdbkeycodec.h"
#include "bdb/zrbdbtxn.h"
#include "bdb/zrdbt.h"
#include "buf/zrdatablock.h"
#include "db/zrdatabaselistener.h"
#include "dsid/zrdsid.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "text/zrunicode.h"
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
  void operator()(Dbc* cursor) const { (void)cursor->close(); }
};
using Cursor = std::unique_ptr<Dbc, CursorCloser>;

// The directory as an absolute UTF-8 path: a relative one is taken from the
// current directory (whose backslashes become "/").
std::string absoluteEnvPath(const ZrPath& envPath) {
  std::string path = zr::toNarrow(envPath.getPath());
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd;
  if (char* here = ::getcwd(nullptr, 0)) {
    cwd = here;
    std::free(here);
  }
  for (char& c : cwd) {
    if (c == '\\') c = '/';
  }
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + path;
}

// Copies the bytes Berkeley DB allocated into block and frees them.
void takeMallocData(ZrDbt& data, ZrDataBlock& block) {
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
  PathKey(const PathKey&) = delete;
  PathKey& operator=(const PathKey&) = delete;
  Dbt* dbt() { return &m_dbt; }

 private:
  std::string m_bytes;
  Dbt m_dbt;
};

}  // namespace

// A source of query candidates other than the primary scan. The secondary
// and field indexes join here; none are kept yet, so every query scans.
class ZrBdbDatabase::QuerySource {
 public:
  virtual ~QuerySource() = default;
};

ZrBdbDatabase::ZrBdbDatabase(const ZrPath& envPath, const std::wstring& name, bool compress)
    : m_log(zrGetLogger(L"datastore.bdb.database")),
      m_perfLog(zrGetLogger(L"perf.datastore.bdb.database")),
      m_envPath(absoluteEnvPath(envPath)),
      m_name(zr::toNarrow(name)),
      m_compress(compress) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         self() << L".ctor: envPath=" << envPath << L" strName=" << name << L" compress=" << compress);
}

ZrBdbDatabase::~ZrBdbDatabase() {
  try {
    closeImpl();
  } catch (...) {
  }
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

DbTxn* ZrBdbDatabase::dbTxnOf(ZrTxn* txn) {
  auto* bdbTxn = dynamic_cast<ZrBdbTxn*>(txn);
  return bdbTxn ? bdbTxn->handle() : nullptr;
}

void ZrBdbDatabase::open() {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"open");
  {
    std::unique_lock<std::shared_mutex> guard(m_lock);
    requireClosed();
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

    auto db = std::make_unique<Db>(holder->getDbEnv(), DB_CXX_NO_EXCEPTIONS);
    const uint64_t pageBytes = pagesize == 0 ? kDefaultPageSize : pagesize;
    ZR_LOG(m_log, ZR_LOG_INFO, L"Setting db page size to " << pageBytes);
    int rc = db->set_pagesize(static_cast<uint32_t>(pageBytes));
    if (rc != 0) {
      (void)db->close(0);
      ZR_THROW(m_log, ZrBdbException(rc));
    }
    rc = db->open(nullptr, m_name.c_str(), m_name.c_str(), DB_BTREE, kPrimaryOpenFlags, kFileMode);
    if (rc != 0) {
      ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".open: open failed." << zrBdbErrorText(rc));
      (void)db->close(0);
      ZR_THROW(m_log, ZrBdbException(rc));
    }
    m_env = holder.get();
    m_envHolder = std::move(holder);
    m_db = db.release();
    ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".open: opened.");

    // Secondary indexes are opened here once they exist; running out of
    // locks while they are built doubles the lock table and opens again.
    if (locks == 0) locks = ZrBdbEnv::kDefaultLockCount;
    isOpen = true;
  }
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"opened");
}

void ZrBdbDatabase::close() { closeImpl(); }

void ZrBdbDatabase::closeImpl() {
  {
    std::unique_lock<std::shared_mutex> guard(m_lock);
    if (m_db) {
      for (ZrBdbTxn* txn : m_txns) {
        ZR_LOG(m_log, ZR_LOG_DEBUG2,
               self() << L".closeImpl: txn is open, aborting. pTxn=" << static_cast<const void*>(txn));
        abortTxn(*txn, /*throwing=*/false);
        txn->m_database = nullptr;
      }
      m_txns.clear();
      isOpen = false;
      int rc = m_db->sync(0);
      if (rc != 0) ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".closeImpl: sync failed." << zrBdbErrorText(rc));
      (void)checkpointImpl();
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
  std::unique_lock<std::shared_mutex> guard(m_lock);
  requireOpen();
  const int rc = m_db->sync(0);
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".sync: sync failed." << zrBdbErrorText(rc));
    ZR_THROW(m_log, ZrBdbException(rc));
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".sync: synced.");
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrBdbDatabase::drop() {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  requireClosed();
  ZrBdbEnvHolder holder(ZrBdbEnvManager::instance()->open(*this, m_envPath, false));
  const int rc = holder->getDbEnv()->dbremove(nullptr, m_name.c_str(), m_name.c_str(), DB_AUTO_COMMIT);
  if (rc != 0 && rc != ENOENT) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".drop: dbremove failed." << zrBdbErrorText(rc));
    ZR_THROW(m_log, ZrBdbException(rc));
  }
  holder.reset();
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".drop: dropped.");
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrBdbDatabase::truncate() {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  requireOpen();
  u_int32_t count = 0;
  const int rc = m_db->truncate(nullptr, &count, 0);
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".truncate: truncate failed." << zrBdbErrorText(rc));
    ZR_THROW(m_log, ZrBdbException(rc));
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".truncate: truncated.");
  return DBS_SUCCESS;
}

ZrDatabaseStatus ZrBdbDatabase::checkpoint() {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  return checkpointImpl();
}

ZrDatabaseStatus ZrBdbDatabase::checkpointImpl() {
  if (!m_env || !m_env->getDbEnv()) return DBS_SUCCESS;
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"checkpointing db...");
  ZrDatabaseStatus status = DBS_SUCCESS;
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
  std::shared_lock<std::shared_mutex> guard(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".hasRecord: path=" << path << L" txn=" << static_cast<const void*>(txn));
  requireOpen();
  DbTxn* dbTxn = dbTxnOf(txn);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".hasRecord: pDbTxn=" << static_cast<const void*>(dbTxn));
  PathKey key(path);
  Dbt data;
  data.set_flags(DB_DBT_USERMEM | DB_DBT_PARTIAL);
  data.set_dlen(0);
  data.set_doff(0);
  data.set_ulen(0);
  const int rc = readPrimary(dbTxn, key.dbt(), &data);
  if (rc == 0) return DBS_SUCCESS;
  if (rc == DB_NOTFOUND || rc == DB_KEYEMPTY) return DBS_NOT_FOUND;
  ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".hasRecord: get failed." << zrBdbErrorText(rc));
  ZR_THROW(m_log, ZrBdbException(rc));
}

int ZrBdbDatabase::readPrimary(DbTxn* dbTxn, Dbt* key, Dbt* data) {
  if (dbTxn) return m_db->get(dbTxn, key, data, 0);
  // Outside a transaction: a snapshot of the last committed state.
  Dbc* rawCursor = nullptr;
  const int rc = m_db->cursor(nullptr, &rawCursor, DB_TXN_SNAPSHOT);
  if (rc != 0) return rc;
  Cursor cursor(rawCursor);
  return cursor->get(key, data, DB_SET);
}

ZrDatabaseStatus ZrBdbDatabase::getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  return getRecordNoMutex(path, block, txn);
}

ZrDatabaseStatus ZrBdbDatabase::getRecordNoMutex(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         self() << L".getRecord_noMutex: path=" << path << L" pBlock=" << static_cast<const void*>(&block) << L" txn="
                << static_cast<const void*>(txn));
  requireOpen();
  DbTxn* dbTxn = dbTxnOf(txn);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".getRecord: pDbTxn=" << static_cast<const void*>(dbTxn));
  PathKey key(path);
  ZrDbt data;
  data.set_flags(DB_DBT_MALLOC);
  const int rc = readPrimary(dbTxn, key.dbt(), &data);
  if (rc == 0) {
    takeMallocData(data, block);
    return DBS_SUCCESS;
  }
  if (rc == DB_NOTFOUND || rc == DB_KEYEMPTY) return DBS_NOT_FOUND;
  ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".getRecord: get failed." << zrBdbErrorText(rc));
  ZR_THROW(m_log, ZrBdbException(rc));
}

ZrDatabaseStatus ZrBdbDatabase::saveRecord(const ZrPath& path, const ZrDataBlock& block, ZrTxn* txn) {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG3,
         self() << L".saveRecord: path=" << path << L" pBlock=" << static_cast<const void*>(&block) << L"txn="
                << static_cast<const void*>(txn));
  requireOpen();
  DbTxn* dbTxn = dbTxnOf(txn);
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".saveRecord: pDbTxn=" << static_cast<const void*>(dbTxn));
  PathKey key(path);
  ZrDbt data;
  data.setDataBlock(block);
  const int rc = m_db->put(dbTxn, key.dbt(), &data, 0);
  if (rc == 0) return DBS_SUCCESS;
  ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".saveRecord: put failed." << zrBdbErrorText(rc));
  ZR_THROW(m_log, ZrBdbException(rc));
}

ZrDatabaseStatus ZrBdbDatabase::remove(const ZrPath& path, ZrTxn* txn) {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".remove: path=" << path << L"txn=" << static_cast<const void*>(txn));
  requireOpen();
  DbTxn* dbTxn = dbTxnOf(txn);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".remove: pDbTxn=" << static_cast<const void*>(dbTxn));
  PathKey key(path);
  const int rc = m_db->del(dbTxn, key.dbt(), 0);
  if (rc == 0) return DBS_SUCCESS;
  if (rc == DB_NOTFOUND || rc == DB_KEYEMPTY) return DBS_NOT_FOUND;
  ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".remove: del failed." << zrBdbErrorText(rc));
  ZR_THROW(m_log, ZrBdbException(rc));
}

ZrDatabaseStatus ZrBdbDatabase::executeQuery(ZrQuery* query, ZrDatabaseListener* listener) {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         self() << L".executeQuery: pquery=" << static_cast<const void*>(query) << L" plistener="
                << static_cast<const void*>(listener));
  requireOpen();
  // The indexes would be asked here, in order; none accepts yet.
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"Unindexed query.  Performing table scan: " << static_cast<const void*>(query));
  const auto started = std::chrono::system_clock::now();
  int64_t read = 0;
  int64_t matched = 0;
  const ZrDatabaseStatus status = scanPrimary(query, listener, read, matched);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - started).count();
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"executed query " << query->getName() << L" in " << elapsed << L"ms (" << read << L" records read from DB, "
                            << matched << L" matched query)");
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".executeQuery: done.");
  return status;
}

ZrDatabaseStatus ZrBdbDatabase::scanPrimary(ZrQuery* query, ZrDatabaseListener* listener, int64_t& read,
                                            int64_t& matched) {
  Dbc* rawCursor = nullptr;
  int rc = m_db->cursor(nullptr, &rawCursor, DB_TXN_SNAPSHOT);
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".executeQuery: cursor failed." << zrBdbErrorText(rc));
    ZR_THROW(m_log, ZrBdbException(rc));
  }
  Cursor cursor(rawCursor);

  const ZrDsId root = query->getPath();
  const std::wstring& rootText = root.getPath();
  const bool everything = rootText == L"/";
  ZrQuery::Counters counters;
  query->initCounters(counters);

  // The cursor hands keys and values back in buffers it reallocates; both
  // are freed when the scan ends.
  ZrDbt key;
  key.setPath(root);
  key.set_flags(DB_DBT_REALLOC);
  ZrDbt data;
  data.set_flags(DB_DBT_REALLOC);
  struct BufferRelease {
    ZrDbt& key;
    ZrDbt& data;
    ~BufferRelease() {
      key.freeData();
      data.freeData();
    }
  } release{key, data};
  u_int32_t step = DB_SET_RANGE;
  while (!query->limitReached(counters)) {
    rc = cursor->get(&key, &data, step);
    step = DB_NEXT;
    if (rc == DB_NOTFOUND) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".executeQuery: no more matches.");
      break;
    }
    if (rc == DB_KEYEMPTY) continue;
    if (rc != 0) {
      ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".executeQuery: cursor get failed." << zrBdbErrorText(rc));
      ZR_THROW(m_log, ZrBdbException(rc));
    }
    const ZrPath current = ZrDbt::toPath(key);
    if (!everything) {
      const std::wstring& text = current.getPath();
      if (text.size() < rootText.size() || zr::compareCaseless(text.substr(0, rootText.size()), rootText) != 0) break;
      // Keys such as "/zr/1-x" sort inside the run but lie outside the tree.
      if (!current.isDescendantOf(root)) continue;
    }
    ++read;
    auto bytes = std::make_unique<ZrDataBlock>();
    bytes->assign(data.get_size(), data.get_data());
    auto record = std::make_unique<ZrRecord>();
    record->parseDataBlock(validateRecords, bytes.release());
    if (query->testRecord(*record, &counters, /*live=*/false, /*tester=*/nullptr)) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".executeQuery: matches, record=" << current);
      listener->handleRecord(query, std::move(record));
      ++matched;
    } else {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".executeQuery: no test match");
    }
  }
  return DBS_SUCCESS;
}

std::unique_ptr<ZrTxn> ZrBdbDatabase::createTxn() {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  requireOpen();
  auto txn = std::make_unique<ZrBdbTxn>(&m_lock, this);
  notifyAfterTxnCreated(txn.get());
  return txn;
}

void ZrBdbDatabase::startTxn(ZrBdbTxn& txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".startTxn: txn=" << static_cast<const void*>(&txn));
  if (txn.m_dbTxn) ZR_THROW(m_log, ZrBdbException(kTxnAlreadyStarted));
  requireOpen();
  DbTxn* handle = nullptr;
  const int rc = m_env->getDbEnv()->txn_begin(nullptr, &handle, 0);
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".startTxn: txn_begin failed." << zrBdbErrorText(rc));
    ZR_THROW(m_log, ZrBdbException(rc));
  }
  txn.m_dbTxn = handle;
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".startTxn: started pDbTxn=" << static_cast<const void*>(handle));
}

void ZrBdbDatabase::commitTxn(ZrBdbTxn& txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".commitTxn: txn=" << static_cast<const void*>(&txn));
  if (!txn.m_dbTxn) ZR_THROW(m_log, ZrBdbException(kTxnMustBeStarted));
  requireOpen();
  const int rc = txn.m_dbTxn->commit(0);
  txn.m_dbTxn = nullptr;
  if (rc != 0) {
    ZR_LOG(m_log, ZR_LOG_WARNING, self() << L".commitTxn: commit failed." << zrBdbErrorText(rc));
    ZR_THROW(m_log, ZrBdbException(rc));
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".commitTxn: committed.");
}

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

void ZrBdbDatabase::notifyBeforeTxnDestroyed(ZrBdbTxn* txn) {
  ZR_LOG(m_log, ZR_LOG_DEBUG3, self() << L".notifyBeforeTxnDestroyed: txn=" << static_cast<const void*>(txn));
  abortTxn(*txn, /*throwing=*/false);
  if (m_txns.erase(txn) == 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".notifyBeforeTxnDestroyed: couldn't find txn");
  }
}
