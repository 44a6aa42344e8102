#pragma once
// ZrFsStatus: the small status the watcher, the monitor threads and the
// sync engine's file utilities return. The numbers are stable: they are
// logged and compared by callers.

enum ZrFsStatus : int {
  ZR_FS_OK = 0,
  ZR_FS_NOT_FOUND = 1,
  ZR_FS_EXCLUDED = 2,
  ZR_FS_ACCESS_DENIED = 3,
  ZR_FS_DRIVE_NOT_MOUNTED = 4,
  ZR_FS_ERROR = 5,
};
