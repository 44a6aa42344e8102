#pragma once
// ZrFsEngineServices: the look-ups change detection makes in the sync
// engine core: an item's file information as the engine reads it, the
// engine database's record of a path, whether a directory entry can be
// opened, and the synced roots below a folder. The engine implements it
// over its file utilities, its database (ZrFsDb) and its root-folder map;
// tests give their own.
//
// Thread safety: called from the "fs" pool (dequeue runs, scans) and from
// the threads that change exclusions; the implementation guards its own
// state.

#include <memory>
#include <string>
#include <vector>

#include "fsevent/zrfsstatus.h"

class ZrFsFilePath;
class ZrFsInfo;

class ZrFsEngineServices {
 public:
  virtual ~ZrFsEngineServices() = default;

  // Reads the item's file information from the disk: ZR_FS_OK, or
  // ZR_FS_EXCLUDED for an item the engine does not handle, or the failure.
  virtual ZrFsStatus getExtendedFileInfo(const ZrFsFilePath& path, ZrFsInfo& info) = 0;
  // The engine database's record of the path; null when there is none.
  virtual std::unique_ptr<ZrFsInfo> getFsInfo(const ZrFsFilePath& path) = 0;
  // Whether the entry can be opened for its attributes and data; logs
  // "excluding ..." at info level when it cannot.
  virtual bool canOpenEntry(const std::wstring& fullPath) = 0;
  // The synced roots that lie below path.
  virtual void getNestedRoots(const ZrFsFilePath& path, std::vector<ZrFsFilePath>& roots) = 0;
};
