/*
 * Drives ZrBdbEnvManager through opening, sharing, recovering and closing Berkeley DB
 * environments. The fixture supplies a directory, a manager and a settings object; a test adjusts
 * the settings, calls open and reads the outcome back from the DbEnv handle, the manager's size
 * and find, and captured log lines. Open failures come from the manager's fault hook or from files
 * planted in the directory. For the cross-process tests HolderProcess starts this same binary on
 * the disabled helper test at the end, and two pipes order the steps: the child reports on one
 * once its open has finished, then waits for the other to be closed.
 */
#include "bdb/zrbdbenv.h"

#include <db_cxx.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bdb/zrbdbenvmanager.h"
#include "bdb/zrbdbexception.h"
#include "db/zrmemdatabase.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrspawnself.h"
#include "test_support/zrtempdir.h"

#include "zrbdbtestsupport.h"

extern char** environ;

namespace zrbdbenv_test {
namespace {

// Carries the directory to the child; the helper test skips itself when it is unset.
constexpr char kHelperPathVariable[] = "ZR_BDBENV_HOLD_PATH";
// Descriptors the helper process finds its pipes on.
constexpr int kHelperReadyFd = 3;
constexpr int kHelperReleaseFd = 4;
// One of these two bytes is the child's whole report, so a failed open reaches the parent as an
// answer and not as a hang.
constexpr char kHelperReady = 'R';
constexpr char kHelperFailed = 'F';

// The settings every opener gives a Berkeley DB database before open.
void applyDefaults(ZrDatabase& db) {
  db.private_ = true;
  db.enable_locks = true;
  db.recover = true;
  db.txn_write_no_sync = true;
  db.log_autoremove = true;
  db.log_in_memory = false;
  // Zero sets no size of ours and leaves the choice to Berkeley DB.
  db.cachesize = 0;
  db.logsize = 0;
  db.locks = 0;
}

void applyVolumeSizes(ZrDatabase& db) {
  applyDefaults(db);
  db.cachesize = ZrBdbEnv::kVolumeCacheBytes;
  db.locks = ZrBdbEnv::kVolumeLockCount;
}

// Reads back the flags the handle was really opened with, so after a fallback they are those of
// the attempt that succeeded. A failing getter is recorded as a test failure and the result is 0.
uint32_t openFlags(ZrBdbEnv* env) {
  u_int32_t flags = 0;
  EXPECT_EQ(0, env->getDbEnv()->get_open_flags(&flags));
  return flags;
}

// Writes one record through the environment and closes everything again.
void putRecord(ZrBdbEnv* env, const std::string& key, const std::string& value) {
  // Without exceptions the Db calls return error codes, which the assertions here compare with 0.
  // A failed assertion leaves only this function; the calling test goes on.
  Db db(env->getDbEnv(), DB_CXX_NO_EXCEPTIONS);
  ASSERT_EQ(
      0, db.open(nullptr, "default_db.bdb", "default_db.bdb", DB_BTREE, DB_CREATE | DB_THREAD | DB_AUTO_COMMIT, 0664));
  Dbt k(const_cast<char*>(key.data()), static_cast<u_int32_t>(key.size()));
  Dbt v(const_cast<char*>(value.data()), static_cast<u_int32_t>(value.size()));
  ASSERT_EQ(0, db.put(nullptr, &k, &v, DB_AUTO_COMMIT));
  // The database handle has to be closed before its environment, and callers close the environment
  // soon after this.
  ASSERT_EQ(0, db.close(0));
}

// Returns an empty string when the database cannot be opened as well as when the key is missing,
// so callers compare with a value that is not empty. Without DB_CREATE a missing database is not
// made by looking for it.
std::string getRecord(ZrBdbEnv* env, const std::string& key) {
  Db db(env->getDbEnv(), DB_CXX_NO_EXCEPTIONS);
  if (db.open(nullptr, "default_db.bdb", "default_db.bdb", DB_BTREE, DB_THREAD | DB_AUTO_COMMIT, 0664) != 0) return "";
  Dbt k(const_cast<char*>(key.data()), static_cast<u_int32_t>(key.size()));
  Dbt v;
  // A handle opened with DB_THREAD must be told how to allocate returned data. With this flag
  // Berkeley DB uses malloc, hence the free below.
  v.set_flags(DB_DBT_MALLOC);
  std::string out;
  if (db.get(nullptr, &k, &v, 0) == 0) {
    out.assign(static_cast<const char*>(v.get_data()), v.get_size());
    std::free(v.get_data());
  }
  db.close(0);
  return out;
}

// Berkeley DB keeps some 16 KB of a private environment that panicked while
// opening; leak checks look away while one is opened.
class ScopedBdbPanicLeak {
 public:
  // Being a scope object, it turns leak checking on again even when the open it surrounds throws.
  ScopedBdbPanicLeak() {
#ifdef ZR_TEST_LSAN
    __lsan_disable();
#endif
  }
  ~ScopedBdbPanicLeak() {
#ifdef ZR_TEST_LSAN
    __lsan_enable();
#endif
  }
};

// Members are destroyed in reverse order, so the directory is removed only after the settings and
// the manager are gone.
class ZrBdbEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { applyVolumeSizes(m_db); }

  zrtest::TempDir m_dir;
  ZrBdbEnvManager m_manager;
  ZrMemDatabase m_db;
};

// Sets up four combinations of settings and checks that each arrives in the handle: open flags,
// lock limits, cache size and the log options.
TEST_F(ZrBdbEnvTest, OpensWithTheSettingsFlagsAndSizes) {
  struct Case {
    const char* name;
    bool privateRegion, initLock, recover;
    uint64_t cache;
    int32_t locks;
    uint32_t expectedFlags;
    u_int32_t expectedLocks;
  };
  const uint32_t base = ZrBdbEnv::kBaseOpenFlags;
  const Case cases[] = {
      {"volume", true, true, true, ZrBdbEnv::kVolumeCacheBytes, ZrBdbEnv::kVolumeLockCount,
       base | DB_PRIVATE | DB_INIT_LOCK | DB_RECOVER, 20000},
      {"sync engine", true, true, true, ZrBdbEnv::kSyncEngineCacheBytes, 0,
       base | DB_PRIVATE | DB_INIT_LOCK | DB_RECOVER, 0 /* no limit of ours: Berkeley DB sizes the table */},
      {"shared, no recovery", false, true, false, 0, ZrBdbEnv::kDefaultLockCount, base | DB_INIT_LOCK,
       ZrBdbEnv::kDefaultLockCount},
      {"no locking", true, false, true, 0, 0, base | DB_PRIVATE | DB_RECOVER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_dir.path(c.name);
    // The settings object is shared by all rounds, so the five fields a case varies are all
    // written again. The log options keep what SetUp gave them.
    m_db.private_ = c.privateRegion;
    m_db.enable_locks = c.initLock;
    m_db.recover = c.recover;
    m_db.cachesize = c.cache;
    m_db.locks = c.locks;

    ZrBdbEnv* env = m_manager.open(m_db, path, false);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(m_manager.find(path), env);
    EXPECT_EQ(env->openCount(), 1);
    EXPECT_EQ(openFlags(env), c.expectedFlags);
    DbEnv* handle = env->getDbEnv();
    u_int32_t locks = 0, lockers = 0, objects = 0;
    handle->get_lk_max_locks(&locks);
    handle->get_lk_max_lockers(&lockers);
    handle->get_lk_max_objects(&objects);
    EXPECT_EQ(locks, c.expectedLocks);
    // One lock setting feeds three limits: 20000 locks also means 20000 lockers and 20000 objects.
    // With 0 only the lock limit itself is compared.
    if (c.locks != 0) {
      EXPECT_EQ(lockers, c.expectedLocks);
      EXPECT_EQ(objects, c.expectedLocks);
    }
    u_int32_t gbytes = 0, bytes = 0;
    int caches = 0;
    handle->get_cachesize(&gbytes, &bytes, &caches);
    if (c.cache != 0) {
      EXPECT_GE(bytes, c.cache);  // Berkeley DB adds its own overhead
    }
    u_int32_t envFlags = 0;
    handle->get_flags(&envFlags);
    // This is how txn_write_no_sync shows in the handle; log_autoremove shows in the log
    // configuration read next.
    EXPECT_NE(envFlags & DB_TXN_WRITE_NOSYNC, 0u);
    int autoRemove = 0;
    handle->log_get_config(DB_LOG_AUTO_REMOVE, &autoRemove);
    EXPECT_NE(autoRemove, 0);
    // A shared region lives in files beside the databases.
    EXPECT_EQ(zrtest::exists(path + "/__db.001"), !c.privateRegion);

    // The count was 1, so this close ends the environment and find no longer knows the path.
    env->close();
    EXPECT_EQ(m_manager.find(path), nullptr);
    // Nothing of the region is left, and the directory is free again.
    EXPECT_FALSE(zrtest::exists(path + "/__db.001"));
    ZrBdbEnv* again = m_manager.open(m_db, path, false);
    again->close();
  }
  EXPECT_EQ(m_manager.size(), 0u);
}

// The sizes are logged while the environment is being opened, so the capture has to exist before
// open is called.
TEST_F(ZrBdbEnvTest, LogsTheSizesItHandsToBerkeleyDb) {
  struct Case {
    const char* name;
    uint64_t cache;
    int32_t maxLog, locks;
    std::vector<std::wstring> expected;
  };
  const Case cases[] = {
      {"volume",
       ZrBdbEnv::kVolumeCacheBytes,
       1048576,
       ZrBdbEnv::kVolumeLockCount,
       {L"cache size set to ", L"log size set to 1048576", L"number of locks set to 20000"}},
      // Nothing set: Berkeley DB's own answers before it opens (the cache
      // size always with its overhead added).
      {"defaults", 0, 0, 0, {L"cache size set to ", L"log size set to 0", L"number of locks set to 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_db.cachesize = c.cache;
    m_db.logsize = c.maxLog;
    m_db.locks = c.locks;
    zrtest::LogCapture capture(zrGetLogger(L"datastore.bdb.env"), ZR_LOG_INFO);
    ZrBdbEnv* env = m_manager.open(m_db, m_dir.path(c.name), false);
    // The cache line is matched without its number, because Berkeley DB's overhead makes the
    // reported size differ from the one set.
    for (const auto& line : c.expected)
      EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L".initDbEnvBeforeOpen: " + line)) << line;
    EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L".open with flag DB_RECOVER : Succeeded"));
    env->close();
  }
}

// Two opens of one directory give one environment with a count of 2, while another directory gets
// its own.
TEST_F(ZrBdbEnvTest, ManagerSharesOneEnvironmentPerDirectoryAndCountsItsUsers) {
  zrtest::LogCapture capture(zrGetLogger(L"datastore.bdb.env.manager"), ZR_LOG_DEBUG2);
  const std::string pathA = m_dir.path("a");
  ZrBdbEnv* first = m_manager.open(m_db, pathA, false);
  ZrBdbEnv* second = m_manager.open(m_db, pathA, true);  // fatal recovery only matters for a new one
  ZrBdbEnv* other = m_manager.open(m_db, m_dir.path("b"), false);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  EXPECT_EQ(first->openCount(), 2);
  EXPECT_EQ(openFlags(first) & DB_RECOVER_FATAL, 0u);
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L".open: reopening"));
  EXPECT_EQ(m_manager.size(), 2u);

  // Takes the count from 2 to 1: the environment has to stay registered and usable for the second
  // user, which the write below shows.
  first->close();
  ASSERT_EQ(m_manager.find(pathA), second);
  EXPECT_EQ(second->openCount(), 1);
  EXPECT_NE(second->getDbEnv(), nullptr);
  putRecord(second, "k", "still usable");

  // The holder takes over the use that open already counted. Its reset gives that last use up, so
  // the count goes from 1 to 0 and the path is forgotten.
  ZrBdbEnvHolder holder(second);
  holder.reset();
  EXPECT_EQ(m_manager.find(pathA), nullptr);
  other->close();
  EXPECT_EQ(m_manager.size(), 0u);
}

// Four threads make 20 rounds each, 80 opens in all. The count can fall to zero between rounds, so
// creating, sharing and tearing down the environment overlap.
TEST_F(ZrBdbEnvTest, ThreadsOpeningAndClosingOneDirectoryShareItsEnvironment) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  const std::string path = m_dir.path("env");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        try {
          // The holder closes the environment at the end of the round, also when a check has
          // failed.
          ZrBdbEnvHolder env(m_manager.open(m_db, path, false));
          // While this thread holds its use, the manager must answer with the same environment,
          // whatever the other threads close meanwhile.
          if (env->getDbEnv() == nullptr || m_manager.find(path) != env.get()) ++failures;
        } catch (const ZrException&) {
          // An exception leaving a thread function would end the whole process, so it is counted
          // instead.
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m_manager.size(), 0u);
}

TEST_F(ZrBdbEnvTest, FailedFirstOpenRecoversFatallyWithLockingKept) {
  const std::string path = m_dir.path("env");
  {
    // Leaves a closed environment with one record behind, so that recovery has data to bring back.
    ZrBdbEnv* env = m_manager.open(m_db, path, false);
    putRecord(env, "key", "value");
    env->close();
  }
  std::vector<uint32_t> attempts;
  // The hook gets the flags of an open attempt. A result other than 0 makes that attempt fail with
  // this code; 0 lets the real open go ahead.
  m_manager.setOpenFaultForTesting([&](uint32_t flags) {
    attempts.push_back(flags);
    // The current call is already in the list, so a size of 1 means the first attempt: that one
    // fails and the second goes through.
    return attempts.size() == 1 ? DB_RUNRECOVERY : 0;
  });
  zrtest::LogCapture capture(zrGetLogger(L"datastore.bdb.env"), ZR_LOG_ERROR);

  ZrBdbEnv* env = m_manager.open(m_db, path, false);

  const uint32_t first = ZrBdbEnv::kBaseOpenFlags | DB_PRIVATE | DB_INIT_LOCK | DB_RECOVER;
  // The retry differs from the first attempt only in the kind of recovery; DB_INIT_LOCK has to be
  // in both.
  const uint32_t retry = ZrBdbEnv::kBaseOpenFlags | DB_PRIVATE | DB_INIT_LOCK | DB_RECOVER_FATAL;
  EXPECT_EQ(attempts, (std::vector<uint32_t>{first, retry}));
  EXPECT_EQ(openFlags(env), retry);
  // The lock subsystem is really there: a locker id can be had.
  u_int32_t locker = 0;
  ASSERT_EQ(0, env->getDbEnv()->lock_id(&locker));
  EXPECT_EQ(0, env->getDbEnv()->lock_id_free(locker));
  EXPECT_EQ(getRecord(env, "key"), "value");
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L".open: trying DB_RECOVER_FATAL."));
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"DB_RECOVER_FATAL."));
  // The number is the injected DB_RUNRECOVERY as the log prints it.
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"bdb error: -30973 "));
  env->close();
}

TEST_F(ZrBdbEnvTest, FatalRecoveryAskedForOpensOnceWithLockingAndKeepsTheData) {
  const std::string path = m_dir.path("env");
  ZrBdbEnv* env = m_manager.open(m_db, path, false);
  putRecord(env, "key", "value");
  env->close();

  int calls = 0;
  // The comma expression counts the call and returns 0, so the open itself is real. One call means
  // that no normal recovery was tried first.
  m_manager.setOpenFaultForTesting([&](uint32_t) { return ++calls, 0; });
  env = m_manager.open(m_db, path, true);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(openFlags(env), ZrBdbEnv::kBaseOpenFlags | DB_PRIVATE | DB_INIT_LOCK | DB_RECOVER_FATAL);
  EXPECT_EQ(getRecord(env, "key"), "value");
  env->close();
}

TEST_F(ZrBdbEnvTest, FailedRecoveryThrowsAndHoldsNothing) {
  const std::string path = m_dir.path("env");
  struct Case {
    const char* name;
    bool recoverFatal;
    int expectedAttempts;
  };
  // A normal open falls back to fatal recovery, which makes two attempts. An open that starts with
  // fatal recovery has nothing stronger left and makes one.
  for (const Case& c : {Case{"normal, then fatal", false, 2}, Case{"fatal only", true, 1}}) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    // The hook refers to this round's counter, so it must be replaced or removed before another
    // open runs outside the round.
    m_manager.setOpenFaultForTesting([&](uint32_t) { return ++attempts, DB_RUNRECOVERY; });
    try {
      m_manager.open(m_db, path, c.recoverFatal);
      ADD_FAILURE() << "open succeeded";
    } catch (const ZrBdbException& e) {
      EXPECT_EQ(e.code(), DB_RUNRECOVERY);
      EXPECT_EQ(e.typeName(), L"ZrDatastoreException");
    }
    EXPECT_EQ(attempts, c.expectedAttempts);
    EXPECT_EQ(m_manager.size(), 0u);
  }
  // The process lock went with the failed attempts.
  m_manager.setOpenFaultForTesting(nullptr);
  m_manager.open(m_db, path, false)->close();
}

TEST_F(ZrBdbEnvTest, DamagedLogThatNoRecoveryCanReadIsAnError) {
  // A log file that is not one: normal recovery panics, so does the fatal
  // retry, and Berkeley DB's own messages reach the log.
  const std::string path = m_dir.path("env");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  zrtest::writeFile(path + "/log.0000000001", std::string(4096, '\x5a'));
  std::vector<uint32_t> attempts;
  // Records the flags and returns 0, so the failures in this test come from Berkeley DB itself.
  m_manager.setOpenFaultForTesting([&](uint32_t flags) { return attempts.push_back(flags), 0; });
  zrtest::LogCapture capture(zrGetLogger(L"datastore.bdb.env"), ZR_LOG_ERROR);
  try {
    // Placed inside the try block, it is gone before the handler runs, and leak checks are off for
    // little more than the open.
    ScopedBdbPanicLeak panicking;
    m_manager.open(m_db, path, false);
    ADD_FAILURE() << "open succeeded";
  } catch (const ZrBdbException& e) {
    EXPECT_EQ(e.code(), DB_RUNRECOVERY);
  }
  // Has to stop the test when it fails, as the next lines read the second element.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_NE(attempts[1] & DB_RECOVER_FATAL, 0u);
  EXPECT_NE(attempts[1] & DB_INIT_LOCK, 0u);
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"Bdb ErrCallBack: "));
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L".openDbEnv: open failed. bdb error: -30973 "));
  EXPECT_EQ(m_manager.size(), 0u);

  // Without the damaged file the directory opens again.
  ASSERT_EQ(::unlink((path + "/log.0000000001").c_str()), 0);
  m_manager.open(m_db, path, false)->close();
}

TEST_F(ZrBdbEnvTest, DirectoryThatCannotBeUsedIsAnError) {
  zrtest::writeFile(m_dir.path("file"), "not a folder");
  struct Case {
    std::string path;
    const wchar_t* message;
  };
  const Case cases[] = {
      {m_dir.path("file/env"), ZrBdbEnv::kCreateFolderFailed},  // parent is a file
      {m_dir.path("file"), ZrBdbEnv::kLockFileFailed},          // the path itself is a file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      m_manager.open(m_db, c.path, false);
      ADD_FAILURE() << "open succeeded";
    } catch (const ZrBdbException& e) {
      EXPECT_EQ(e.message(), c.message);
      // No Berkeley DB call failed here, so the code is 0 and the message tells the cases apart.
      EXPECT_EQ(e.code(), 0);
    }
  }
  EXPECT_EQ(m_manager.size(), 0u);
  // The refused opens must not have truncated or replaced the file that stood in their way.
  EXPECT_EQ(zrtest::readFile(m_dir.path("file")), "not a folder");
}

// Slash, backslash and colon each become one underscore, so "C:\data\db" ends as "C__data_db".
// Dots and the bytes of UTF-8 letters stay as they are.
TEST(ZrBdbEnvNameTest, ProcessMutexNameReplacesSeparators) {
  EXPECT_EQ(ZrBdbEnv::getProcessMutexName("/home/u/.local/share/db"), "zr.bdb.mutex._home_u_.local_share_db");
  EXPECT_EQ(ZrBdbEnv::getProcessMutexName("C:\\data\\db"), "zr.bdb.mutex.C__data_db");
  EXPECT_EQ(ZrBdbEnv::getProcessMutexName("/d\xC3\xA9j\xC3\xA0"), "zr.bdb.mutex._d\xC3\xA9j\xC3\xA0");
}

// ---- A second process on the same directory ----

// Runs this test binary's helper test in a child process that opens the
// environment of a directory and holds it until released.
class HolderProcess {
 public:
  explicit HolderProcess(const std::string& path) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    // The child receives its two pipe ends as the fixed descriptors. The parent then closes its
    // own copies, so a child that dies without reporting shows as end of file in waitUntilHolding.
    m_pid = zrtest::spawnSelfTest("ZrBdbEnvHelper.DISABLED_HoldEnvironment", kHelperPathVariable, path,
                                  {{ready[1], kHelperReadyFd}, {release[0], kHelperReleaseFd}});
    ::close(ready[1]);
    ::close(release[0]);
    m_readyFd = ready[0];
    m_releaseFd = release[1];
  }
  // Ends a child that is still there, as when an assertion left the test early. After release or
  // killHard the pid is -1 and must not reach kill, where -1 addresses a whole set of processes.
  ~HolderProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      wait();
    }
    closeFd(m_readyFd);
    closeFd(m_releaseFd);
  }

  // Waits for the child to report; true when it holds the environment.
  bool waitUntilHolding() {
    // The read blocks until the child reports or its end of the pipe closes. A failure byte and
    // end of file both give false.
    char c = 0;
    return m_pid > 0 && ::read(m_readyFd, &c, 1) == 1 && c == kHelperReady;
  }
  // Lets the child close the environment and end; its exit status.
  int release() {
    // Closing the pipe is the signal the child waits for, so it must come before the wait; the
    // other way round both processes would block.
    closeFd(m_releaseFd);
    return wait();
  }
  // Ends the child without letting it close anything.
  void killHard() {
    ::kill(m_pid, SIGKILL);
    wait();
  }

 private:
  // Resets the caller's descriptor, so the destructor does not close the same number again after
  // release.
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int wait() {
    int status = -1;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    // A child ended by a signal gives 128 plus the signal number, so SIGKILL, which is 9, gives
    // 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t m_pid = -1;
  int m_readyFd = -1;
  int m_releaseFd = -1;
};

TEST_F(ZrBdbEnvTest, SecondProcessIsRefusedAndFirstStaysUntouched) {
  const std::string path = m_dir.path("shared");
  HolderProcess holder(path);
  ASSERT_TRUE(holder.waitUntilHolding());

  zrtest::LogCapture capture(zrGetLogger(L"datastore.bdb.env"), ZR_LOG_ERROR);
  try {
    m_manager.open(m_db, path, false);
    ADD_FAILURE() << "open succeeded";
  } catch (const ZrBdbException& e) {
    EXPECT_EQ(e.message(), L"Requested database is already open in another process ");
    EXPECT_EQ(e.code(), 0);
  }
  EXPECT_TRUE(zrtest::anyLineContains(
      capture.lines(), L" Requested database is already open in another process " + m_dir.wpath("shared")));
  EXPECT_EQ(m_manager.size(), 0u);

  // The holder still has its environment when it closes it.
  EXPECT_EQ(holder.release(), 0);
  // Release waited for the child to end, so the directory is free by now.
  ZrBdbEnv* env = m_manager.open(m_db, path, false);
  env->close();
}

TEST_F(ZrBdbEnvTest, DirectoryOfADeadProcessCanBeOpened) {
  const std::string path = m_dir.path("shared");
  HolderProcess holder(path);
  ASSERT_TRUE(holder.waitUntilHolding());
  // Returns only after the child has been reaped, so its hold on the directory is gone when the
  // open below runs.
  holder.killHard();
  ZrBdbEnv* env = m_manager.open(m_db, path, false);
  EXPECT_EQ(openFlags(env) & DB_INIT_LOCK, static_cast<uint32_t>(DB_INIT_LOCK));
  env->close();
}

// The child's half of the tests above; skipped in an ordinary run.
TEST(ZrBdbEnvHelper, DISABLED_HoldEnvironment) {
  const char* path = std::getenv(kHelperPathVariable);
  if (path == nullptr) GTEST_SKIP();
  ZrMemDatabase settings;
  applyVolumeSizes(settings);
  ZrBdbEnv* env = nullptr;
  try {
    // A failure is swallowed here so that the report below is still sent.
    env = ZrBdbEnvManager::instance()->open(settings, path, false);
  } catch (const ZrException&) {
  }
  const char report = env != nullptr ? kHelperReady : kHelperFailed;
  // Written before the null check, because that check ends the test.
  ASSERT_EQ(::write(kHelperReadyFd, &report, 1), 1);
  ASSERT_NE(env, nullptr);
  char c;
  // The parent never writes to this pipe; the loop ends when it closes its end or dies.
  while (::read(kHelperReleaseFd, &c, 1) > 0) {
  }
  // Runs after the parent's open was refused, so it shows that the refusal left this environment
  // intact. A failed check here reaches the parent through the exit status.
  u_int32_t flags = 0;
  EXPECT_EQ(0, env->getDbEnv()->get_open_flags(&flags));
  EXPECT_NE(flags & DB_INIT_LOCK, 0u);
  env->close();
  EXPECT_EQ(ZrBdbEnvManager::instance()->size(), 0u);
}

}  // namespace
}  // namespace zrbdbenv_test
