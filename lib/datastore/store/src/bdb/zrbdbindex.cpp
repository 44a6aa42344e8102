#include "bdb/zrbdbindex.h"

#include <db_cxx.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "bdb/zrbdbenv.h"
#include "bdb/zrbdbexception.h"
#include "bdb/zrbdbvaluecodec.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "exception/zrexception.h"
#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "text/zrunicode.h"

namespace {

// DB_CREATE | DB_EXCL | DB_AUTO_COMMIT | DB_THREAD: create the file, and
// learn whether it was created now. Multiversion pages as on the primary, so
// that index cursors read the last committed state without waiting.
constexpr uint32_t kCreateFlags = DB_CREATE | DB_EXCL | DB_AUTO_COMMIT | DB_THREAD | DB_MULTIVERSION;
constexpr uint32_t kOpenExistingFlags = DB_AUTO_COMMIT | DB_THREAD | DB_MULTIVERSION;
static_assert(DB_DONOTINDEX == -30998);

ZrMutex& faultMutex() {
  static ZrMutex s_mutex;
  return s_mutex;
}

ZrBdbIndex::AssociateFault& associateFault() {
  static ZrBdbIndex::AssociateFault s_fault;
  return s_fault;
}

int injectedAssociateFault() {
  ZrMutexLock guard(faultMutex());
  return associateFault() ? associateFault()() : 0;
}

void postProgress(int /*state*/) {
  // The event carries no fields of its own yet; listeners learn the phase
  // from the order (starting, running, done).
  ZrPlatformEventManager::instance()->postEvent(new ZrClientVolumeMigrationProgressEvent());
}

struct DbDiscard {
  void operator()(Db* db) const {
    (void)db->close(0);
    delete db;
  }
};
using DbHandle = std::unique_ptr<Db, DbDiscard>;

}  // namespace

ZrBdbIndex::ZrBdbIndex(std::string name) : m_name(std::move(name)) {}

ZrBdbIndex::~ZrBdbIndex() {
  closeImpl();
  delete m_db;
}

ZrLogger* ZrBdbIndex::logger() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.bdb.database.index");
  return s_log;
}

std::wstring ZrBdbIndex::self() const {
  std::wostringstream os;
  os << L"*ZrBdbIndex (this=" << static_cast<const void*>(this) << L", name=" << zr::fromNarrow(m_name) << L")";
  return os.str();
}

std::string ZrBdbIndex::markerPath(const std::string& envPath, const std::string& name) {
  return envPath + "/" + name + kMarkerSuffix;
}

void ZrBdbIndex::setAssociateFaultForTesting(AssociateFault fault) {
  ZrMutexLock guard(faultMutex());
  associateFault() = std::move(fault);
}

ZrBdbIndex::KeyExtractor ZrBdbIndex::keyExtractor() { return &ZrBdbIndex::extractorTrampoline; }

int ZrBdbIndex::extractorTrampoline(Db* secondary, const Dbt* key, const Dbt* data, Dbt* result) {
  auto* index = static_cast<ZrBdbIndex*>(secondary->get_app_private());
  // Nothing may unwind through Berkeley DB's C frames: a value that cannot be
  // read is left out of the index (the primary write stands).
  try {
    return index->extractKey(*key, *data, *result);
  } catch (const ZrException& e) {
    ZR_LOG(logger(), ZR_LOG_WARNING, index->self() << L" keyExtractor: value not indexed: " << e);
  } catch (const std::exception& e) {
    ZR_LOG(logger(), ZR_LOG_WARNING, index->self() << L" keyExtractor: value not indexed: " << e.what());
  }
  return DB_DONOTINDEX;
}

std::unique_ptr<ZrRecord> ZrBdbIndex::plainRecord(const Dbt& data) {
  std::unique_ptr<ZrRecord> record = ZrBdbValueCodec::toRecord(data.get_data(), data.get_size());
  if (ZrBdbValueCodec::isEncoded(*record)) record = ZrBdbValueCodec::decodeRecord(*record);
  return record;
}

ZrBdbCursor ZrBdbIndex::newCursor() {
  Dbc* raw = nullptr;
  const int rc = m_db->cursor(nullptr, &raw, DB_TXN_SNAPSHOT);
  if (rc != 0) {
    ZR_LOG(logger(), ZR_LOG_WARNING, self() << L".createIterator: cursor failed." << zrBdbErrorText(rc));
    throw ZrBdbException(rc);  // logged above
  }
  return ZrBdbCursor(raw);
}

void ZrBdbIndex::openIndex(ZrBdbEnv& env, Db& primary, bool reportProgress) {
  ZR_LOG(logger(), ZR_LOG_INFO, self() << L".openIndex: opening.");
  const auto configured = [&]() {
    DbHandle db(new Db(env.getDbEnv(), DB_CXX_NO_EXCEPTIONS));
    int rc = db->set_pagesize(kPageSize);
    // Checksummed pages as in the primary file (a file made without keeps
    // working without).
    if (rc == 0) rc = db->set_flags(DB_DUPSORT | DB_CHKSUM);
    if (rc != 0) ZR_THROW(logger(), ZrBdbException(rc));
    db->set_app_private(this);
    return db;
  };
  DbHandle db = configured();
  bool created = true;
  int rc = db->open(nullptr, m_name.c_str(), m_name.c_str(), DB_BTREE, kCreateFlags, kFileMode);
  if (rc == EEXIST) {
    // A handle whose open failed is discarded; the file is there already.
    created = false;
    db = configured();
    rc = db->open(nullptr, m_name.c_str(), m_name.c_str(), DB_BTREE, kOpenExistingFlags, kFileMode);
  }
  if (rc != 0) {
    ZR_LOG(logger(), ZR_LOG_WARNING, self() << L".openIndex: open failed." << zrBdbErrorText(rc));
    throw ZrBdbException(rc);  // logged above
  }

  const std::wstring marker = zr::fromSystemPath(markerPath(env.envPath(), m_name));
  ZrFileStat stat;
  bool markerExists = ZrFileStat::stat(stat, marker) == 0;
  if (markerExists && created) {
    // The marker belongs to an index file that is gone.
    const int err = ZrFileOp::unlink(marker);
    if (err != 0 && err != ENOENT) ZR_THROW(logger(), ZrFileException(err));
    markerExists = false;
  }
  if (!markerExists && reportProgress) {
    postProgress(kProgressStarting);
    postProgress(kProgressRunning);
  }
  rc = injectedAssociateFault();
  if (rc == 0) rc = primary.associate(nullptr, db.get(), keyExtractor(), markerExists ? 0 : DB_CREATE);
  if (rc != 0) {
    ZR_LOG(logger(), ZR_LOG_WARNING, self() << L".openIndex: associate failed." << zrBdbErrorText(rc));
    if (rc == ZrBdbOutOfLocksException::kCode) ZR_THROW(logger(), ZrBdbOutOfLocksException());
    throw ZrBdbException(rc);  // logged above
  }
  if (!markerExists) {
    if (reportProgress) postProgress(kProgressDone);
    // Without the marker the index is only filled again at the next open.
    const int fd = ::open(zr::toSystemPath(marker).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  delete m_db;
  m_db = db.release();
  m_open = true;
  ZR_LOG(logger(), ZR_LOG_INFO, self() << L".openIndex: opened.");
}

void ZrBdbIndex::closeImpl() {
  if (!m_db || !m_open) return;
  m_open = false;
  const int rc = m_db->close(0);
  if (rc != 0) {
    static ZrLogger* const s_dbLog = zrGetLogger(L"datastore.bdb.database");
    ZR_LOG(s_dbLog, ZR_LOG_WARNING, self() << L".closeImpl: close of secondary failed." << zrBdbErrorText(rc));
  }
}
