#pragma once
// ZR::ZrVolumeMigrationProgressListener: the host's listener for the progress
// of the local volume database's migration. Called on the notification
// policy's thread.

#include <cstdint>

namespace ZR {

class ZrVolumeMigrationProgressListener {
 public:
  // The state of a migration progress notice.
  enum Progress {
    kStarted = 0,
    kRecordMigrated = 1,
    kFinished = 2,
  };

  ZrVolumeMigrationProgressListener() = default;
  ZrVolumeMigrationProgressListener(const ZrVolumeMigrationProgressListener&) = default;
  ZrVolumeMigrationProgressListener& operator=(const ZrVolumeMigrationProgressListener&) = default;
  virtual ~ZrVolumeMigrationProgressListener() = default;

  virtual void progress(Progress state, const wchar_t* text, int64_t value) = 0;
};

}  // namespace ZR
