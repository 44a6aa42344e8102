#pragma once
// Helpers shared by the Berkeley DB tests: the settings every opener gives a
// database, the leak-check pause that multiversion databases need, a
// primary file made as files were before page checksums, and damage to
// stored records found in a file by their bytes.

#include <db_cxx.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/zrdatabase.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZR_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_TEST_LSAN 1
#endif
#endif
#ifdef ZR_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace zrtest {

// The settings every opener gives a Berkeley DB database before open.
inline void applyBdbDefaults(ZrDatabase& db) {
  db.private_ = true;
  db.enable_locks = true;
  db.recover = true;
  db.txn_write_no_sync = true;
  db.log_autoremove = true;
  db.log_in_memory = false;
  db.cachesize = 0;
  db.logsize = 0;
  db.locks = 0;
  db.checkpoint_time_interval = 1;
  db.checkpoint_size_interval = 1;
}

// Berkeley DB 5.3 keeps the record of one committed transaction of a
// multiversion database in a private environment when the environment
// closes (344 bytes per environment, allocated by __txn_begin; more when
// other threads wrote and read snapshots beside each other); leak checks
// look away while a test's databases live. The pause holds for the
// allocations of the thread that makes it: a test's own threads make one each.
class ScopedBdbMvccLeak {
 public:
  ScopedBdbMvccLeak() {
#ifdef ZR_TEST_LSAN
    __lsan_disable();
#endif
  }
  ~ScopedBdbMvccLeak() {
#ifdef ZR_TEST_LSAN
    __lsan_enable();
#endif
  }
  ScopedBdbMvccLeak(const ScopedBdbMvccLeak&) = delete;
  ScopedBdbMvccLeak& operator=(const ScopedBdbMvccLeak&) = delete;
};

// The same pause for every thread of a task pool or manager that writes or
// reads a Berkeley DB store, for the thread's whole life.
class BdbMvccLeakPause : public ZrTaskThreadInitializer {
 public:
  void initializeThread() override {
#ifdef ZR_TEST_LSAN
    __lsan_disable();
#endif
  }
};

// Creates, in the environment directory envDir, an empty primary file
// (database name = file name, as ZrBdbDatabase names it) without page
// checksums, as files were made before them. false when Berkeley DB fails.
inline bool createFileWithoutChecksums(const std::string& envDir, const char* name = "default_db.bdb",
                                       uint32_t pageSize = 1024) {
  std::filesystem::create_directories(envDir);
  DbEnv env(DB_CXX_NO_EXCEPTIONS);
  int rc =
      env.open(envDir.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_INIT_TXN | DB_INIT_LOG | DB_INIT_LOCK | DB_PRIVATE, 0);
  if (rc == 0) {
    Db db(&env, DB_CXX_NO_EXCEPTIONS);
    rc = db.set_pagesize(pageSize);
    if (rc == 0) rc = db.open(nullptr, name, name, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0664);
    const int closed = db.close(0);
    if (rc == 0) rc = closed;
    if (rc == 0) rc = env.txn_checkpoint(0, 0, DB_FORCE);
  }
  const int closed = env.close(0);
  return rc == 0 && closed == 0;
}

// XORs mask into the byte at offset of every copy of needle in the file
// (old versions of a record may linger in free pages); the copies found.
inline int damageEveryCopy(const std::string& file, const std::vector<uint8_t>& needle, size_t offset, uint8_t mask) {
  std::string bytes = readFile(file);
  const std::string text(needle.begin(), needle.end());
  int copies = 0;
  for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) {
    bytes[at + offset] = static_cast<char>(bytes[at + offset] ^ mask);
    ++copies;
  }
  writeFile(file, bytes);
  return copies;
}

}  // namespace zrtest
