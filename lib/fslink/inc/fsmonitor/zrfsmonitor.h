#pragma once
// ZrFsMonitor: what a monitored volume needs of its directory monitor.
//
// Thread safety: as the implementation says.

#include <string>

#include "fsevent/zrfsstatus.h"

class ZrAuditDump;

class ZrFsMonitor {
 public:
  // Watches the folder tree at path; ZR_FS_OK, or ZR_FS_ERROR when already
  // running or the folder cannot be watched.
  virtual ZrFsStatus start(const std::wstring& path) = 0;
  // ZR_FS_ERROR when not running.
  virtual ZrFsStatus stop() = 0;
  virtual void dump(ZrAuditDump& dump) = 0;
  virtual ~ZrFsMonitor() = default;
};
