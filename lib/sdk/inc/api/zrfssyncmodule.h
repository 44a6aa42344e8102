#pragma once
// ZR::ZrFsSyncModule: the library's door to the local file-system sync engine:
// starts it, maps cloud objects and local paths, stops syncing or deletes
// roots, downloads and locks files, and reports root status, migration
// progress and user messages. Calls run on the caller's thread. Text results
// are new arrays the caller frees with delete[].

#include "api/zrmodule.h"

namespace ZR {

class ZrFolder;
class ZrFsSyncDownloadProgressListener;
class ZrFsSyncMigrationProgressListener;
class ZrFsSyncStatusListener;
class ZrFsUiMessagePublisher;
class ZrThreadNotificationPolicy;

class ZrFsSyncModule : public ZrModule {
 public:
  ZrFsSyncModule() = default;
  ZrFsSyncModule(const ZrFsSyncModule&) = default;
  ZrFsSyncModule& operator=(const ZrFsSyncModule&) = default;
  virtual ~ZrFsSyncModule() = default;

  virtual void setBinDestPath(const wchar_t* path) = 0;
  virtual void registerMigrationProgressListener(ZrFsSyncMigrationProgressListener* listener) = 0;
  virtual void unregisterMigrationProgressListener() = 0;
  virtual void createProgressListener(ZrThreadNotificationPolicy* policy) = 0;
  virtual void registerUiMessagePublisher(ZrFsUiMessagePublisher* publisher) = 0;
  virtual void startFsSyncEngine() = 0;
  virtual wchar_t* getMappedFsPath(const wchar_t* dsId) = 0;
  virtual wchar_t* getDsIdForMonitoredFile(const wchar_t* localPath) = 0;
  virtual const wchar_t* getLocalWorkspaceDsId() const = 0;
  virtual wchar_t* deriveTempMonitoredPath(const wchar_t* dsId) = 0;
  virtual bool isFileDownloadComplete(const wchar_t* localPath) = 0;
  virtual void reprioritizeDownload(const wchar_t* dsId, const wchar_t* key, int priority) = 0;
  virtual wchar_t* getRootFolderLocalPath(ZrFolder* folder) const = 0;
  virtual void stopSyncingRoot(const wchar_t* dsId, const wchar_t* localPath, ZrFsSyncStatusListener* listener) = 0;
  virtual void deleteRoot(const wchar_t* dsId, ZrFsSyncStatusListener* listener) = 0;
  virtual void excludeFolder(const wchar_t* localPath) = 0;
  virtual bool isAnyRootPendingStopSync(wchar_t*& path) const = 0;
  virtual void unregisterStatusListener(ZrFsSyncStatusListener* listener) = 0;
  virtual bool syncUnmappedRootFolder(const wchar_t* dsId) = 0;
  virtual bool createFolder(const wchar_t* dsId) = 0;
  virtual bool downloadFile(const wchar_t* dsId, ZrFsSyncDownloadProgressListener* listener) = 0;
  virtual void setFileLock(const wchar_t* dsId, bool lock) = 0;
};

}  // namespace ZR
