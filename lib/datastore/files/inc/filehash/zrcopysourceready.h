#pragma once
// ZrCopySourceReady: a test on file-group records: some version that holds
// its contents here (have_local_copy) still has a replica destination whose
// copy was not made (a "copy_destinations" entry that is false). The file
// cache manager's replica copies start from the groups it selects.
//
// The operator holds no fields; it is not translated into SQL (a backend
// tests it record by record). A record that does not load as a file group
// fails the test. Record form under "ZrCopySourceReady".
//
// Thread safety: no state; distinct operators on distinct threads.

#include <memory>

#include "query/zrtestop.h"

class ZrCopySourceReady : public ZrTestOp {
 public:
  ZrCopySourceReady() = default;
  ~ZrCopySourceReady() override;

  bool test(const ZrRecord& record) override;
  std::unique_ptr<ZrTestOp> clone() const override;
  bool supportsSqlGeneration() const override { return false; }
};
