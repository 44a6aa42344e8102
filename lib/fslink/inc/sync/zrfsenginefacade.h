#pragma once
// ZrFsEngineFacade: the one object the engine's neighbours hold of its core.
// Change detection hears the watcher's events through it and asks it its
// look-ups (file information, the record of a path, whether an entry opens,
// the roots below a folder); the upload queue asks it for new file objects,
// saves, the workspace, the publisher and the clearing of local-copy marks;
// the download side for local paths, parents, free names, renames and the
// version marks; the retry manager replays updates and removals through it;
// the roots manager removes a stopped root's records through it.
// Events and replays go on to the sync engine (ZrFsSyncEngine) once it is
// set; before, they are dropped. The look-ups and saves are answered here
// over the engine's database, query manager, datastore helpers and root
// folder map.
//
// The engine's manager builds its components in an order in which some must
// be given the facade before the others exist: the facade reads the
// manager's context (a reference, not a copy) at each call, so everything
// set there before start is seen.
//
// Thread safety: as each interface says (the "fs" pool, the download
// listener's callbacks, the scanner); the facade holds no state of its own
// but the engine pointer, which is set once before start.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/zrfsbulkremoval.h"
#include "engine/zrfsdownloadengine.h"
#include "engine/zrfsengineservices.h"
#include "engine/zrfsretryengine.h"
#include "engine/zrfswatcherlistener.h"
#include "upload/zrfsuploadengine.h"

class ZrFsRootFolderMap;
class ZrFsSyncEngine;
struct ZrFsSyncContext;

class ZrFsEngineFacade : public ZrFsWatcherListener,
                         public ZrFsEngineServices,
                         public ZrFsUploadEngine,
                         public ZrFsDownloadEngine,
                         public ZrFsRetryEngine,
                         public ZrFsBulkRemoval {
 public:
  // The context is the manager's: not owned, it outlives the facade. The
  // root folder map and the engine are set once they exist, before start.
  explicit ZrFsEngineFacade(const ZrFsSyncContext& context);
  ~ZrFsEngineFacade() override;
  ZrFsEngineFacade(const ZrFsEngineFacade&) = delete;
  ZrFsEngineFacade& operator=(const ZrFsEngineFacade&) = delete;

  void setEngine(ZrFsSyncEngine* engine) { m_engine.store(engine, std::memory_order_release); }
  void setRootMap(ZrFsRootFolderMap* rootMap) { m_rootMap.store(rootMap, std::memory_order_release); }

  // ---- ZrFsWatcherListener: to the engine ----
  void add(const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsInfo* record) override;
  void remove(const ZrFsFilePath& src, const ZrFsInfo* record) override;
  void move(const ZrFsFilePath& src, const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsInfo* record) override;
  void edit(const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsInfo* record) override;
  void attributes(const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsAttributeSet& attributes,
                  const ZrFsInfo* record) override;

  // ---- ZrFsEngineServices and ZrFsUploadEngine's file information ----
  ZrFsStatus getExtendedFileInfo(const ZrFsFilePath& path, ZrFsInfo& info) override;
  std::unique_ptr<ZrFsInfo> getFsInfo(const ZrFsFilePath& path) override;
  bool canOpenEntry(const std::wstring& fullPath) override;
  void getNestedRoots(const ZrFsFilePath& path, std::vector<ZrFsFilePath>& roots) override;

  // ---- ZrFsUploadEngine ----
  bool createFileObject(const std::wstring& name, std::unique_ptr<ZrFileGroup>& object, const ZrDsId& parentId,
                        const ZrDsId& reservedId) override;
  bool saveToVolume(ZrFileGroup& group, ZrDatastoreSession& session) override;
  ZrDsId getWorkspace() override;
  ZrUiMessagePublisher* getUiMessagePublisher() override;
  void clearLocalCopyMarks(ZrFileGroup& group, const std::wstring& key) override;

  // ---- ZrFsDownloadEngine ----
  bool getLocalPathOfObject(ZrDatastoreObject& object, std::wstring& path) override;
  bool getParentFolderId(ZrFileGroup& group, ZrDsId& parentId) override;
  int findAvailableFileName(const std::wstring& name, const ZrDsId& parentId, const ZrFsFilePath& parentPath,
                            const ZrFileInfo& version, std::wstring& freeName) override;
  void renameObject(const ZrDsId& id, const std::wstring& name) override;
  void markFileInfoAsLocal(const ZrDsId& id, const std::wstring& key) override;
  void markFileInfoLocalCopyReleased(const ZrDsId& id, const std::wstring& key) override;
  void markFileInfoAsLocked(const ZrDsId& id, const std::wstring& key) override;
  bool getSyncedWriteTime(const ZrDsId& id, int64_t& modifiedNanos) override;
  void rememberReleasedWriteTime(const ZrDsId& id, const ZrFileStat& stat) override;

  // ---- ZrFsRetryEngine: to the engine ----
  void handleDsUpdate(std::unique_ptr<ZrDatastoreObject> object) override;
  void removeLocalItem(ZrFsInfo& record) override;

  // ---- ZrFsBulkRemoval: to the engine's file remover (the roots' stops) ----
  bool removeFiles(const ZrFsFilePath& path, const ZrDsId& dsId, int32_t removalType) override;

 private:
  ZrFsSyncEngine* engine() const { return m_engine.load(std::memory_order_acquire); }

  const ZrFsSyncContext& m_context;
  std::atomic<ZrFsSyncEngine*> m_engine{nullptr};
  std::atomic<ZrFsRootFolderMap*> m_rootMap{nullptr};
};
