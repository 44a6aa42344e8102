#pragma once
// ZrBasicPruneCheckFactory: makes prune checks of one type (the client's or
// the server's), one per pruning pass.
//
// Thread safety: create may be called from any thread.

#include <memory>

#include "filegroup/zrprunecheckfactory.h"

template <class Check>
class ZrBasicPruneCheckFactory : public ZrPruneCheckFactory {
 public:
  std::unique_ptr<ZrPruneCheck> create() override { return std::make_unique<Check>(); }
};
