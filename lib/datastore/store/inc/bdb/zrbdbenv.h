#pragma once
// ZrBdbEnv: one open Berkeley DB environment, the directory in which a
// Berkeley DB database keeps its files and transaction logs together with
// the cache, lock table and transaction state they share. It creates the
// directory, makes sure no other process uses it (ZrBdbProcessLock on a lock
// file inside it), configures the DbEnv handle from the settings of the
// database that asked for it, opens it with normal or fatal recovery, and
// closes it and removes its region files when its last user leaves.
//
// Environments are handed out by ZrBdbEnvManager, one per directory, and
// counted: every database that uses one calls close() once when done
// (ZrBdbEnvHolder does that), and the last close deletes the object.
//
// Recovery never drops a subsystem: when the first open fails and is retried
// with fatal recovery, the retry keeps the private region and the lock
// subsystem of the first attempt, so no thread ever works in an environment
// without locking.
//
// Thread safety: every operation that touches the open count or the handles
// runs under the manager's process-wide recursive mutex; any thread may call.

#include <cstdint>
#include <memory>
#include <string>

class DbEnv;
class ZrBdbEnvManager;
class ZrBdbProcessLock;
class ZrDatabase;
class ZrLogger;

class ZrBdbEnv {
 public:
  // ---- Open flags (Berkeley DB's values; checked against db.h). ----
  // DB_CREATE | DB_THREAD | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN.
  static constexpr uint32_t kBaseOpenFlags = 0x2621;
  static constexpr uint32_t kFlagPrivate = 0x10000;       // DB_PRIVATE
  static constexpr uint32_t kFlagInitLock = 0x100;        // DB_INIT_LOCK
  static constexpr uint32_t kFlagRecover = 0x2;           // DB_RECOVER
  static constexpr uint32_t kFlagRecoverFatal = 0x20000;  // DB_RECOVER_FATAL

  // ---- Sizes. 0 leaves Berkeley DB's own default in place. ----
  // The local volume's cache and volume databases.
  static constexpr uint64_t kVolumeCacheBytes = 16000000;
  static constexpr int32_t kVolumeLockCount = 20000;
  // The sync engine's database.
  static constexpr uint64_t kSyncEngineCacheBytes = 4000000;
  // The lock count a database uses after open when none was set, and the
  // count beyond which it stops doubling the table when locks run out.
  static constexpr int32_t kDefaultLockCount = 1000;
  static constexpr int32_t kMaxLockCount = 1000000;
  // The maximum log file size every opener leaves to Berkeley DB.
  static constexpr int32_t kDefaultMaxLogBytes = 0;

  // Prefix of the process mutex name; the lock file inside the directory.
  static constexpr char kProcessMutexPrefix[] = "zr.bdb.mutex.";
  static constexpr char kLockFileName[] = "zr.bdb.lock";

  // Messages of the exceptions open throws (the second ends in a blank).
  static constexpr wchar_t kCreateFolderFailed[] = L"Could not create environment folder.";
  static constexpr wchar_t kAlreadyOpenElsewhere[] = L"Requested database is already open in another process ";
  static constexpr wchar_t kLockFileFailed[] = L"Could not open the environment's lock file.";

  // An environment for the directory envPath (UTF-8), configured from the
  // database's settings, which are copied here: the database may go away
  // while others still use the environment. Nothing is opened yet.
  ZrBdbEnv(ZrBdbEnvManager& manager, const ZrDatabase& database, std::string envPath);
  // Closes the environment when users are still counted; never throws.
  ~ZrBdbEnv();
  ZrBdbEnv(const ZrBdbEnv&) = delete;
  ZrBdbEnv& operator=(const ZrBdbEnv&) = delete;

  // Creates the directory, takes the process lock and opens the environment
  // (fatal recovery when recoverFatal, else normal recovery when the
  // database asks for it; a failed open is retried once with fatal
  // recovery). Counts the first user and enters the environment in the
  // manager. Throws ZrBdbException; after a failure nothing is held.
  void open(bool recoverFatal);
  // Counts one more user.
  void reopen();
  // Counts one user less; the last one closes the environment and deletes
  // this object. Never throws.
  void close();

  // The open handle, else null.
  DbEnv* getDbEnv() const;
  int openCount() const;
  // The directory: UTF-8 text as given, and wide.
  const std::string& envPath() const { return m_envPath; }
  const std::wstring& fullPath() const { return m_fullPath; }

  // "zr.bdb.mutex." and the UTF-8 path with every "/", ":" and "\" turned
  // into "_": the name under which the environment's process lock is logged.
  static std::string getProcessMutexName(const std::string& utf8Path);

 private:
  // The database settings the environment is configured from.
  struct Settings {
    bool privateRegion = true;
    bool initLock = true;
    bool recover = true;
    bool writeNoSync = true;
    bool logAutoRemove = true;
    bool logInMemory = false;
    uint64_t cacheBytes = 0;
    int32_t maxLogBytes = 0;
    int32_t lockCount = 0;
  };
  struct HandleDiscard {
    void operator()(DbEnv* handle) const;
  };
  using Handle = std::unique_ptr<DbEnv, HandleDiscard>;

  Handle newConfiguredHandle();
  void initDbEnvBeforeOpen(DbEnv& handle);
  void checkConfigCall(int rc, const wchar_t* callName);
  int openDbEnv(DbEnv& handle, uint32_t flags, bool throwing);
  void closeImpl();
  std::wstring self() const;

  ZrBdbEnvManager& m_manager;
  ZrLogger* m_log;
  std::unique_ptr<ZrBdbProcessLock> m_processLock;
  Handle m_dbEnv;
  int m_openCount = 0;
  Settings m_settings;
  std::string m_envPath;
  std::wstring m_fullPath;
};

// Closes the environment it holds when it goes: what a database keeps while
// it uses an environment.
struct ZrBdbEnvCloser {
  void operator()(ZrBdbEnv* env) const { env->close(); }
};
using ZrBdbEnvHolder = std::unique_ptr<ZrBdbEnv, ZrBdbEnvCloser>;
