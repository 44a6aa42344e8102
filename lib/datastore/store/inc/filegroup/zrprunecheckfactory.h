#pragma once
// ZrPruneCheckFactory: makes the prune check of one pruning pass. A volume
// that prunes the versions of its file groups holds one factory and asks it
// for a new check per pass, so that no check carries what it learnt of one
// group into another.
//
// Thread safety: create may be called on any thread that saves; each check
// it returns belongs to its caller's thread.

#include <memory>

#include "filegroup/zrprunecheck.h"

class ZrPruneCheckFactory {
 public:
  ZrPruneCheckFactory() = default;
  virtual ~ZrPruneCheckFactory() = default;
  ZrPruneCheckFactory(const ZrPruneCheckFactory&) = delete;
  ZrPruneCheckFactory& operator=(const ZrPruneCheckFactory&) = delete;

  // A new check, owned by the caller.
  virtual std::unique_ptr<ZrPruneCheck> create() = 0;
};
