#pragma once
// ZrCopyDestReady: a test on file-group records: some version without
// contents here (no have_local_copy) is a replica waiting for its contents
// (a non-empty "source_dsid"). The file cache manager's replica copies fill
// the groups it selects.
//
// The operator holds no fields; it is not translated into SQL. A record
// that does not load as a file group fails the test. Record form under
// "ZrCopyDestReady".
//
// Thread safety: no state; distinct operators on distinct threads.

#include <memory>

#include "query/zrtestop.h"

class ZrCopyDestReady : public ZrTestOp {
 public:
  ZrCopyDestReady() = default;
  ~ZrCopyDestReady() override;

  bool test(const ZrRecord& record) override;
  std::unique_ptr<ZrTestOp> clone() const override;
  bool supportsSqlGeneration() const override { return false; }
};
