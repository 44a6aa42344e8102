#pragma once
// ZrFsDownloadScheduler: what the sync engine's handlers ask of the
// download side: bring a file group's version into its local place
// (scheduleDownload), whether the file cache already holds a version,
// whether a download of an object is pending, and cancelling one. The
// engine's download listener implements it; tests give their own.
//
// Thread safety: called on the "fs" pool; the implementation guards its
// own state.

#include <string>

class ZrDsId;
class ZrFileGroup;

class ZrFsDownloadScheduler {
 public:
  // Results of scheduleDownload.
  static constexpr int kWaitForDependencies = 0;
  static constexpr int kRequested = 1;
  static constexpr int kAlreadyPending = 2;
  static constexpr int kFailed = 3;

  virtual ~ZrFsDownloadScheduler() = default;

  // Schedules the download of the group's version key to the group's local
  // place; one of the results above.
  virtual int scheduleDownload(const ZrFileGroup& group, const std::wstring& key) = 0;
  // Whether the file cache holds the version; needsRelease tells that it
  // must be moved out of the cache rather than copied.
  virtual bool hasLocalCopy(const ZrFileGroup& group, const std::wstring& key, bool& needsRelease) = 0;
  // Whether a download of the object is pending; key is its version.
  virtual bool getPendingDownload(const ZrDsId& id, std::wstring& key) = 0;
  // Cancels the object's pending download; clearReconcileFlag also takes
  // the record's refresh mark away.
  virtual int cancelDownload(const ZrDsId& id, bool clearReconcileFlag) = 0;
  // Whether the object's pending download is putting its version in place
  // now, past cancelling: then the file is handed to the engine as edited
  // once the download ends, to be compared with the record it leaves.
  virtual bool recheckOncePlaced(const ZrDsId& id) = 0;
  // Whether a download of the object is pending, whatever it is doing
  // (waiting for its bytes, or putting its version in place): then the
  // file is handed to the engine as edited once the download ends, however
  // it ends (its release done, failed, or the download cancelled).
  virtual bool recheckOnceEnded(const ZrDsId& id) = 0;
};
