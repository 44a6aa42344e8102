/*
 * Opens, shares and closes one Berkeley DB environment per directory, guarded by a lock file
 * against use by other processes. The constructor only copies settings; open takes the process
 * lock, configures a handle and opens it, falling back to fatal recovery if the first attempt
 * fails. Further users are counted by reopen, and the close that brings the count to zero shuts
 * the environment down and deletes the object. The count and the handle are guarded by the
 * manager's recursive mutex, and the manager is told of each successful open and each shutdown.
 */
#include "bdb/zrbdbenv.h"

#include <db_cxx.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "bdb/zrbdbenvmanager.h"
#include "bdb/zrbdbexception.h"
#include "bdb/zrbdbprocesslock.h"
#include "db/zrdatabase.h"
#include "exception/zrexception.h"
#include "fs/zrfileop.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "text/zrunicode.h"

// These checks stop the build if the class's own flag constants drift from Berkeley DB's, since
// open passes them straight to the library.
static_assert(ZrBdbEnv::kBaseOpenFlags == (DB_CREATE | DB_THREAD | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN));
static_assert(ZrBdbEnv::kFlagPrivate == DB_PRIVATE);
static_assert(ZrBdbEnv::kFlagInitLock == DB_INIT_LOCK);
static_assert(ZrBdbEnv::kFlagRecover == DB_RECOVER);
static_assert(ZrBdbEnv::kFlagRecoverFatal == DB_RECOVER_FATAL);

namespace {

// ZrFileOp::mkdir's answer for a folder that is there already.
constexpr int kFolderExists = 17;
// Mode of the environment's files: Berkeley DB's default.
constexpr int kEnvFileMode = 0;

ZrLogger* envLogger() {
  static ZrLogger* const log = zrGetLogger(L"datastore.bdb.env");
  return log;
}

// Berkeley DB's error messages, from every environment of the process.
void onBdbError(const DbEnv* /*env*/, const char* prefix, const char* message) {
  ZrLogger* const log = envLogger();
  // Either text may be null or empty; the comma is written only when both are present.
  const bool hasPrefix = prefix != nullptr && *prefix != '\0';
  const bool hasMessage = message != nullptr && *message != '\0';
  ZR_LOG_LOC(log, ZR_LOG_ERROR,
             L"Bdb ErrCallBack: " << (hasPrefix ? zr::fromNarrow(prefix) : std::wstring())
                                  << (hasPrefix && hasMessage ? L", " : L"")
                                  << (hasMessage ? zr::fromNarrow(message) : std::wstring()));
}

// The bytes of a narrow text as wide characters, one each.
std::wstring widenBytes(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  // Going through unsigned char avoids sign extension: byte 0xE9 becomes 0x00E9. A multi-byte
  // UTF-8 character comes out as several wide characters, which is why this serves log output
  // only.
  for (const char c : text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void ZrBdbEnv::HandleDiscard::operator()(DbEnv* handle) const {
  // A handle must be closed even when its open failed; close tells nothing
  // useful here.
  (void)handle->close(0);
  delete handle;
}

// m_fullPath is converted from the member m_envPath, not from the parameter, which has been moved
// from by then. This relies on m_envPath being declared before m_fullPath.
ZrBdbEnv::ZrBdbEnv(ZrBdbEnvManager& manager, const ZrDatabase& database, std::string envPath)
    : m_manager(manager), m_log(envLogger()), m_envPath(std::move(envPath)), m_fullPath(zr::fromSystemPath(m_envPath)) {
  m_settings.privateRegion = database.private_;
  m_settings.initLock = database.enable_locks;
  m_settings.recover = database.recover;
  m_settings.writeNoSync = database.txn_write_no_sync;
  m_settings.logAutoRemove = database.log_autoremove;
  m_settings.logInMemory = database.log_in_memory;
  m_settings.cacheBytes = database.cachesize;
  m_settings.maxLogBytes = database.logsize;
  m_settings.lockCount = database.locks;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".ctor");
}

ZrBdbEnv::~ZrBdbEnv() {
  try {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".dtor");
    ZrRecursiveMutexLock guard(m_manager.mutex());
    // Shuts down an environment destroyed while still counted as open. After close() the count is
    // already 0, so closeImpl does not run a second time.
    if (m_openCount > 0) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".dtor: m_openCount=" << m_openCount);
      m_openCount = 0;
      closeImpl();
    }
    m_dbEnv.reset();
    m_processLock.reset();
  } catch (...) {
  }
}

std::wstring ZrBdbEnv::self() const {
  std::wostringstream os;
  os << L"*ZrBdbEnv (this=" << static_cast<const void*>(this) << L")";
  return os.str();
}

// Turns a path into a flat name: "C:/data" gives the prefix followed by "C__data". Different paths
// can share a name, as "a/b" and "a_b" do. open uses the result only in its log text; the lock
// itself is the file in the directory.
std::string ZrBdbEnv::getProcessMutexName(const std::string& utf8Path) {
  std::string name = kProcessMutexPrefix;
  for (const char c : utf8Path) name.push_back(c == '/' || c == ':' || c == '\\' ? '_' : c);
  ZR_LOG(envLogger(), ZR_LOG_DEBUG2, L"ZrBdbEnv::getProcessMutexName: os.str ()=" << widenBytes(name));
  return name;
}

void ZrBdbEnv::open(bool recoverFatal) {
  ZrRecursiveMutexLock guard(m_manager.mutex());
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".open: fullPath=" << m_fullPath);

  const int made = ZrFileOp::mkdir(m_fullPath, true);
  if (made != 0 && made != kFolderExists) ZR_THROW(m_log, ZrBdbException(kCreateFolderFailed));

  // One process per directory. Released again by its destructor when
  // anything below throws.
  const std::string mutexName = getProcessMutexName(m_envPath);
  // Taken before the environment is touched, because recovery must not run while another process
  // has it open. It is also declared before the handle, so when something throws the handle is
  // closed first and the lock released after it.
  auto processLock = std::make_unique<ZrBdbProcessLock>(m_envPath + "/" + kLockFileName);
  switch (processLock->tryAcquire()) {
    case ZrBdbProcessLock::ACQUIRED:
      break;
    case ZrBdbProcessLock::HELD_ELSEWHERE:
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L" " << kAlreadyOpenElsewhere << m_fullPath);
      throw ZrBdbException(kAlreadyOpenElsewhere);  // logged above, with the path
    case ZrBdbProcessLock::FAILED:
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 self() << L".open: process lock " << widenBytes(mutexName) << L" on "
                        << zr::fromNarrow(processLock->path()) << L" failed: errno " << processLock->error() << L" "
                        << zr::fromNarrow(std::strerror(processLock->error())));
      throw ZrBdbException(kLockFileFailed);  // logged above, with the cause
  }

  Handle handle = newConfiguredHandle();
  uint32_t flags = kBaseOpenFlags;
  if (m_settings.privateRegion) {
    flags |= kFlagPrivate;
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"DB_PRIVATE");
  }
  if (m_settings.initLock) {
    flags |= kFlagInitLock;
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"DB_INIT_LOCK");
  }
  // The two recovery flags exclude each other, and a request for fatal recovery wins over the
  // recover setting.
  if (recoverFatal) {
    flags |= kFlagRecoverFatal;
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"DB_RECOVER_FATAL");
  } else if (m_settings.recover) {
    flags |= kFlagRecover;
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"DB_RECOVER");
  }

  // With recoverFatal set, a failure throws inside openDbEnv, so the retry below is reached only
  // after a first attempt without fatal recovery.
  if (openDbEnv(*handle, flags, recoverFatal) != 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, self() << L".open: trying DB_RECOVER_FATAL.");
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"DB_RECOVER_FATAL.");
    // A handle whose open failed cannot be opened again. The retry keeps
    // every subsystem of the first attempt, locking included: only the kind
    // of recovery changes.
    handle = newConfiguredHandle();
    const uint32_t fatalFlags = (flags & ~kFlagRecover) | kFlagRecoverFatal;
    openDbEnv(*handle, fatalFlags, true);
  } else {
    ZR_LOG(m_log, ZR_LOG_INFO,
           self() << L".open with flag " << (recoverFatal ? L"DB_RECOVER_FATAL" : L"DB_RECOVER") << L" : Succeeded");
  }

  // Members change only once the open has succeeded, so a failed open leaves the count and the
  // stored handle as they were.
  m_processLock = std::move(processLock);
  m_dbEnv = std::move(handle);
  ++m_openCount;
  m_manager.notifyEnvOpened(this);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".open: opened.");
}

// Adds a user to an environment that is already open; nothing is opened or checked here, and each
// call needs its own close().
void ZrBdbEnv::reopen() {
  ZrRecursiveMutexLock guard(m_manager.mutex());
  ++m_openCount;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".reopen: m_openCount=" << m_openCount);
}

// After open and one reopen the count is 2: the first close only lowers it to 1, the second shuts
// down and deletes the object. The object must therefore come from new, and a caller must not
// touch it after its own close.
void ZrBdbEnv::close() {
  ZrUniqueLock<ZrRecursiveMutex> guard(m_manager.mutex());
  --m_openCount;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".close: m_openCount=" << m_openCount);
  if (m_openCount > 0) return;
  m_openCount = 0;
  closeImpl();
  // The guard still unlocks after this, which works because the mutex belongs to the manager and
  // not to this object.
  delete this;
}

// The pointer is borrowed: null before open, and invalid once the last close has run. The mutex
// covers only the read, not the caller's later use.
DbEnv* ZrBdbEnv::getDbEnv() const {
  ZrRecursiveMutexLock guard(m_manager.mutex());
  return m_dbEnv.get();
}

int ZrBdbEnv::openCount() const {
  ZrRecursiveMutexLock guard(m_manager.mutex());
  return m_openCount;
}

ZrBdbEnv::Handle ZrBdbEnv::newConfiguredHandle() {
  // With DB_CXX_NO_EXCEPTIONS the library reports errors as return codes, which checkConfigCall
  // and openDbEnv turn into ZrBdbException. If configuring throws, Handle discards the new object.
  Handle handle(new DbEnv(DB_CXX_NO_EXCEPTIONS));
  initDbEnvBeforeOpen(*handle);
  return handle;
}

void ZrBdbEnv::checkConfigCall(int rc, const wchar_t* callName) {
  if (rc == 0) return;
  ZR_LOG_LOC(m_log, ZR_LOG_WARNING,
             self() << L".initDbEnvBeforeOpen: " << callName << L" failed." << zrBdbErrorText(rc));
  throw ZrBdbException(rc);  // logged above
}

// Runs on every new handle, including the one for the retry, because these settings belong to the
// handle and must be in place before it is opened. A size or count of 0 keeps Berkeley DB's
// default.
void ZrBdbEnv::initDbEnvBeforeOpen(DbEnv& handle) {
  handle.set_errcall(onBdbError);

  uint32_t envFlags = 0;
  if (m_settings.writeNoSync) {
    envFlags |= DB_TXN_WRITE_NOSYNC;
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"DB_TXN_WRITE_NOSYNC");
  }
  checkConfigCall(handle.set_flags(envFlags, 1), L"set_flags");

  // Record buffers Berkeley DB hands over (DB_DBT_MALLOC) and key buffers it
  // frees for us (DB_DBT_APPMALLOC) go through the process's allocator.
  checkConfigCall(handle.set_alloc(std::malloc, std::realloc, std::free), L"set_alloc");

  uint32_t logFlags = 0;
  if (m_settings.logAutoRemove) {
    logFlags |= DB_LOG_AUTO_REMOVE;
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"DB_LOG_AUTOREMOVE");
  }
  if (m_settings.logInMemory) {
    logFlags |= DB_LOG_IN_MEMORY;
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"DB_LOG_INMEMORY");
  }
  checkConfigCall(handle.log_set_config(logFlags, 1), L"log_set_flags");

  if (m_settings.cacheBytes != 0) {
    const auto bytes = static_cast<uint32_t>(m_settings.cacheBytes & 0xffffffffu);
    checkConfigCall(handle.set_cachesize(0, bytes, 1), L"set_cachesize");
  }
  u_int32_t gbytes = 0, cacheBytes = 0;
  int caches = 0;
  // Read back rather than logging the request, since Berkeley DB may adjust the size it was given
  // and the default applies when none was set.
  checkConfigCall(handle.get_cachesize(&gbytes, &cacheBytes, &caches), L"get_cachesize");
  ZR_LOG(m_log, ZR_LOG_INFO, self() << L".initDbEnvBeforeOpen: cache size set to " << cacheBytes);

  if (m_settings.maxLogBytes != 0) {
    checkConfigCall(handle.set_lg_max(static_cast<u_int32_t>(m_settings.maxLogBytes)), L"set_lg_max");
  }
  u_int32_t maxLog = 0;
  checkConfigCall(handle.get_lg_max(&maxLog), L"get_lg_max");
  ZR_LOG(m_log, ZR_LOG_INFO, self() << L".initDbEnvBeforeOpen: log size set to " << maxLog);

  // One setting feeds three limits: 5000 allows 5000 locks, 5000 lockers and 5000 locked objects.
  if (m_settings.lockCount != 0) {
    const auto count = static_cast<u_int32_t>(m_settings.lockCount);
    checkConfigCall(handle.set_lk_max_locks(count), L"set_lk_max_locks");
    checkConfigCall(handle.set_lk_max_lockers(count), L"set_lk_max_lockers");
    checkConfigCall(handle.set_lk_max_objects(count), L"set_lk_max_objects");
  }
  u_int32_t maxLocks = 0;
  checkConfigCall(handle.get_lk_max_locks(&maxLocks), L"get_lk_max_locks");
  ZR_LOG(m_log, ZR_LOG_INFO, self() << L".initDbEnvBeforeOpen: number of locks set to " << maxLocks);
}

int ZrBdbEnv::openDbEnv(DbEnv& handle, uint32_t flags, bool throwing) {
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"dbenv open start");
  // A nonzero code from the manager takes the place of the real open, which is then skipped, and
  // follows the same failure path.
  int rc = m_manager.injectedOpenFault(flags);
  if (rc == 0) rc = handle.open(m_envPath.c_str(), flags, kEnvFileMode);
  ZR_LOG(m_log, ZR_LOG_DEBUG1, L"dbenv open stop");
  if (rc == 0) return 0;
  ZR_LOG_LOC(m_log, ZR_LOG_WARNING, self() << L".openDbEnv: open failed." << zrBdbErrorText(rc));
  if (throwing) ZR_THROW(m_log, ZrBdbException(rc));
  return rc;
}

// Both callers hold the manager's mutex. The order matters: close the handle, remove the region
// files, release the process lock, then notify the manager. Failures to close or remove are logged
// and do not stop the later steps.
void ZrBdbEnv::closeImpl() {
  if (m_dbEnv) {
    // Released from its owner so that HandleDiscard does not close it again; a DbEnv may not be
    // used after close, even when close reports an error.
    DbEnv* const handle = m_dbEnv.release();
    const int rc = handle->close(0);
    if (rc != 0) ZR_LOG_LOC(m_log, ZR_LOG_WARNING, self() << L".closeImpl: Db Env close failed." << zrBdbErrorText(rc));
    delete handle;
  }
  {
    // Removes region files a crashed or non-private environment left behind.
    DbEnv remover(DB_CXX_NO_EXCEPTIONS);
    // Needs a fresh handle, as one that has been opened cannot be used for remove. Without
    // DB_FORCE, the call fails if the environment is still in use.
    const int rc = remover.remove(m_envPath.c_str(), 0);
    if (rc != 0)
      ZR_LOG_LOC(m_log, ZR_LOG_WARNING, self() << L".closeImpl: Db Env remove failed." << zrBdbErrorText(rc));
  }
  // Held until the region files are gone, so that no other process taking this lock can open the
  // directory during the removal.
  m_processLock.reset();
  m_manager.notifyEnvClosed(this, m_envPath);
  ZR_LOG(m_log, ZR_LOG_INFO, self() << L".closeImpl: closed.");
}
