/*
 * Holds one process-wide set of predicates behind a mutex. Readers get their own shared_ptr, so a
 * set they are using survives a later install; installed returns null until something has been
 * installed.
 */
#include "bdb/zrsyncindexpredicates.h"
#include "platform/zrmutex.h"

namespace {

ZrMutex& lock() {
  static ZrMutex s_lock;
  return s_lock;
}

std::shared_ptr<ZrSyncIndexPredicates>& current() {
  static std::shared_ptr<ZrSyncIndexPredicates> s_current;
  return s_current;
}

}  // namespace

ZrSyncIndexPredicates::~ZrSyncIndexPredicates() = default;

void ZrSyncIndexPredicates::install(std::shared_ptr<ZrSyncIndexPredicates> predicates) {
  ZrMutexLock guard(lock());
  current() = std::move(predicates);
}

std::shared_ptr<ZrSyncIndexPredicates> ZrSyncIndexPredicates::installed() {
  ZrMutexLock guard(lock());
  return current();
}
