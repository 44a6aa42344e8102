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

// "OK", "NOT_FOUND", "EXCLUDED", "ACCESS_DENIED", "DRIVE_NOT_MOUNTED",
// "ERROR"; "OTHER" for any other value.
inline const wchar_t* getFsStatusName(int status) {
  switch (status) {
    case ZR_FS_OK:
      return L"OK";
    case ZR_FS_NOT_FOUND:
      return L"NOT_FOUND";
    case ZR_FS_EXCLUDED:
      return L"EXCLUDED";
    case ZR_FS_ACCESS_DENIED:
      return L"ACCESS_DENIED";
    case ZR_FS_DRIVE_NOT_MOUNTED:
      return L"DRIVE_NOT_MOUNTED";
    case ZR_FS_ERROR:
      return L"ERROR";
    default:
      return L"OTHER";
  }
}
