#pragma once
// ZR::ZrFsSyncMigrationProgressListener: the host's listener for the progress
// of the sync-engine database's migration; the four values are the engine's,
// passed through unchanged.

namespace ZR {

class ZrFsSyncMigrationProgressListener {
 public:
  // The state of a migration progress notice.
  enum Progress {
    kStarted = 0,
    kRecordMigrated = 1,
    kFinished = 2,
  };

  ZrFsSyncMigrationProgressListener() = default;
  ZrFsSyncMigrationProgressListener(const ZrFsSyncMigrationProgressListener&) = default;
  ZrFsSyncMigrationProgressListener& operator=(const ZrFsSyncMigrationProgressListener&) = default;
  virtual ~ZrFsSyncMigrationProgressListener() = default;

  virtual void migrationProgress(int state, const wchar_t* text, int done, int total) = 0;
};

}  // namespace ZR
