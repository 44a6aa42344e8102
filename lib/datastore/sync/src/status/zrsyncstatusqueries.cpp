/*
 * Builds query tests for two file group flags, the second of them looked up inside a nested map.
 */
#include "status/zrsyncstatusqueries.h"

#include <memory>

#include "filegroup/zrfilegroupfields.h"
#include "query/zrcompop.h"
#include "query/zrmapop.h"
#include "record/zrvalue.h"

namespace {
// Passed for absent fields: a record without the flag does not match.
constexpr bool kMissingMatches = false;
}  // namespace

std::unique_ptr<ZrTestOp> makeSharedFolderOverQuotaTest() {
  return std::make_unique<ZrEqualOp>(zr_filegroup::kSharedFolderOverQuota, ZrValue(true), kMissingMatches);
}

std::unique_ptr<ZrTestOp> makeLockedByUserTest() {
  return std::make_unique<ZrMapOp>(
      zr_filegroup::kGlobalMap,
      std::make_unique<ZrEqualOp>(zr_filegroup::kLockedByUser, ZrValue(true), kMissingMatches));
}
