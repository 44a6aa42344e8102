/*
 * Feeds changes from a datastore query to the rest of the sync code and tracks when the children
 * queries below a root have finished. Updates and removals are first checked against the context's
 * change ids, then go to the roots handler if the object is a root or shared folder, otherwise to
 * the engine, after which the change id is advanced. Separately, a map from root path to nest
 * level counts the children queries still open, and the roots handler is told when a count reaches
 * zero. The nest-level map and the initial sync listener each have their own lock, and the roots
 * handler is called with neither held.
 */
#include "query/zrfsqueryupdateslistener.h"

#include <utility>

#include "chid/zrclientchidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "log/zrlog.h"
#include "query/zrfsinitialsynclistener.h"
#include "query/zrfsremotechangehandler.h"
#include "query/zrfsroothandler.h"
#include "query/zrfssharedfolderfinder.h"
#include "query/zrrecordchanges.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "sharedfolder/zrsharedfolderref.h"

namespace {

ZrLogger* updatesListenerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.query");
  return s_log;
}

}  // namespace

ZrFsQueryManager::UpdatesListener::UpdatesListener(ZrFsQueryManager& owner, ZrQuerySession* fsSession)
    : ZrTrafficControlledQueryListener(fsSession), m_owner(owner) {
  // Relayed children may arrive before the live query binds the listener.
  start();
}

// The destructor body runs before any member is destroyed, so the held listener is stopped while
// the lock and the map still exist.
ZrFsQueryManager::UpdatesListener::~UpdatesListener() { setInitialSyncListener(nullptr); }

// A delivered object is used as it stands unless accept returns true, in which case it only
// supplies the id and the change id, and its contents are read again from the volume.
void ZrFsQueryManager::UpdatesListener::handleUpdate(std::unique_ptr<ZrDatastoreObject> object,
                                                     std::unique_ptr<ZrRecordChanges>, bool) {
  if (object == nullptr) return;
  ZR_LOG(updatesListenerLog(), ZR_LOG_DEBUG3, L"handleUpdate " << object.get());
  // Taken before the object may be replaced below: the change id to advance to is that of the
  // delivery, not that of the stored object.
  const int64_t chid = object->getClch();
  ZR_LOG(updatesListenerLog(), ZR_LOG_DEBUG2, L"handleUpdate chid=" << chid);
  const ZrDsId id = object->getDsId();
  if (m_owner.m_context.chids->accept(id, chid)) {
    // Older than the engine's own save: the stored object is the one to
    // apply.
    std::unique_ptr<ZrDatastoreObject> fresh = m_owner.getObjectFromVolume(id);
    // Returning here also leaves the change id where it was, because only dispatchUpdate advances
    // it on this path.
    if (fresh == nullptr) {
      ZR_LOG_LOC(updatesListenerLog(), ZR_LOG_ERROR, L"[ds] update " << id << L" no longer exists in volume");
      ZR_LOG_LOC(updatesListenerLog(), ZR_LOG_ERROR,
                 L"[ds] update " << id << L" name=\"" << object->getName() << L"\"");
      return;
    }
    object = std::move(fresh);
  }
  dispatchUpdate(chid, std::move(object), true);
}

// The object is always read from the volume, as the caller passes only its id. The relayed change
// id serves for the log alone: with advance false, dispatchUpdate leaves the change ids untouched.
void ZrFsQueryManager::UpdatesListener::handleUpdateRelayed(int64_t relayedChid, const ZrDsId& id) {
  std::unique_ptr<ZrDatastoreObject> object = m_owner.getObjectFromVolume(id);
  if (object == nullptr) {
    ZR_LOG_LOC(updatesListenerLog(), ZR_LOG_ERROR, L"[ds] update " << id << L" no longer exists in volume");
    return;
  }
  ZR_LOG(updatesListenerLog(), ZR_LOG_DEBUG2,
         L"handleUpdateRelayed orgChid=" << relayedChid << L" chid=" << object->getClch());
  dispatchUpdate(relayedChid, std::move(object), false);
}

// Requires a non-null object, which both callers check. The change id is advanced last, after the
// handler has returned, and also when the handler for that kind of object is null and nothing was
// applied.
void ZrFsQueryManager::UpdatesListener::dispatchUpdate(int64_t chid, std::unique_ptr<ZrDatastoreObject> object,
                                                       bool advance) {
  const ZrFsQueryContext& context = m_owner.m_context;
  if (ZrRootOrSharedFolder::kindOf(object.get()) == ZrRootOrSharedFolder::kRootFolder &&
      context.sharedFolders != nullptr) {
    std::unique_ptr<ZrSharedFolderRef> reference;
    // A root folder that has a shared folder reference is replaced by that reference. This has to
    // come before the kind test below, which then classifies the reference instead of the plain
    // folder.
    if (context.sharedFolders->findSharedFolderRef(object->getDsId(), reference)) object = std::move(reference);
  }
  if (ZrRootOrSharedFolder::kindOf(object.get()) != ZrRootOrSharedFolder::kNothing) {
    ZrRootOrSharedFolder root = ZrRootOrSharedFolder::fromObject(object);
    if (context.roots != nullptr) context.roots->updateRootOrSharedFolder(root);
  } else if (context.engine != nullptr) {
    context.engine->handleUpdate(std::move(object));
  }
  if (advance) context.chids->update(chid);
}

// Unlike an update, a removal for which accept returns true is not looked up again in the volume:
// it ends there, without advancing the change id.
void ZrFsQueryManager::UpdatesListener::handleRemove(std::unique_ptr<ZrDatastoreObject> object, bool) {
  if (object == nullptr) return;
  ZR_LOG(updatesListenerLog(), ZR_LOG_DEBUG3, L"handleRemove " << object.get());
  const ZrFsQueryContext& context = m_owner.m_context;
  const int64_t chid = object->getClch();
  // A removal older than the engine's own save of the object is dropped.
  if (context.chids->accept(object->getDsId(), chid)) return;
  if (ZrRootOrSharedFolder::kindOf(object.get()) != ZrRootOrSharedFolder::kNothing) {
    ZrRootOrSharedFolder root = ZrRootOrSharedFolder::fromObject(object);
    if (context.roots != nullptr) context.roots->handleRootRemoved(root);
  } else if (context.engine != nullptr) {
    context.engine->handleRemove(std::move(object));
  }
  context.chids->update(chid);
}

// The first call only ends the initial phase. Change id recording is switched on from the second
// call onwards, so the initial query's completion must be reported before that of the opened
// query.
void ZrFsQueryManager::UpdatesListener::updatesComplete() {
  if (m_initial) {
    ZR_LOG(updatesListenerLog(), ZR_LOG_DEBUG1, L"Initial query's update complete");
    m_initial = false;
    return;
  }
  ZR_LOG(updatesListenerLog(), ZR_LOG_DEBUG1, L"Opened query's update complete");
  m_owner.m_context.chids->setRecording(true);
}

// The caller must hold m_nestLock, and may use the iterator only while holding it. Keys are tried
// in map order and the first that is a path prefix wins, which need not be the longest one if
// roots are nested.
std::map<ZrFsFilePath, int32_t>::iterator ZrFsQueryManager::UpdatesListener::findEntryLocked(const ZrFsFilePath& path) {
  for (auto it = m_nestLevels.begin(); it != m_nestLevels.end(); ++it) {
    if (it->first.isPathPrefixOf(path)) return it;
  }
  return m_nestLevels.end();
}

void ZrFsQueryManager::UpdatesListener::rootChildrenQueryStarting(const ZrFsFilePath& path) {
  bool had = false;
  {
    ZrMutexLock lock(m_nestLock);
    had = m_nestLevels.count(path) != 0;
    // The root's own children query counts as 1. An entry already present is reset to 1, not
    // raised, so the queries it counted are forgotten.
    m_nestLevels[path] = 1;
  }
  if (had) {
    ZR_LOG_LOC(updatesListenerLog(), ZR_LOG_ERROR,
               L"UpdatesListener::rootChildrenQueryStarting nest level map already has an entry for " << path);
  }
  ZR_LOG(updatesListenerLog(), ZR_LOG_DEBUG2,
         L"UpdatesListener::rootChildrenQueryStarting nest level for " << path << L" is 1");
}

// Must run before the enclosing query completes. With a root at 1, a subfolder starting first
// raises it to 2 and the root's completion leaves 1; if the root completes first, its entry is
// erased and the subfolder finds none to raise.
void ZrFsQueryManager::UpdatesListener::subfolderChildrenQueryStarting(const ZrFsFilePath& path) {
  int32_t level = -1;
  {
    ZrMutexLock lock(m_nestLock);
    auto it = findEntryLocked(path);
    // The raised level is copied out so that it can be logged after the lock is released; -1
    // stands for no entry.
    if (it != m_nestLevels.end()) level = ++it->second;
  }
  if (level < 0) {
    ZR_LOG(updatesListenerLog(), ZR_LOG_DEBUG2,
           L"UpdatesListener::subfolderChildrenQueryStarting nest level map has no entry for " << path);
    return;
  }
  ZR_LOG(updatesListenerLog(), ZR_LOG_DEBUG2,
         L"UpdatesListener::subfolderChildrenQueryStarting nest level for " << path << L" is " << level);
}

// Clears the reconcile mark of the folder whose children have arrived, then lowers the count of
// its root. The two are independent: a failed read or save is only logged and the count still
// drops, since otherwise the root would never be reported complete.
void ZrFsQueryManager::UpdatesListener::childrenUpdatesCompleteProc(const ZrFsFilePath& path) {
  ZrFsDb* db = m_owner.m_context.db;
  std::unique_ptr<ZrFsInfo> record;
  if (db != nullptr && db->get(path, record) == 0 && record != nullptr) {
    record->setRecoFlags(record->getRecoFlags() & ~ZrFsInfo::kReconcileChildren);
    const ZrDatabaseStatus status = db->saveFileRecord(*record);
    if (status != 0) {
      ZR_LOG_LOC(updatesListenerLog(), ZR_LOG_ERROR,
                 L"UpdatesListener::childrenUpdatesCompleteProc db error " << status << L" when saving " << path);
    }
  } else {
    ZR_LOG_LOC(updatesListenerLog(), ZR_LOG_ERROR,
               L"UpdatesListener::childrenUpdatesCompleteProc - "
               L"fsdb record for parent - could not clear DS scan flag");
  }
  // The result is decided under the lock and acted on after it, so that logging and the roots
  // handler do not run while the map is locked.
  enum class Outcome { kNoEntry, kZero, kLowered, kComplete } outcome;
  ZrFsFilePath entryPath;
  int32_t before = 0;
  {
    ZrMutexLock lock(m_nestLock);
    auto it = findEntryLocked(path);
    if (it == m_nestLevels.end()) {
      outcome = Outcome::kNoEntry;
    } else {
      // Copied because erasing the entry below invalidates the iterator, while the path is still
      // needed for the log and the roots handler.
      entryPath = it->first;
      before = it->second;
      if (before == 0) {
        outcome = Outcome::kZero;
      } else {
        --it->second;
        // A root with two subfolder queries stands at 3. Completions take it to 2, then 1 (both
        // kLowered), and the one that finds 1 yields kComplete and erases the entry, so the same
        // root can start again from scratch.
        outcome = before == 1 ? Outcome::kComplete : Outcome::kLowered;
        if (outcome == Outcome::kComplete) m_nestLevels.erase(it);
      }
    }
  }
  switch (outcome) {
    case Outcome::kNoEntry:
      ZR_LOG(updatesListenerLog(), ZR_LOG_DEBUG2,
             L"UpdatesListener::childrenUpdatesCompleteProc parent path not found in query nest level map");
      return;
    case Outcome::kZero:
      ZR_LOG_LOC(
          updatesListenerLog(), ZR_LOG_ERROR,
          L"UpdatesListener::childrenUpdatesCompleteProc parent path=" << entryPath << L" nest leval already zero");
      return;
    case Outcome::kLowered:
    case Outcome::kComplete:
      break;
  }
  ZR_LOG(updatesListenerLog(), ZR_LOG_DEBUG2,
         L"UpdatesListener::childrenUpdatesCompleteProc parent path=" << entryPath << L" nest level changes from "
                                                                      << before << L" to " << before - 1);
  // The handler is given the path of the map entry, not that of the folder that happened to finish
  // last.
  if (outcome == Outcome::kComplete && m_owner.m_context.roots != nullptr) {
    m_owner.m_context.roots->childrenQueryForRootComplete(entryPath);
  }
}

// Matches the exact path only: a subfolder counted under its root has no entry of its own.
bool ZrFsQueryManager::UpdatesListener::hasNestLevelEntry(const ZrFsFilePath& path) {
  ZrMutexLock lock(m_nestLock);
  return m_nestLevels.count(path) != 0;
}

// Also an exact match, returning -1 without an entry. A root whose queries have all completed
// gives -1 rather than 0, as its entry is gone.
int32_t ZrFsQueryManager::UpdatesListener::nestLevel(const ZrFsFilePath& path) {
  ZrMutexLock lock(m_nestLock);
  auto it = m_nestLevels.find(path);
  return it == m_nestLevels.end() ? -1 : it->second;
}

// Takes ownership of the new listener; null just removes the current one.
void ZrFsQueryManager::UpdatesListener::setInitialSyncListener(std::unique_ptr<InitialSyncListener> listener) {
  std::unique_ptr<InitialSyncListener> previous;
  {
    ZrMutexLock lock(m_initialSyncLock);
    previous = std::move(m_initialSyncListener);
    m_initialSyncListener = std::move(listener);
  }
  // The previous one stops outside the lock (it waits for its handler).
}

bool ZrFsQueryManager::UpdatesListener::hasInitialSyncListener() {
  ZrMutexLock lock(m_initialSyncLock);
  return m_initialSyncListener != nullptr;
}
