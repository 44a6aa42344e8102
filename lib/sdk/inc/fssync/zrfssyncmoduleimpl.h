#pragma once
// ZRIMPL::ZrFsSyncModuleImpl: the sync-engine module, the library's door to
// the local file-system sync engine (ZrFsManager). Through it the
// application starts the engine, maps cloud objects to local paths and
// back, stops syncing or deletes roots, excludes folders, requests and
// reprioritises downloads, and receives the engine's root status events
// (on the session's notification policy), the migration progress of the
// engine's database (on the policy given to createProgressListener) and
// its user messages (on the engine's threads).
//
// The module is a process-wide singleton: each construction makes the new
// module the instance getInstance returns. The engine it drives is the
// process's one, which the client's datastore creates while it opens and
// registers with setFsManager; operations that need the engine do nothing
// (false, null) while there is none.
//
// Operations that need the module started return false or null, or do
// nothing, when it is not; none of them logs. Only dumpFsDb logs, to
// "sdk.ZrFsSyncModuleImpl".
//
// Thread safety: every call runs on the caller's thread; the module has no
// lock of its own. The application sets listeners from its thread and
// unregisters them before destroying them, and runs one root operation
// (one status listener) at a time. The engine pointer is set by the
// datastore's open before any session exists and cleared by its shutdown.

#include <string>

#include "api/zrfssyncmodule.h"
#include "fssync/zrfssyncdownloadprogresslisteneradapter.h"

class ZrAuditDump;
class ZrDatastoreSession;
class ZrFsManager;
class ZrLogger;

namespace ZRIMPL {

class ZrFsSyncMigrationProgressAdapter;
class ZrFsSyncStatusListenerAdapter;
class ZrUiMessagePublisherAdapter;

class ZrFsSyncModuleImpl : public ZR::ZrFsSyncModule {
 public:
  ZrFsSyncModuleImpl();
  // Takes the source's three owned adapters (the source keeps none) and
  // copies its listener pointers, texts and started flag.
  ZrFsSyncModuleImpl(ZrFsSyncModuleImpl& source);
  ZrFsSyncModuleImpl& operator=(ZrFsSyncModuleImpl& source);
  // Deletes the adapters (UI, download, migration, status); the instance
  // pointer is cleared when it is this module.
  ~ZrFsSyncModuleImpl() override;

  // The module last constructed; null before.
  static ZrFsSyncModuleImpl* getInstance();
  // The process's engine (not owned; null: none).
  static void setFsManager(ZrFsManager* manager);
  static ZrFsManager* getFsManager();

  // ---- ZR::ZrModule ----
  ZrModuleStatus start(ZR::ZrSession* session) override;
  ZrModuleStatus stop() override;
  bool isReady() override;

  // ---- ZR::ZrFsSyncModule ----
  void setBinDestPath(const wchar_t* path) override;
  void registerMigrationProgressListener(ZR::ZrFsSyncMigrationProgressListener* listener) override;
  void unregisterMigrationProgressListener() override;
  void createProgressListener(ZR::ZrThreadNotificationPolicy* policy) override;
  void registerUiMessagePublisher(ZR::ZrFsUiMessagePublisher* publisher) override;
  void startFsSyncEngine() override;
  wchar_t* getMappedFsPath(const wchar_t* dsId) override;
  wchar_t* getDsIdForMonitoredFile(const wchar_t* localPath) override;
  const wchar_t* getLocalWorkspaceDsId() const override;
  wchar_t* deriveTempMonitoredPath(const wchar_t* dsId) override;
  bool isFileDownloadComplete(const wchar_t* localPath) override;
  void reprioritizeDownload(const wchar_t* dsId, const wchar_t* key, int priority) override;
  wchar_t* getRootFolderLocalPath(ZR::ZrFolder* folder) const override;
  void stopSyncingRoot(const wchar_t* dsId, const wchar_t* localPath, ZR::ZrFsSyncStatusListener* listener) override;
  void deleteRoot(const wchar_t* dsId, ZR::ZrFsSyncStatusListener* listener) override;
  void excludeFolder(const wchar_t* localPath) override;
  bool isAnyRootPendingStopSync(wchar_t*& path) const override;
  void unregisterStatusListener(ZR::ZrFsSyncStatusListener* listener) override;
  bool syncUnmappedRootFolder(const wchar_t* dsId) override;
  bool createFolder(const wchar_t* dsId) override;
  bool downloadFile(const wchar_t* dsId, ZR::ZrFsSyncDownloadProgressListener* listener) override;
  void setFileLock(const wchar_t* dsId, bool lock) override;

  // ---- Diagnostics (the folder module's audit) ----
  // The disk manager's audit into the memory dump, then the engine's into
  // both dumps; dir is not used.
  void audit(ZrAuditDump* memoryDump, ZrAuditDump* fsDump, const std::wstring& dir) const;
  // Writes the engine's database ("fsdb": its schema, its reconciliation
  // change id and every record) as an audit dump at path; session is not
  // used.
  void dumpFsDb(ZrDatastoreSession* session, const std::wstring& path) const;

  // The status adapter (null before start); for tests and the client.
  ZrFsSyncStatusListenerAdapter* getStatusAdapter() const { return m_statusAdapter; }

 private:
  void takeFrom(ZrFsSyncModuleImpl& source);
  void deleteAdapters();
  // The adapter's listener for a root operation.
  void setStatusListener(ZR::ZrFsSyncStatusListener* listener);

  ZrFsSyncStatusListenerAdapter* m_statusAdapter = nullptr;
  ZR::ZrFsSyncMigrationProgressListener* m_migrationListener = nullptr;
  ZrFsSyncMigrationProgressAdapter* m_migrationAdapter = nullptr;
  ZrUiMessagePublisherAdapter* m_uiPublisherAdapter = nullptr;
  ZrFsSyncDownloadProgressListenerAdapter m_downloadAdapter;
  std::wstring m_binDestPath;
  bool m_started = false;

  static ZrFsSyncModuleImpl* m_pInstance;
  static ZrLogger* s_plog;
};

}  // namespace ZRIMPL
