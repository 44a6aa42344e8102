#pragma once
// Helpers shared by the Berkeley DB tests: the settings every opener gives a
// database, and the leak-check pause that multiversion databases need.

#include "db/zrdatabase.h"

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

}  // namespace zrtest
