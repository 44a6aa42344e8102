#pragma once
// ZrFsExclusionSource: where the engine's database asks for the sub-folders
// excluded under a folder before it deletes the records below it. The file
// watcher answers it; tests give their own.
//
// Called from the database's caller thread; an implementation makes its own
// answer thread-safe.

#include <memory>

class ZrFsFilePath;
class ZrFsLocalExclusionSet;

class ZrFsExclusionSource {
 public:
  virtual ~ZrFsExclusionSource() = default;

  // The exclusions of the synced folder holding path, as a new set owned by
  // the caller; null when none apply.
  virtual std::unique_ptr<ZrFsLocalExclusionSet> getExclusionSet(const ZrFsFilePath& path) = 0;
};
