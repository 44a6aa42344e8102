#pragma once
// ZrFsRootStops: the roots manager's stops of roots: the pending-stop
// bookkeeping, the stop task and the stop itself (this computer's mapping,
// the watch, the records by removal type, the map entry, the object saved),
// the end event of every stop task (ZrFsSyncStatusEvent, count 0), the
// client's stop, delete and pending-stop question, and the wipe's stop of
// monitoring. Owned by ZrFsRootsManager, which forwards its operations of
// the same names here.
//
// Thread safety: stops come from the query listeners, the "fs" pool, the
// manager's group and the client's threads. The pending-stop lock guards
// the pending map alone; nothing is called and nothing logged under it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "rootmap/zrfsrootfoldermap.h"

class ZrAuditDump;
class ZrFsRootsManager;
class ZrRootOrSharedFolder;

class ZrFsRootStops {
 public:
  explicit ZrFsRootStops(ZrFsRootsManager& manager);
  ~ZrFsRootStops();
  ZrFsRootStops(const ZrFsRootStops&) = delete;
  ZrFsRootStops& operator=(const ZrFsRootStops&) = delete;

  void removeRoot(const ZrDsId& id, ZrRootOrSharedFolder& root, const ZrFsFilePath& path, bool removeFiles,
                  bool synchronous);
  // The body of the stop task: the stop, the pending entry erased, the end
  // event, then the folder handed back when the stop left it mapped.
  static void stopSyncingRootTask(ZrFsRootsManager& manager, const ZrDsId& id, ZrRootOrSharedFolder& root,
                                  bool removeFiles);
  bool stopSyncingRoot(const ZrDsId& id, ZrRootOrSharedFolder& root, bool removeFiles);
  void stopSyncingRootAtPath(const ZrDsId& id, ZrRootOrSharedFolder& root, const std::wstring& path);
  void deleteRoot(const ZrDsId& id);
  bool isAnyRootPendingStopSync(std::wstring& path) ZR_EXCLUDES(m_lock);
  void stopMonitoringRoot(const ZrDsId& id, const ZrFsFilePath& path);
  void addPendingStop(const ZrFsFilePath& path, const ZrDsId& id) ZR_EXCLUDES(m_lock);
  bool removePendingStop(const ZrDsId& id) ZR_EXCLUDES(m_lock);

  // The removal type of a stop of the root (ZrFsBulkRemoval's types).
  static int32_t removalTypeOf(const ZrRootOrSharedFolder& root, bool removeFiles);
  // Element "pending_stops", only when a stop is pending.
  void audit(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

 private:
  // A stopped root whose folder the stop left mapped goes back to the
  // engine as an added folder when the watcher syncs the place.
  void handBack(ZrRootOrSharedFolder& root);

  ZrFsRootsManager& m_manager;
  ZrMutex m_lock;
  std::map<ZrDsId, ZrFsFilePath, ZrFsRootFolderMap::DsIdOrder> m_pendingStops ZR_GUARDED_BY(m_lock);
};
