#pragma once
// ZrFsQueryManager::UpdatesListener: the listener of "fs-init" and
// "fs-updates", to which the children enumerations relay what they find.
// Each update or removal is checked with the client change-id manager
// (stale ones are read again, or dropped when gone), then handed on: root
// folders and shared-folder references to the roots manager, everything
// else to the engine's remote-change dispatcher; the stored change id is
// advanced after each. Its second updatesComplete (the live query's
// initial updates, after "fs-init"'s) switches recording on.
//
// The nest-level map follows the enumeration of a root's datastore
// children and of the sub-folders reached from it: an entry per root path
// while such enumerations run, its level the number still running. When
// the level falls to 0 the roots manager is told that the root's first
// download is complete.
//
// Thread safety: the query callbacks, relayed updates and completions run
// on the listener's serial group on the "fs" pool. The nest-level lock
// guards the map (the roots manager asks from other threads) and the
// initial-sync lock the initial-sync listener; no call out of the class is
// made under either.

#include <cstdint>
#include <map>
#include <memory>

#include "fspath/zrfsfilepath.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrfsquerymanager.h"
#include "query/zrtrafficcontrolledquerylistener.h"

class ZrDatastoreObject;
class ZrRecordChanges;

class ZrFsQueryManager::UpdatesListener : public ZrTrafficControlledQueryListener {
 public:
  UpdatesListener(ZrFsQueryManager& owner, ZrQuerySession* fsSession);
  ~UpdatesListener() override;

  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes,
                    bool flag) override;
  void handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool flag) override;
  void updatesComplete() override;

  // Hands the object on (root folders to the roots manager, the rest to the
  // engine); with advance, moves the stored change id to chid.
  void dispatchUpdate(int64_t chid, std::unique_ptr<ZrDatastoreObject> object, bool advance);
  // A relayed update: the object is read again and handed on, without
  // advancing the stored change id. On the listener's group.
  void handleUpdateRelayed(int64_t relayedChid, const ZrDsId& id);
  // A children enumeration below path is complete. On the listener's group.
  void childrenUpdatesCompleteProc(const ZrFsFilePath& path) ZR_EXCLUDES(m_nestLock);

  // ---- Nest levels ----
  void rootChildrenQueryStarting(const ZrFsFilePath& path) ZR_EXCLUDES(m_nestLock);
  void subfolderChildrenQueryStarting(const ZrFsFilePath& path) ZR_EXCLUDES(m_nestLock);
  // Whether the map holds exactly this path.
  bool hasNestLevelEntry(const ZrFsFilePath& path) ZR_EXCLUDES(m_nestLock);
  // The level of the entry at exactly this path; -1 when there is none.
  int32_t nestLevel(const ZrFsFilePath& path) ZR_EXCLUDES(m_nestLock);

  // Replaces the initial-sync listener (the previous one stops).
  void setInitialSyncListener(std::unique_ptr<InitialSyncListener> listener) ZR_EXCLUDES(m_initialSyncLock);
  bool hasInitialSyncListener() ZR_EXCLUDES(m_initialSyncLock);
  // Whether the next updatesComplete is the initial query's.
  bool isInitial() const { return m_initial; }

 private:
  // The first entry, in map order, whose path is the path or a
  // whole-component prefix of it.
  std::map<ZrFsFilePath, int32_t>::iterator findEntryLocked(const ZrFsFilePath& path) ZR_REQUIRES(m_nestLock);

  ZrFsQueryManager& m_owner;
  // Changed only on the listener's group.
  bool m_initial = true;

  ZrMutex m_nestLock;
  std::map<ZrFsFilePath, int32_t> m_nestLevels ZR_GUARDED_BY(m_nestLock);

  ZrMutex m_initialSyncLock;
  std::unique_ptr<InitialSyncListener> m_initialSyncListener ZR_GUARDED_BY(m_initialSyncLock);
};
