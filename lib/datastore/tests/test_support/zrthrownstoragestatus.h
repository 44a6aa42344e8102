#pragma once
// The storage status a storage call throws, for the storage tests: storage
// failures are thrown as ZrStorageException, and a test compares the status
// it carries.
//
// Thread safety: the caller's thread.

#include <cstdint>
#include <utility>

#include "storage/zrstorageexception.h"

namespace zrtest {

// The status of the ZrStorageException the call throws; 0 when it throws
// none (whatever it returns).
template <typename Call>
int32_t thrownStorageStatus(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const ZrStorageException& e) {
    return e.getStatus();
  }
  return ZrStorageException::kSuccess;
}

}  // namespace zrtest
