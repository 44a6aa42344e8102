#include "bdb/zrsyncindexpredicates.h"

#include <mutex>

namespace {

std::mutex& lock() {
  static std::mutex s_lock;
  return s_lock;
}

std::shared_ptr<ZrSyncIndexPredicates>& current() {
  static std::shared_ptr<ZrSyncIndexPredicates> s_current;
  return s_current;
}

}  // namespace

ZrSyncIndexPredicates::~ZrSyncIndexPredicates() = default;

void ZrSyncIndexPredicates::install(std::shared_ptr<ZrSyncIndexPredicates> predicates) {
  std::lock_guard<std::mutex> guard(lock());
  current() = std::move(predicates);
}

std::shared_ptr<ZrSyncIndexPredicates> ZrSyncIndexPredicates::installed() {
  std::lock_guard<std::mutex> guard(lock());
  return current();
}
