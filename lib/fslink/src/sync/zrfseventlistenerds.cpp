// The datastore-side handlers of ZrFsSyncEngine: a file group or folder
// added, changed, moved, renamed, put into the graveyard or removed in the
// datastore becomes a download, a move, a rename, a move to the cache or a
// removal on the disk. Names and paths from the records are outside input:
// a local name becomes a path only when it is a safe component, and every
// target must lie under its synced root with no link between them.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chid/zrclientchidmanager.h"
#include "collection/zrcollection.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "engine/zrfscloudmoves.h"
#include "engine/zrfscontentadoption.h"
#include "engine/zrfsdownloadscheduler.h"
#include "engine/zrfsrootchanges.h"
#include "engine/zrfsscanscheduler.h"
#include "engine/zrfssyncretries.h"
#include "engine/zrfsuploadrequests.h"
#include "engine/zruimessagepublisher.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekey.h"
#include "folder/zrfolder.h"
#include "fs/zrdirectoryreader.h"
#include "fs/zrfileop.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsevent/zrfsstatus.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fspath/zrfslocalexclusionset.h"
#include "fsutil/zrfschangenotice.h"
#include "fsutil/zrfsfileutilities.h"
#include "fsutil/zrfslocalnames.h"
#include "fsutil/zrfsversioncontents.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "query/zrfsquerymanager.h"
#include "query/zrquerylistener.h"
#include "recycle/zrfsrecycler.h"
#include "session/zrdatastoresession.h"
#include "stoppoint/zrstoppoint.h"
#include "sync/zrfssyncengine.h"
#include "sync/zrfssyncutil.h"
#include "util/zrclock.h"
#include "util/zrsystemtext.h"
#include "vdcache/zrfsvirtualdrivecleaner.h"
#include "volume/zrvolume.h"
#include "watch/zrfsexpectedevents.h"
#include "watch/zrfswatcher.h"

namespace {

ZrLogger* dsHandlersLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync");
  return s_log;
}

std::wstring dsPrefix(const ZrFileGroup& group) {
  return L"[ds] update " + group.getDsId().getPath() + L":" + group.getLastKey();
}

// Whether the recorded file has left its recorded place for target by
// itself: nothing is at the old place and target holds the same item.
bool isAlreadyAt(const ZrFsInfo& record, const ZrFsFilePath& target, ZrFsDiskManager* disks) {
  if (record.getFsId() == 0 || record.getFsId() == ZrFsInfo::kStubFsId) return false;
  ZrFsInfo atOld;
  if (ZrFsFileUtilities::lstatFsPath(record.getPath(), atOld, disks) != ZR_FS_NOT_FOUND) return false;
  ZrFsInfo atTarget;
  if (ZrFsFileUtilities::lstatFsPath(target, atTarget, disks) != ZR_FS_OK) return false;
  return atTarget.getFsId() == record.getFsId() && atTarget.getFsDev() == record.getFsDev() &&
         !ZrFsInfo::isOtherItem(record, atTarget);
}

// Whether the recorded file is gone from its recorded place: the user moved
// it somewhere the engine has not taken in yet, or deleted it.
bool isGoneFrom(const ZrFsInfo& record, ZrFsDiskManager* disks) {
  if (record.getFsId() == 0 || record.getFsId() == ZrFsInfo::kStubFsId) return false;
  ZrFsInfo atOld;
  return ZrFsFileUtilities::lstatFsPath(record.getPath(), atOld, disks) == ZR_FS_NOT_FOUND;
}

// Whether an item never synced stands at path: a link (not followed), or
// neither a file nor a folder.
bool holdsItemNeverSynced(const ZrFsFilePath& path, ZrFsDiskManager* disks) {
  ZrFileStat stat;
  if (ZrFsFileUtilities::statFsPath(path, stat, disks) != 0) return false;
  return stat.isSymbolicLink() || (!stat.isRegularFile() && !stat.isDirectory());
}

// Whether the item at the recorded place of a folder is no longer that
// folder: a file or a link now (or another item never synced), or another
// folder by its file id, or by its birth time where both have one (a
// folder made since may hold the number of the one removed). The user
// replaced it, and the watcher has not handed that on yet.
bool isReplacedFolder(const ZrFsInfo& record, ZrFsDiskManager* disks) {
  if (holdsItemNeverSynced(record.getPath(), disks)) return true;
  ZrFsInfo atOld;
  if (ZrFsFileUtilities::lstatFsPath(record.getPath(), atOld, disks) != ZR_FS_OK) return false;
  if ((atOld.getAttributes() & ZrFsInfo::kAttributeDirectory) == 0) return true;
  return record.getFsId() > 0 && atOld.getFsId() > 0 && atOld.getFsDev() == record.getFsDev() &&
         (atOld.getFsId() != record.getFsId() || ZrFsInfo::isOtherItem(record, atOld));
}

// The record a folder leaving through the cloud mover is handed over as:
// the place and its facts from the disk (onDisk), the rest from the stored
// record. So is the item's identity where the record holds one: the mover
// takes what stands at the place only when it is still the recorded folder
// (not a file or another folder the user put there, whose change the
// watcher has not handed on yet).
ZrFsInfo folderToMoveOut(const ZrFsInfo& record, ZrFsInfo onDisk) {
  if (record.getFsId() > 0) ZrFsInfo::copyFields(record, onDisk, ZrFsInfo::kFieldFsId | ZrFsInfo::kFieldCreationTime);
  onDisk.setDsId(record.getDsId());
  onDisk.setFileKey(record.getFileKey());
  onDisk.setRecoFlags(record.getRecoFlags());
  onDisk.setRecoChid(record.getRecoChid());
  return onDisk;
}

// Whether the item at the recorded place of a file is no file: a folder, a
// link (not followed) or another item never synced. The user replaced the
// file, and the watcher has not handed that on yet.
bool holdsOtherKindThanFile(const ZrFsInfo& record, ZrFsDiskManager* disks) {
  ZrFileStat stat;
  if (ZrFsFileUtilities::statFsPath(record.getPath(), stat, disks) != 0) return false;
  return stat.isSymbolicLink() || !stat.isRegularFile();
}

// Whether the item at the recorded place of a file is no longer that file:
// a folder or a link now (holdsOtherKindThanFile), or another file by its
// file id, or by its birth time where both have one. Beyond the kind, a
// record that holds no file id of its own (a stub) cannot tell, and is
// taken for the file there.
bool isReplacedFile(const ZrFsInfo& record, ZrFsDiskManager* disks) {
  if (holdsOtherKindThanFile(record, disks)) return true;
  ZrFsInfo atOld;
  if (ZrFsFileUtilities::lstatFsPath(record.getPath(), atOld, disks) != ZR_FS_OK) return false;
  if (record.getFsId() == 0 || record.getFsId() == ZrFsInfo::kStubFsId) return false;
  return atOld.getFsId() > 0 && atOld.getFsDev() == record.getFsDev() &&
         (atOld.getFsId() != record.getFsId() || ZrFsInfo::isOtherItem(record, atOld));
}

// Ordinal order of two datastore ids by their UTF-16 units.
bool dsIdSortsFirst(const ZrDsId& a, const ZrDsId& b) { return a.getPath() < b.getPath(); }

// The last component of a canonical full path.
std::wstring dsLastComponent(const std::wstring& full) {
  const size_t slash = full.rfind(L'/');
  return slash == std::wstring::npos ? full : full.substr(slash + 1);
}

// The attribute change the file utilities make, announced to the event
// filter of the item's volume and withdrawn afterwards.
class DsAttributeNotice : public ZrFsChangeNotice {
 public:
  explicit DsAttributeNotice(ZrFsWatcher& watcher) : m_watcher(watcher) {}
  void expectEdit(const ZrFsFilePath& path) override { m_expected = expectFsDataChange(m_watcher, path); }
  void withdrawLastExpected(const ZrFsFilePath&) override { withdrawExpectedFsEvent(m_expected); }

 private:
  ZrFsWatcher& m_watcher;
  ZrFsExpectation m_expected;
};

// The children of the folder that loses a merge, each moved into the folder
// that survives and saved; its callbacks run on the query's session pool
// while the caller waits for the query (shutdown).
class DsReparentListener : public ZrQueryListener {
 public:
  DsReparentListener(ZrFsQueryManager& query, const ZrDsId& from, const ZrDsId& to)
      : ZrQueryListener(query.getSyncSession()), m_query(query), m_from(from), m_to(to) {}
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    if (object == nullptr) return;
    ZR_LOG(dsHandlersLog(), ZR_LOG_DEBUG1,
           L"reparenting " << object->getDsId() << L" from " << m_from << L" to " << m_to);
    ZrFolder::reparent(*object, m_from, m_to);
    m_query.saveToLocalVolume(*object);
  }

 private:
  ZrFsQueryManager& m_query;
  const ZrDsId m_from;
  const ZrDsId m_to;
};

}  // namespace

void ZrFsSyncEngine::applyDatastoreAttributes(const ZrDatastoreObject& object, ZrFsInfo& record,
                                              const ZrFsFilePath& path) {
  if (m_context.watcher == nullptr) {
    ZrFsFileUtilities::applyDatastoreAttributes(object, record, path, true, nullptr, m_context.db, m_context.disks);
    return;
  }
  DsAttributeNotice notice(*m_context.watcher);
  ZrFsFileUtilities::applyDatastoreAttributes(object, record, path, true, &notice, m_context.db, m_context.disks);
}

bool ZrFsSyncEngine::safeTarget(const ZrDsId& id, const ZrFsFilePath& parentPath, const std::wstring& name,
                                ZrFsFilePath& target) {
  if (!ZrFsLocalNames::isSafeName(name)) {
    ZR_LOG_LOC(
        dsHandlersLog(), ZR_LOG_ERROR,
        L"[ds] update " << id << L" refused: the name \"" << ZrDsId::visibleForm(name) << L"\" is no local name");
    return false;
  }
  // Joined to the parent's canonical path, the target keeps the name's
  // spelling where the volume matches names without regard to case.
  std::wstring parentFull;
  if (parentPath.getCanonicalPath(parentFull, m_context.disks) && !parentFull.empty()) {
    target = ZrFsFilePath(parentFull + L"/" + name, m_context.disks);
  } else {
    target = ZrFsFilePath(parentPath, name);
  }
  ZrDsId root;
  bool placed = false;
  if (m_context.roots != nullptr && m_context.roots->findMonitoredRoot(parentPath, true, root)) {
    placed = true;
  }
  ZrFsFilePath rootPath;
  for (const ZrFsFilePath* area : {&m_context.tempMonArea, &m_context.tempMappedFolders}) {
    if (!area->isEmpty() && area->isPathPrefixOf(target)) rootPath = *area;
  }
  if (rootPath.isEmpty() && placed) {
    // The nearest ancestor of the target whose record is the root's.
    for (ZrFsFilePath folder = parentPath; !folder.isEmpty(); folder = folder.getParent()) {
      std::unique_ptr<ZrFsInfo> record;
      if (m_context.db->get(folder, record) == 0 && record != nullptr && record->getDsId() == root) {
        rootPath = folder;
        break;
      }
      if (folder.getRelativePath().empty()) break;
    }
  }
  const ZrFsLocalNames::Placement placement = rootPath.isEmpty()
                                                  ? ZrFsLocalNames::Placement::kOutside
                                                  : ZrFsLocalNames::placeUnder(rootPath, target, m_context.disks);
  if (placement == ZrFsLocalNames::Placement::kUnder) return true;
  if (placement == ZrFsLocalNames::Placement::kThroughFile && m_context.retries != nullptr) {
    // A folder's record names a place a file holds now (the folder renamed
    // or replaced here, the watcher's news of it still to come): the update
    // waits for the records to follow the disk rather than be lost.
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"[ds] update " << id << L" at \"" << target << L"\" waits: a folder on its way is a file on disk");
    m_context.retries->retryUpdateById(id);
    return false;
  }
  ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR,
             L"[ds] update " << id << L" refused: \"" << target << L"\" does not lie under its synced root");
  return false;
}

void ZrFsSyncEngine::handleDsUpdate(std::unique_ptr<ZrDatastoreObject> object) { handleUpdate(std::move(object)); }

void ZrFsSyncEngine::markForRefresh(ZrFsInfo& record) { (void)m_context.db->setReconcileFlagAndSave(record); }

bool ZrFsSyncEngine::isNewerKey(const std::wstring& newKey, const std::wstring& oldKey) {
  if (newKey == oldKey) return false;
  try {
    const ZrFileKeyArgs a = parseFileKey(newKey);
    const ZrFileKeyArgs b = parseFileKey(oldKey);
    if (a.volumeId != b.volumeId) return true;
    return a.counter >= b.counter;
  } catch (const ZrException&) {
    ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR, L"exception constructing versions from " << newKey << L" and " << oldKey);
    return true;
  }
}

void ZrFsSyncEngine::handleUpdate(std::unique_ptr<ZrDatastoreObject> object) {
  if (object == nullptr) return;
  if (m_context.roots != nullptr && m_context.roots->isWaitingForInitialSync()) return;
  const uint64_t handling = ++m_handling;
  const std::wstring key = object->getDsId().getPath();
  applyUpdate(*object);
  forgetWaitsNotRenewed(key, handling);
}

void ZrFsSyncEngine::applyUpdate(ZrDatastoreObject& object) {
  const ZrDsId id = object.getDsId();
  ZrDsId parentId;
  if (ZrFsSyncUtil::getParentDsId(object, parentId)) {
    if (auto* common = dynamic_cast<ZrFsCommonFile*>(&object)) {
      if (common->updateLocalName()) {
        ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
               L"[ds] update " << id << L" set local dn to \"" << common->getLfn() << L"\" instead of \""
                               << object.getName() << L"\"");
        m_context.query->saveToLocalVolume(object);
      }
    }
    if (auto* group = dynamic_cast<ZrFileGroup*>(&object)) {
      handleUpdateFile(*group, parentId);
    } else if (auto* folder = dynamic_cast<ZrFolder*>(&object)) {
      handleUpdateFolder(*folder, parentId);
    } else {
      ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR,
                 L"[ds] update " << id << L" of unexpected type " << object.getObjectType().getName());
    }
    return;
  }
  if (object.findMembership(ZrDsId(), ZrFolder::kGraveyardVector, false) != nullptr) {
    std::unique_ptr<ZrFsInfo> record;
    if (m_context.db->getByDsId(id, record) != 0 || record == nullptr) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_DEBUG1, L"[ds] Graveyard file " << id << L" has no record on fsdb");
      return;
    }
    if (auto* group = dynamic_cast<ZrFileGroup*>(&object)) {
      handleUpdateGraveyardFile(*group);
    } else if (dynamic_cast<ZrFolder*>(&object) != nullptr) {
      if (m_context.cloudMover != nullptr && !keepsLocalEditsFromMover(*record)) {
        m_context.cloudMover->execute(*record);
      }
    } else {
      ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR,
                 L"[ds] update " << id << L" of unexpected type " << object.getObjectType().getName());
    }
    return;
  }
  ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR, L"[ds] update " << id << L" has no parent folder");
}

bool ZrFsSyncEngine::endsWait(std::map<std::wstring, Wait>& waits, const std::wstring& key, int rounds,
                              std::chrono::seconds time) {
  // Counted by the clock as well as by handlings: the retry hands the update
  // on two seconds apart, but live updates, children queries and replays
  // may hand it on many times in one second.
  const ZrClock::TimePoint now = ZrClock::current().now();
  auto found = waits.find(key);
  if (found == waits.end()) {
    if (waits.size() >= kFolderUpdatesKept) waits.clear();
    found = waits.emplace(key, Wait{0, now, 0}).first;
  }
  Wait& wait = found->second;
  if (wait.handling != m_handling) {
    ++wait.rounds;
    wait.handling = m_handling;
  }
  if (wait.rounds <= rounds || now - wait.since < time) return false;
  waits.erase(found);
  return true;
}

void ZrFsSyncEngine::forgetWaitsNotRenewed(const std::wstring& key, uint64_t handling) {
  for (std::map<std::wstring, Wait>* waits :
       {&m_unknownParentWaits, &m_goneItemWaits, &m_changesBelowWaits, &m_queuedChangeWaits}) {
    const auto found = waits->find(key);
    if (found != waits->end() && found->second.handling < handling) waits->erase(found);
  }
}

bool ZrFsSyncEngine::waitsForParentFolder(const ZrDatastoreObject& object, const ZrDsId& parentId) {
  if (m_context.retries == nullptr) return false;
  const ZrDsId id = object.getDsId();
  std::unique_ptr<ZrFsInfo> own;
  if (m_context.db->getByDsId(id, own) != 0 || own == nullptr) return false;
  const bool waiting = m_context.retries->isUpdateWaiting(parentId);
  if (!waiting && !parentUpdateToCome(object, parentId)) return false;
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         L"[ds] update " << id << L" in fsdb at \"" << own->getPath() << L"\" waiting for parent " << parentId
                         << (waiting ? L" to be made" : L" to come"));
  m_context.retries->retryUpdateById(id);
  return true;
}

bool ZrFsSyncEngine::parentUpdateToCome(const ZrDatastoreObject& object, const ZrDsId& parentId) {
  int32_t status = 0;
  std::unique_ptr<ZrDatastoreObject> above = loadObject(parentId, status);
  if (above == nullptr) {
    // A folder this computer has not received yet: the other computer's
    // saves can come here out of order, an item moved into a new folder
    // before the folder. The item waits a few rounds for it, then
    // takes the folder for one this computer does not sync and leaves.
    // An item put in the recycle bin left: nothing to wait for.
    ZrDsId recycleBin;
    ZrDsIdManager::instance()->getRecycleBinFolderDsId(recycleBin, parentId.getBucketId());
    if (status != ZrVolume::NOT_FOUND || parentId == recycleBin) return false;
    return !endsWait(m_unknownParentWaits, object.getDsId().getPath(), kUnknownParentWaits, kUnknownParentWaitTime);
  }
  m_unknownParentWaits.erase(object.getDsId().getPath());
  if (dynamic_cast<ZrFolder*>(above.get()) == nullptr) return false;
  // Saved before the object: its update came first, and it was not made.
  const int64_t parentClch = above->getClch();
  if (parentClch <= object.getClch()) return false;
  const auto handled = m_unmadeFolderUpdates.find(parentId.getPath());
  if (handled != m_unmadeFolderUpdates.end() && handled->second >= parentClch) return false;
  for (int step = 0; step < kParentSteps; ++step) {
    ZrDsId next;
    // The graveyard, or no folder this computer syncs.
    if (!ZrFsSyncUtil::getParentDsId(*above, next)) return false;
    std::unique_ptr<ZrFsInfo> record;
    if (m_context.db->getByDsId(next, record) == 0 && record != nullptr) return !record->isFile();
    above = loadObject(next, status);
    if (above == nullptr) return false;
  }
  return false;
}

bool ZrFsSyncEngine::hasWaitedForNewsOf(const ZrDsId& waiting, const ZrFsInfo& record, Unheard unheard) {
  const std::wstring& key = waiting.getPath();
  const ZrFsFilePath& path = record.getPath();
  const ZrFsFilePath folder = path.getParent();
  // A record that names no item on disk (none read, a stub, a folder not
  // made) or no device cannot tell an empty mount point from its volume:
  // what is looked at on disk (the folder the gone item was in, the
  // folder in the place) must be on the device recorded.
  ZrFsInfo atPlace;
  ZrFsInfo onDisk;
  const ZrFsStatus found = ZrFsFileUtilities::lstatFsPath(path, atPlace, m_context.disks);
  bool looked = false;
  if (unheard == Unheard::kGone) {
    looked = found == ZR_FS_NOT_FOUND && ZrFsFileUtilities::lstatFsPath(folder, onDisk, m_context.disks) == ZR_FS_OK;
  } else {
    looked = found == ZR_FS_OK;
    onDisk = atPlace;
  }
  const bool unchanged = m_context.retries != nullptr && record.getFsId() > 0 && record.getFsDev() != 0 &&
                         !folder.isEmpty() && path.isVolumeMounted(m_context.disks) && looked &&
                         (onDisk.getAttributes() & ZrFsInfo::kAttributeDirectory) != 0 &&
                         onDisk.getFsDev() == record.getFsDev();
  if (!unchanged) {
    m_goneItemWaits.erase(key);
    return false;
  }
  // A change of the place still queued in the watcher is the news waited
  // for: it settles the record when it reaches the engine.
  if (isChangeOfPlaceQueued(path)) {
    // The wait so far stands, this handling not counted in it.
    const auto waited = m_goneItemWaits.find(key);
    if (waited != m_goneItemWaits.end()) waited->second.handling = m_handling;
    return false;
  }
  if (!endsWait(m_goneItemWaits, key, kGoneItemWaits, kGoneItemWaitTime)) return false;
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         L"[ds] update " << waiting << L": no news came of \"" << path << L"\", "
                         << (unheard == Unheard::kGone ? L"gone from disk" : L"another folder on disk")
                         << L": waited long enough");
  return true;
}

int ZrFsSyncEngine::moveOwnItem(const ZrFsFilePath& from, const ZrFsFilePath& to) {
  // The old place's text is read while the item is there to read it by.
  std::wstring fromText;
  ZrFsExpectation expected;
  if (m_context.watcher != nullptr) {
    if (!from.getCanonicalPath(fromText, m_context.disks)) fromText.clear();
    expected = expectFsMove(*m_context.watcher, from, to);
  }
  const int status = ZrFsFileUtilities::moveFsPath(from, to, 0, m_context.disks);
  if (status != 0) {
    withdrawExpectedFsEvents(expected);
    return status;
  }
  // A change queued at the old place would reach the engine under a name
  // its record no longer has (moved away and back before the watcher saw
  // the first move, it would name the place between), and be dropped.
  if (m_context.watcher != nullptr) m_context.watcher->followOwnMove(fromText, to);
  return 0;
}

bool ZrFsSyncEngine::isChangeOfPlaceQueued(const ZrFsFilePath& path) {
  const ZrFsFilePath folder = path.getParent();
  std::wstring folderText;
  if (m_context.watcher == nullptr || folder.isEmpty() || !folder.getCanonicalPath(folderText, m_context.disks) ||
      folderText.empty()) {
    return false;
  }
  // The queued paths are spelt as on disk, while a recorded path may hold
  // only its munged form (on a volume that ignores case): they are compared
  // as the volume compares names.
  for (const std::wstring& queued : m_context.watcher->getQueuedEventPaths(folder, folderText)) {
    if (path.isPathPrefixOf(ZrFsFilePath(queued, m_context.disks))) return true;
  }
  return false;
}

bool ZrFsSyncEngine::waitsForQueuedChangeOf(const ZrFsInfo& record) {
  return waitsForWatcher(m_queuedChangeWaits, record, isChangeOfPlaceQueued(record.getPath()),
                         L"the change of its place still queued");
}

bool ZrFsSyncEngine::waitsForWatcher(std::map<std::wstring, Wait>& waits, const ZrFsInfo& record, bool queued,
                                     const wchar_t* what) {
  const std::wstring& key = record.getDsId().getPath();
  if (m_context.retries == nullptr || !queued) {
    waits.erase(key);
    return false;
  }
  // Changes that keep coming (a program writing there all along) do not
  // hold the update for good: past the wait it goes on as it would.
  if (endsWait(waits, key, kGoneItemWaits, kGoneItemWaitTime)) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"[ds] update " << record.getDsId() << L" at \"" << record.getPath() << L"\": " << what
                           << L": waited long enough");
    return false;
  }
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         L"[ds] update " << record.getDsId() << L" at \"" << record.getPath() << L"\" waits for " << what);
  m_context.retries->retryUpdate(record);
  return true;
}

std::unique_ptr<ZrFsInfo> ZrFsSyncEngine::topmostGoneFolder(const ZrFsInfo& folder) {
  auto gone = std::make_unique<ZrFsInfo>(folder);
  for (int step = 0; step < kParentSteps; ++step) {
    const ZrFsFilePath above = gone->getPath().getParent();
    ZrFsInfo onDisk;
    if (above.isEmpty() || ZrFsFileUtilities::lstatFsPath(above, onDisk, m_context.disks) != ZR_FS_NOT_FOUND) break;
    std::unique_ptr<ZrFsInfo> record;
    if (m_context.db->get(above, record) != 0 || record == nullptr || record->isFile()) return nullptr;
    gone = std::move(record);
  }
  return gone;
}

bool ZrFsSyncEngine::remakeGoneFolder(const ZrFsInfo& record) {
  const ZrDsId id = record.getDsId();
  if (m_context.roots != nullptr && m_context.roots->isMonitoredRoot(id)) return false;
  int32_t status = ZrVolume::OK;
  std::unique_ptr<ZrDatastoreObject> object = loadObject(id, status);
  auto* folder = dynamic_cast<ZrFolder*>(object.get());
  ZrDsId parentId;
  if (folder == nullptr || !ZrFsSyncUtil::getParentDsId(*folder, parentId)) return false;
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         L"[ds] update folder " << id << L" at \"" << record.getPath()
                                << L"\" is gone from disk for good: made again with its items");
  removeRecordWithDescendants(record);
  handleUpdateFolder(*folder, parentId);
  return true;
}

bool ZrFsSyncEngine::movesFromOrIntoGoneFolder(const ZrDsId& id, const ZrFsInfo& record, const ZrFsInfo& parent) {
  ZrFsInfo onDisk;
  const bool there = ZrFsFileUtilities::lstatFsPath(record.getPath(), onDisk, m_context.disks) == ZR_FS_OK;
  const std::unique_ptr<ZrFsInfo> gone = topmostGoneFolder(there ? parent : record);
  return gone != nullptr && hasWaitedForNewsOf(id, *gone, Unheard::kGone) && remakeGoneFolder(*gone);
}

void ZrFsSyncEngine::handleUpdateFile(ZrFileGroup& group, const ZrDsId& parentId) {
  const std::wstring name = group.getLocalName();
  if (group.getLastKey().empty()) {
    ZR_LOG_LOC(
        dsHandlersLog(), ZR_LOG_ERROR,
        L"[ds] update " << group.getDsId() << L" empty filegroup named \"" << name << L"\" parented to " << parentId);
    return;
  }
  const std::wstring prefix = dsPrefix(group);
  ZrFsFilePath parentPath;
  if (group.isMonitoredTemporary()) {
    parentPath = ZrFsFilePath(m_context.tempMonArea, group.getDsId().getUniquePart());
  } else {
    std::unique_ptr<ZrFsInfo> parent;
    if (m_context.db->getByDsId(parentId, parent) != 0 || parent == nullptr) {
      if (!waitsForParentFolder(group, parentId)) handleUpdateFileWithoutParent(group, parentId);
      return;
    }
    parentPath = parent->getPath();
    ZrFileStat stat;
    const int status = ZrFsFileUtilities::statFsPath(parentPath, stat, m_context.disks);
    if (status == zr::kErrorFileNotFound || status == zr::kErrorPathNotFound) {
      // The folder left its place here, the watcher's news of it still to
      // come; when none ever comes, the folder is made again for the file.
      const std::unique_ptr<ZrFsInfo> gone = topmostGoneFolder(*parent);
      const bool remade =
          gone != nullptr && hasWaitedForNewsOf(group.getDsId(), *gone, Unheard::kGone) && remakeGoneFolder(*gone);
      if (!remade) {
        ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
               prefix << L" named \"" << name << L"\" waiting for parent " << parentId << L" at \"" << parentPath
                      << L"\"");
      }
      if (m_context.retries != nullptr) m_context.retries->retryUpdateById(group.getDsId());
      return;
    }
    if (status == ZrFsFileUtilities::kDriveNotMounted) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] unable to update " << group.getDsId() << L":" << group.getLastKey() << L" named \"" << name
                                       << L"\". disk is unmounted.");
      std::unique_ptr<ZrFsInfo> own;
      if (m_context.db->getByDsId(group.getDsId(), own) == 0 && own != nullptr) {
        markForRefresh(*own);
      } else if (m_context.content != nullptr && ZrFsLocalNames::isSafeName(name)) {
        m_context.content->addDownloadStub(ZrFsFilePath(parentPath, name), group.getDsId(), group.getLastKey(), true);
      }
      return;
    }
    if (status != 0) {
      ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR,
                 prefix << L" named \"" << name << L"\" failed stat parent " << parentId << L" at \"" << parentPath
                        << L"\" with error " << status << L": " << zr::systemErrorText(status));
      return;
    }
  }
  ZrFsFilePath target;
  if (!safeTarget(group.getDsId(), parentPath, name, target)) return;

  std::unique_ptr<ZrFsInfo> atTarget;
  if (m_context.db->get(target, atTarget) != 0) atTarget.reset();
  if (atTarget != nullptr && (atTarget->getRecoFlags() & ZrFsInfo::kFirstSavePending) != 0) {
    if (atTarget->getDsId() != group.getDsId()) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             prefix << L" name conflicts with " << atTarget->getDsId() << L" never saved");
      // The local file gives way only when it is gone or is a copy of the
      // incoming version. Other contents keep their name and their upload,
      // and the incoming object takes a conflict name: a stub of it in the
      // file's place would leave the file never uploaded and the object
      // never downloaded.
      ZrFsInfo onDisk;
      const ZrFsStatus found = ZrFsFileUtilities::lstatFsPath(target, onDisk, m_context.disks);
      if (found != ZR_FS_NOT_FOUND && !(found == ZR_FS_OK && isCopyOfHead(group, target, onDisk))) {
        renameIncomingFile(target, group, parentId, *atTarget);
        return;
      }
      if (m_context.uploads != nullptr) m_context.uploads->remove(atTarget->getDsId());
      atTarget.reset();
    } else {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             prefix << L" at \"" << target << L"\" has first save reconcile flag " << atTarget->getRecoFlags()
                    << L" in fsdb");
      atTarget->setRecoFlags(atTarget->getRecoFlags() & ~ZrFsInfo::kFirstSavePending);
      (void)m_context.db->saveFileRecord(*atTarget);
    }
  }
  std::unique_ptr<ZrFsInfo> own;
  if (m_context.db->getByDsId(group.getDsId(), own) != 0) own.reset();
  const bool mapped = !m_context.tempMappedFolders.isEmpty() && m_context.tempMappedFolders.isPathPrefixOf(target);
  if (atTarget == nullptr) {
    if (own == nullptr) {
      if (!mapped) handleUpdateNewFile(group, parentId, target);
    } else if (!mapped) {
      handleUpdateMovedFile(group, target, *own);
    } else {
      handleUpdateFileWithoutParent(group, parentId);
    }
    return;
  }
  if (atTarget->getDsId() == group.getDsId()) {
    if (mapped && m_context.cleaner != nullptr) m_context.cleaner->cleanup(atTarget->getPath());
    handleUpdateExistingFile(group, *atTarget, target);
    return;
  }
  if (own != nullptr) {
    handleUpdateConflictMovedFile(target, group, parentId, *atTarget);
    return;
  }
  const ZrFileInfo* head = group.getLastFileInfo();
  if (head != nullptr && head->getTotalSize() == atTarget->getFileSize() &&
      head->getLastModified() == atTarget->getLastWriteTime() && m_context.content != nullptr &&
      m_context.content->isLocalCopyOf(atTarget->getPath(), group, group.getLastKey())) {
    handleUpdateConflictAddedIdenticalFile(group, *atTarget);
  } else {
    handleUpdateConflictRenamedFile(target, group, parentId, *atTarget);
  }
}

void ZrFsSyncEngine::handleUpdateNewFile(ZrFileGroup& group, const ZrDsId& parentId, const ZrFsFilePath& target) {
  const std::wstring prefix = dsPrefix(group);
  const std::wstring name = group.getLocalName();
  const std::wstring& key = group.getLastKey();
  if (removeIdenticalConflictCopy(group, parentId)) return;
  ZrFsInfo onDisk;
  const bool there = ZrFsFileUtilities::lstatFsPath(target, onDisk, m_context.disks) == ZR_FS_OK;
  const bool copy = there && isCopyOfHead(group, target, onDisk);
  if (there && !copy && !group.isMonitoredTemporary()) {
    // Something the engine has not taken in yet holds the name (a file or
    // folder made here whose add is still to come, as in a folder copied in
    // while its namesake arrives). A stub in its place would make it look
    // like an edit of this version and bury the version under it: the
    // local item keeps the name and goes up as itself, and the incoming
    // object takes a conflict name.
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           prefix << L" named \"" << name << L"\" meets an item not yet in fsdb at \"" << target << L"\"");
    renameIncomingFile(target, group, parentId, onDisk);
    return;
  }
  if (m_context.downloads != nullptr) {
    bool needsRelease = false;
    if (m_context.downloads->hasLocalCopy(group, key, needsRelease)) {
      if (needsRelease) {
        ZR_LOG(dsHandlersLog(), ZR_LOG_INFO, prefix << L" named \"" << name << L"\" needs release from cache");
        scheduleIntoStub(group, key, target);
      } else {
        ZR_LOG(dsHandlersLog(), ZR_LOG_INFO, prefix << L" named \"" << name << L"\" available locally needs copy");
        if (m_context.content != nullptr) m_context.content->importFromPath(group, key, target);
      }
      return;
    }
  }
  const ZrFileInfo* head = group.getLastFileInfo();
  if (copy && m_context.downloads != nullptr && m_context.retries != nullptr &&
      m_context.downloads->recheckOncePlaced(group.getDsId())) {
    // The copy is the version a release of the group is putting in place
    // now, its record gone meanwhile (the item left the synced folders and
    // came back): the release takes the file to the trash once it sees the
    // record gone, and a record saved now would name a file about to go.
    // The update is tried again once the release has ended.
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           prefix << L" parented to " << parentId << L" named \"" << name
                  << L"\" waits: its copy at the name is being put in place by a release");
    m_context.retries->retryUpdateById(group.getDsId());
    return;
  }
  if (copy) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           prefix << L" parented to " << parentId << L" doesn't need download to \"" << target
                  << L"\" because of identical file of size " << onDisk.getFileSize()
                  << (head->getLastModified() != onDisk.getLastWriteTime()
                          ? L". LastModTimes differ but files assumed identical"
                          : L""));
    onDisk.setDsId(group.getDsId());
    onDisk.setFileKey(key);
    if (m_context.db->saveFileRecord(onDisk) == 0) (void)m_context.content->simulateDownload(onDisk, group, key);
    return;
  }
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         prefix << L" parented to " << parentId << L" needs download to \"" << target << L"\"");
  if (m_context.downloads == nullptr) return;
  // A version whose bytes have not reached the service yet cannot be asked
  // for, and a stub saved now would only be removed again: its update comes
  // again once they have. A download already pending for the file still
  // goes to the scheduler, which cancels what this version makes obsolete.
  std::wstring pendingKey;
  if (head != nullptr && !head->isPresentOnServer() &&
      !m_context.downloads->getPendingDownload(group.getDsId(), pendingKey)) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           prefix << L" named \"" << name << L"\" waits for version " << key << L" to reach the service");
    return;
  }
  scheduleIntoStub(group, key, target);
}

bool ZrFsSyncEngine::removeIdenticalConflictCopy(ZrFileGroup& group, const ZrDsId& parentId) {
  // A conflict copy holds the version the service cut off a file when
  // another computer's version of it won (its only version, copied from the
  // file and linked to nothing before it). When both computers made the
  // same edit, the same swap or save on each, the copy repeats the file
  // beside it: here that file holds the winning version, unchanged since,
  // and the copy's bytes.
  const ZrFileInfo* copied = group.getLastFileInfo();
  if (copied == nullptr || copied->getSourceDsId().isEmpty() || !copied->getPreviousKey().empty() ||
      group.isMonitoredTemporary() || m_context.content == nullptr) {
    return false;
  }
  int32_t status = ZrVolume::OK;
  std::unique_ptr<ZrDatastoreObject> object = loadObject(copied->getSourceDsId(), status);
  auto* source = dynamic_cast<ZrFileGroup*>(object.get());
  ZrDsId sourceParent;
  if (source == nullptr || !ZrFsSyncUtil::getParentDsId(*source, sourceParent) || sourceParent != parentId) {
    return false;
  }
  const std::wstring& key = group.getLastKey();
  const ZrFileInfo* head = source->getLastFileInfo();
  if (head == nullptr || source->getLastKey() == key || head->getTotalSize() != copied->getTotalSize()) return false;
  // The file's winning version may still be on its way up from here.
  std::unique_ptr<ZrFsInfo> beside;
  if (m_context.db->getByDsId(source->getDsId(), beside) != 0 || beside == nullptr || !beside->isFile() ||
      beside->isStub() || (beside->getRecoFlags() & ~ZrFsInfo::kUploadPending) != 0 ||
      beside->getFileKey() != source->getLastKey()) {
    return false;
  }
  ZrFsInfo onDisk;
  constexpr uint32_t kChanged = ZrFsInfo::kFieldFileSize | ZrFsInfo::kFieldLastWriteTime;
  if (ZrFsFileUtilities::lstatFsPath(beside->getPath(), onDisk, m_context.disks) != ZR_FS_OK || !onDisk.isFile() ||
      ZrFsInfo::diff(onDisk, *beside, kChanged) != 0) {
    return false;
  }
  // The copy's version is the one cut off the file: the hash the service
  // set on either stands for its bytes.
  const bool holdsCopy = m_context.content->isLocalCopyOf(beside->getPath(), group, key) ||
                         (source->getFileInfoByKey(key.c_str()) != nullptr &&
                          m_context.content->isLocalCopyOf(beside->getPath(), *source, key));
  if (!holdsCopy) return false;
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         dsPrefix(group) << L" is a conflict copy holding the bytes of " << source->getDsId() << L":"
                         << source->getLastKey() << L" at \"" << beside->getPath() << L"\": removing "
                         << group.getDsId());
  const int32_t removed = m_context.query->getFsSession()->removeRecord(group.getDsId());
  if (removed != ZrVolume::OK) {
    ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR, dsPrefix(group) << L" conflict copy not removed with status " << removed);
    return false;
  }
  return true;
}

void ZrFsSyncEngine::scheduleIntoStub(ZrFileGroup& group, const std::wstring& key, const ZrFsFilePath& target) {
  // The download (or the copy in the file cache) is released into the place
  // its record names: a stub of the version stands there until the file
  // arrives, and goes again when the download cannot be placed.
  ZrFsInfo stub;
  stub.setPath(target);
  stub.setDsId(group.getDsId());
  stub.setFileKey(key);
  stub.setFsId(ZrFsInfo::kStubFsId);
  stub.setAttributes(ZrFsFileUtilities::kAttributeNormal);
  const bool stubbed = m_context.db->saveFileRecord(stub) == 0;
  const int scheduled = m_context.downloads->scheduleDownload(group, key);
  if (stubbed && scheduled != ZrFsDownloadScheduler::kRequested &&
      scheduled != ZrFsDownloadScheduler::kAlreadyPending) {
    (void)m_context.db->remove(target);
  }
}

bool ZrFsSyncEngine::isCopyOfHead(ZrFileGroup& group, const ZrFsFilePath& target, const ZrFsInfo& onDisk) {
  const ZrFileInfo* head = group.getLastFileInfo();
  return onDisk.isFile() && head != nullptr && head->getTotalSize() == onDisk.getFileSize() &&
         std::llabs(head->getLastModified() - onDisk.getLastWriteTime()) <= kSameTimeSlack &&
         m_context.content != nullptr && m_context.content->isLocalCopyOf(target, group, group.getLastKey());
}

void ZrFsSyncEngine::handleUpdateExistingFile(ZrFileGroup& group, ZrFsInfo& record, const ZrFsFilePath& target) {
  const std::wstring prefix = dsPrefix(group);
  const std::wstring& key = group.getLastKey();
  // A stub's file put in place by an unfinished release holds the stub's
  // version: moving the stub on to the newer key would have that file taken
  // for the newer version (and its old bytes go up as an edit of it).
  const bool placed = record.isStub() && (record.getRecoFlags() & ZrFsInfo::kAtFinalDestination) != 0 &&
                      isNewerKey(key, record.getFileKey()) && adoptPlacedVersion(group, record);
  if (record.isStub() && !placed) {
    // A conflict copy still to come down is looked at again: the hash that
    // shows its bytes may have come since.
    ZrDsId parentId;
    if ((record.getRecoFlags() & ZrFsInfo::kAtFinalDestination) == 0 && ZrFsSyncUtil::getParentDsId(group, parentId) &&
        removeIdenticalConflictCopy(group, parentId)) {
      return;
    }
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO, prefix << L" not yet downloaded to \"" << target << L"\"");
    if (m_context.downloads != nullptr) m_context.downloads->scheduleDownload(group, key);
    moveStubOnToKey(group.getDsId(), key);
    return;
  }
  if (isNewerKey(key, record.getFileKey())) {
    ZrDsId parentId;
    if (!record.isStub() && hasWaitedForNewsOf(group.getDsId(), record, Unheard::kGone) &&
        ZrFsSyncUtil::getParentDsId(group, parentId)) {
      // The file left its place with no news of it ever to come (its
      // folder made anew while the engine was stopped): the version's
      // download would wait for the file for ever. The record goes and the
      // version comes down into the place, as for a file not here.
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             prefix << L" is not at \"" << record.getPath() << L"\" any more: fetched again for \"" << target << L"\"");
      if (m_context.uploads != nullptr && (record.getRecoFlags() & ZrFsInfo::kUploadPending) != 0) {
        m_context.uploads->remove(record.getDsId());
      }
      (void)m_context.db->remove(record.getPath());
      handleUpdateNewFile(group, parentId, target);
      return;
    }
    if (keepDroppedLocalVersion(group, record, target)) return;
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           prefix << L" was updated from version " << record.getFileKey() << L" and needs download to \"" << target
                  << L"\"");
    if (m_context.downloads != nullptr) m_context.downloads->scheduleDownload(group, key);
    return;
  }
  std::wstring canonical;
  if (!record.getPath().getCanonicalPath(canonical, m_context.disks)) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"[ds] update file " << group.getDsId() << L":" << key << L" at \"" << record.getPath()
                                << L"\" in ds and fsdb, unable to get canonical path.");
    if (!record.getPath().isVolumeMounted(m_context.disks)) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"unable to get canonical path due to unmounted drive in path: " << record.getPath());
      markForRefresh(record);
    }
    return;
  }
  // The file's attributes are its own: a new item the user put in its
  // place, its add not handed on yet, keeps those it has.
  const bool replaced = isReplacedFile(record, m_context.disks);
  if (!replaced) applyDatastoreAttributes(group, record, record.getPath());
  const std::wstring name = group.getLocalName();
  if (dsLastComponent(canonical) == name) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_DEBUG1,
           prefix << L" at \"" << canonical << L"\" has latest key " << record.getFileKey() << L" in fsdb");
    return;
  }
  // The names match only without regard to case (a volume that matches
  // names so): the file on disk takes the datastore's spelling.
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         prefix << L" at \"" << canonical << L"\" in ds and fsdb was case-changed to \"" << name << L"\"");
  if (replaced) {
    // The user's new item at the place would take the file's new spelling:
    // the update waits for the replacement, as a folder's does.
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           prefix << L" at \"" << canonical << L"\": the file there was replaced; waiting for the change");
    if (m_context.retries != nullptr) m_context.retries->retryUpdate(record);
    return;
  }
  const ZrFsFilePath old = record.getPath();
  const int status = moveOwnItem(old, target);
  if (status == 0) {
    record.setPath(target);
    (void)m_context.db->saveFileRecord(record);
    return;
  }
  if (status == ZrFsFileUtilities::kDriveNotMounted) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"unable to move " << group.getDsId() << L":" << key << L" from \"" << old << L"\" to \"" << target
                              << L"\". disk is unmounted.");
    markForRefresh(record);
  }
}

void ZrFsSyncEngine::moveStubOnToKey(const ZrDsId& id, const std::wstring& key) {
  // A stub names the version its download brings, but one whose file is in
  // place keeps naming the version that file holds. The record is read
  // again, and saved only as read: a release of the stub's version may end
  // at any time and save the record of the file it put in place, which the
  // stub must not overwrite (the file would be taken for a change made
  // here, and every later download of the group dropped as in conflict).
  for (int attempt = 0; attempt < kStubSaveAttempts; ++attempt) {
    std::unique_ptr<ZrFsInfo> now;
    if (m_context.db->getByDsId(id, now) != 0 || now == nullptr || !now->isStub() || now->getFileKey() == key ||
        (now->getRecoFlags() & ZrFsInfo::kAtFinalDestination) != 0) {
      return;
    }
    ZrFsInfo moved = *now;
    moved.setFileKey(key);
    bool stale = false;
    if (m_context.db->saveFileRecordIfUnchanged(moved, *now, stale) != 0 || !stale) return;
  }
  // Written each time between the read and the save: the stub keeps its
  // key, and the scheduled download still finds it older than its own.
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         L"[ds] " << id << L": stub not moved on to " << key << L", its record changing meanwhile");
}

bool ZrFsSyncEngine::adoptPlacedVersion(ZrFileGroup& group, ZrFsInfo& record) {
  std::wstring placedKey = record.getFileKey();
  const ZrFileInfo* version = group.getFileInfo(placedKey);
  ZrFsInfo onDisk;
  if (version == nullptr || ZrFsFileUtilities::lstatFsPath(record.getPath(), onDisk, m_context.disks) != ZR_FS_OK ||
      !onDisk.isFile()) {
    return false;
  }
  onDisk.setDsId(record.getDsId());
  onDisk.setFileKey(record.getFileKey());
  onDisk.setRecoFlags(record.getRecoFlags() & ~ZrFsInfo::kAtFinalDestination);
  // The release had not set the version's time yet: only another size
  // than the version's tells of a write since.
  const bool edited = onDisk.getFileSize() != version->getTotalSize();
  if (edited) {
    onDisk.setFileSize(version->getTotalSize());
    onDisk.setLastWriteTime(version->getLastModified());
  }
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         dsPrefix(group) << L" at \"" << record.getPath() << L"\" holds version " << record.getFileKey()
                         << L" put in place by an unfinished release" << (edited ? L", edited since" : L""));
  // Saved only over the stub as read: a release that ends meanwhile saves
  // the record of its file, with the version's time, which a record read
  // from the file after it would not tell from an edit made since.
  bool stale = false;
  if (m_context.db->saveFileRecordIfUnchanged(onDisk, record, stale) != 0 || stale) return false;
  record = onDisk;
  return true;
}

bool ZrFsSyncEngine::keepDroppedLocalVersion(ZrFileGroup& group, const ZrFsInfo& record, const ZrFsFilePath& target) {
  const std::wstring& local = record.getFileKey();
  if (local.empty() || !record.isFile() || record.isStub()) return false;
  // The datastore's own copy of the group, not the notified one: an update
  // queued before this computer saved its version does not show it yet.
  int32_t status = ZrVolume::OK;
  std::unique_ptr<ZrDatastoreObject> object = loadObject(group.getDsId(), status);
  auto* stored = dynamic_cast<ZrFileGroup*>(object.get());
  if (stored == nullptr) return false;
  // A version whose upload the service refused for good is the group's
  // still, but its bytes are in the file alone: the download would wait
  // for them for ever (or, the wait let go, overwrite them).
  ZrFileInfo* refused = nullptr;
  if (m_context.uploads != nullptr && m_context.uploads->isRefused(group.getDsId(), local)) {
    for (ZrFileGroup::FileInfoMap* map : {&stored->getLocalMap(), &stored->getGlobalMap()}) {
      auto found = map->find(local);
      if (found == map->end()) continue;
      if (!found->second.isPresentOnServer() && found->second.hasLocalCopy()) refused = &found->second;
      break;
    }
  }
  if (refused == nullptr) {
    // The file's version is still one of the group's (a head elsewhere
    // won, or it was branched into a copy of its own): the download may
    // replace it. A group whose every version is newer than the file has
    // let old versions go, and the file's was one of them.
    bool olderKept = false;
    ZrFileGroup::FileInfoIterator versions(*stored);
    std::wstring versionKey;
    bool fromGlobal = false;
    ZrFileInfo* version = nullptr;
    while (versions.next(versionKey, fromGlobal, version)) {
      if (versionKey == local) return false;
      if (version->getLastModified() <= record.getLastWriteTime() + kSameTimeSlack) olderKept = true;
    }
    if (!olderKept) return false;
  }
  // What is left is a version the datastore took back, as the sync manager
  // does with a save the service refused (a shared folder this user may
  // only read), or one whose bytes the service refused: the file holds the
  // only copy of it, and the head would overwrite it. It stays on this
  // computer, beside, as a new file.
  ZrFsInfo onDisk;
  const ZrFsFilePath& path = record.getPath();
  if (ZrFsFileUtilities::lstatFsPath(path, onDisk, m_context.disks) != ZR_FS_OK || !onDisk.isFile()) return false;
  if (isCopyOfHead(group, path, onDisk)) {
    // Nothing is lost when the head lands: the refused bytes are not
    // waited for.
    if (refused != nullptr) forgetLocalCopy(*stored, *refused);
    return false;
  }
  ZrDsId parentId;
  if (!ZrFsSyncUtil::getParentDsId(group, parentId)) return false;
  std::wstring newName;
  const int named = m_conflictNames.generateConflictName(group.getLocalName(), parentId, path.getParent(), ZrDsId(),
                                                         newName, record.getDsId());
  if (named != ZrFsConflictNames::kNameFound) return false;
  const ZrFsFilePath aside(path.getParent(), newName);
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         dsPrefix(group) << L" at \"" << path << L"\" holds version " << local
                         << (refused != nullptr ? L" the service refused" : L" the datastore no longer has")
                         << L": kept as \"" << newName << L"\"");
  if (moveOwnItem(path, aside) != 0) {
    return false;
  }
  if (m_context.uploads != nullptr) m_context.uploads->remove(record.getDsId());
  (void)m_context.db->remove(path);
  // The version's bytes were the file, which goes up as a new one now:
  // what lands at the name is not them.
  if (refused != nullptr) forgetLocalCopy(*stored, *refused);
  ZrFsInfo moved;
  if (ZrFsFileUtilities::lstatFsPath(aside, moved, m_context.disks) == ZR_FS_OK) handleAdd(aside, moved, nullptr);
  handleUpdateNewFile(*stored, parentId, target);
  return true;
}

void ZrFsSyncEngine::forgetLocalCopy(ZrFileGroup& group, ZrFileInfo& version) {
  version.setHaveLocalCopy(false);
  version.setLocalCopyReleased(false);
  version.setStorageKey(std::wstring());
  (void)m_context.query->saveToLocalVolume(group);
}

void ZrFsSyncEngine::handleUpdateMovedFile(ZrFileGroup& group, const ZrFsFilePath& target, ZrFsInfo& record) {
  const ZrFsFilePath old = record.getPath();
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         dsPrefix(group) << L" was moved from \"" << old << L"\" to \"" << target << L"\"");
  bool mediaChanged = false;
  // A stub whose version a release has put in place names that file at its
  // old place: it moves with the record. Re-pathed alone, the record would
  // leave the file behind with nothing naming it (its add was the release's
  // own, dropped as expected), beside the item's new place for good.
  ZrFsInfo placed;
  const bool placedStub = record.isStub() && (record.getRecoFlags() & ZrFsInfo::kAtFinalDestination) != 0 &&
                          ZrFsFileUtilities::lstatFsPath(old, placed, m_context.disks) == ZR_FS_OK && placed.isFile();
  if (!record.isStub() && holdsOtherKindThanFile(record, m_context.disks)) {
    // What stands at the old place is the user's new item (a folder, a
    // link), not the file: moved, it would take the file's name and record.
    // The update waits, as a folder's rename does, until the replacement
    // (the file's delete, the new item's add) has reached the engine, which
    // settles it.
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           dsPrefix(group) << L" at \"" << old << L"\": the file there was replaced; waiting for the change");
    if (m_context.retries != nullptr) m_context.retries->retryUpdate(record);
    return;
  }
  if (!record.isStub() || placedStub) {
    const int status = moveOwnItem(old, target);
    if (status != 0 && isAlreadyAt(record, target, m_context.disks)) {
      // The user renamed the file to the datastore's name before this
      // update came (its name in the other Unicode form, say): the move is
      // done, and retrying it would fail for ever. The record follows.
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             dsPrefix(group) << L" is already at \"" << target << L"\"; not at \"" << old << L"\" any more");
    } else if (status != 0 && isGoneFrom(record, m_context.disks) && waitsForQueuedChangeOf(record)) {
      // The user moved or deleted the file here, and the watcher still
      // holds that change: it settles the record when it reaches the
      // engine (a delete goes up as the file's, a move takes the record
      // along), and the update is tried again after it. Fetched again now,
      // the record would be gone when the change came, which would then
      // find nothing to carry on: the delete would never go up, and the
      // file would come back, or never arrive when its version was still
      // to go up from here.
      return;
    } else if (status != 0 && isGoneFrom(record, m_context.disks)) {
      // The file left its recorded place before this update came, for a
      // place the engine has not taken in (a folder whose add was lost as
      // the folder moved on, say): there is nothing to move, and retrying
      // would fail for ever. The record goes and the group comes down at
      // its new place; the file, wherever it went, is taken in as itself
      // when the engine meets it there.
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             dsPrefix(group) << L" is not at \"" << old << L"\" any more: fetched again for \"" << target << L"\"");
      if (m_context.uploads != nullptr && (record.getRecoFlags() & ZrFsInfo::kUploadPending) != 0) {
        m_context.uploads->remove(record.getDsId());
      }
      (void)m_context.db->remove(old);
      ZrDsId parentId;
      if (ZrFsSyncUtil::getParentDsId(group, parentId)) handleUpdateNewFile(group, parentId, target);
      return;
    } else if (status != 0) {
      if (status == ZrFsFileUtilities::kDriveNotMounted) {
        ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
               L"unable to move " << group.getDsId() << L":" << group.getLastKey() << L" from \"" << old << L"\" to \""
                                  << target << L"\". disk is unmounted.");
        markForRefresh(record);
      } else {
        ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR,
                   L"failed to move " << group.getDsId() << L":" << group.getLastKey() << L" from \"" << old
                                      << L"\" to \"" << target << L"\" with error " << status << L": "
                                      << zr::systemErrorText(status));
        if (m_context.retries != nullptr) m_context.retries->retryUpdate(record);
      }
      return;
    }
    mediaChanged = ZrFsSyncUtil::updateMediaTypeForRename(old.getFileName(), group, target.getFileName());
  }
  if (group.isMonitoredTemporary()) {
    group.setMonitoredTemporary(false);
    m_context.query->saveToLocalVolume(group);
  } else if (mediaChanged) {
    m_context.query->saveToLocalVolume(group);
  }
  record.setPath(target);
  (void)m_context.db->saveFileRecord(record);
  // An edit held in the upload queue goes up from the file's new place.
  const bool uploadPending = (record.getRecoFlags() & ZrFsInfo::kUploadPending) != 0;
  if (!record.isStub() && uploadPending) enqueueUpload(record, target);
  // One update can carry a move and a newer version together (the last of
  // several changes, heard at once after a restart or a lost connection):
  // the file in its new place still needs that version.
  if (isNewerKey(group.getLastKey(), record.getFileKey())) {
    handleUpdateExistingFile(group, record, target);
    return;
  }
  // The same update can carry the file's attributes, changed with the move
  // (both heard at once after a restart): the file in its new place takes
  // them, as it would from an update of its own. A stub's release sets
  // them when the file arrives; a new item put in its place keeps its own.
  if (!record.isStub() && !isReplacedFile(record, m_context.disks)) applyDatastoreAttributes(group, record, target);
  // An edit whose event was let go just before the move names the old
  // place, which holds nothing now: the watcher drops it, and the move's
  // own event, expected, brings nothing. What the file at its new place
  // holds beyond its record is that edit. (A file a release left
  // unfinished is the download's to finish.)
  constexpr uint32_t kNotAnEdit = ZrFsInfo::kUploadPending | ZrFsInfo::kAtFinalDestination;
  if (record.isStub() || !record.isFile() || (record.getRecoFlags() & kNotAnEdit) != 0) return;
  ZrFsInfo onDisk;
  if (ZrFsFileUtilities::lstatFsPath(target, onDisk, m_context.disks) != ZR_FS_OK || !onDisk.isFile()) return;
  if (ZrFsInfo::diff(onDisk, record, ZrFsInfo::kFieldFileSize | ZrFsInfo::kFieldLastWriteTime) == 0) return;
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         dsPrefix(group) << L" at \"" << target << L"\" was changed before it moved: taken for an edit");
  handleEdit(target, onDisk, &record);
}

void ZrFsSyncEngine::handleUpdateConflictAddedIdenticalFile(ZrFileGroup& group, ZrFsInfo& record) {
  const std::wstring prefix = dsPrefix(group);
  const bool recordFirst = dsIdSortsFirst(record.getDsId(), group.getDsId());
  const ZrDsId loser = recordFirst ? group.getDsId() : record.getDsId();
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         prefix << L" name conflict with " << record.getDsId() << L" at \"" << record.getPath() << L"\": deleting "
                << loser);
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         L"file deletion action ZrFsSyncEngine::handleUpdateConflictAddedIdenticalFile removeObject: " << loser);
  (void)m_context.query->getFsSession()->removeRecord(loser);
  if (m_context.query->context().chids != nullptr && recordFirst) {
    m_context.query->context().chids->recordSave(group.getClch(), group.getDsId());
  }
  if (recordFirst) return;
  record.setDsId(group.getDsId());
  record.setFileKey(group.getLastKey());
  (void)m_context.db->saveFileRecord(record);
  (void)m_context.content->simulateDownload(record, group, group.getLastKey());
}

ZrFsSyncEngine::LocalRename ZrFsSyncEngine::renameLocalItemAside(const ZrFsFilePath& target, ZrFileGroup& group,
                                                                 const ZrDsId& parentId, const ZrFsInfo& record,
                                                                 ZrFsFilePath& moved, std::wstring& newName) {
  // The object whose id sorts first keeps the name.
  if (!dsIdSortsFirst(group.getDsId(), record.getDsId())) return LocalRename::kNotRenamed;
  int32_t status = ZrVolume::OK;
  std::unique_ptr<ZrDatastoreObject> local = loadObject(record.getDsId(), status);
  if (local == nullptr) {
    ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR, L"[ds] can not get datastore object from dsid " << record.getDsId());
    return LocalRename::kDone;
  }
  ZrDsId origin;
  if (auto* localGroup = dynamic_cast<ZrFileGroup*>(local.get())) {
    if (const ZrFileInfo* head = localGroup->getLastFileInfo()) origin = head->getOriginWorkspace();
  }
  if (m_conflictNames.generateConflictName(group.getLocalName(), parentId, target.getParent(), origin, newName,
                                           record.getDsId()) != ZrFsConflictNames::kNameFound) {
    return LocalRename::kNotRenamed;
  }
  moved = ZrFsFilePath(target.getParent(), newName);
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         dsPrefix(group) << L" name conflict with " << record.getDsId() << L" at \"" << target << L"\": renaming "
                         << record.getDsId() << L" to \"" << newName << L"\"");
  if (moveOwnItem(target, moved) != 0) {
    return LocalRename::kNotRenamed;
  }
  return LocalRename::kRenamed;
}

void ZrFsSyncEngine::handleUpdateConflictRenamedFile(const ZrFsFilePath& target, ZrFileGroup& group,
                                                     const ZrDsId& parentId, ZrFsInfo& record) {
  ZrFsFilePath moved;
  std::wstring newName;
  switch (renameLocalItemAside(target, group, parentId, record, moved, newName)) {
    case LocalRename::kDone:
      return;
    case LocalRename::kRenamed: {
      // The local file's move is the engine's own: its object and record
      // follow it as for a move the user made; then the place is free.
      ZrFsInfo after;
      if (ZrFsFileUtilities::lstatFsPath(moved, after, m_context.disks) != ZR_FS_OK) {
        after = record;
        after.setPath(moved);
      }
      const ZrFsInfo before = record;
      handleMove(target, moved, after, &before);
      handleUpdateNewFile(group, parentId, target);
      return;
    }
    case LocalRename::kNotRenamed:
      break;
  }
  renameIncomingFile(target, group, parentId, record);
}

void ZrFsSyncEngine::handleUpdateConflictMovedFile(const ZrFsFilePath& target, ZrFileGroup& group,
                                                   const ZrDsId& parentId, ZrFsInfo& record) {
  ZrFsFilePath moved;
  std::wstring newName;
  switch (renameLocalItemAside(target, group, parentId, record, moved, newName)) {
    case LocalRename::kDone:
      return;
    case LocalRename::kRenamed: {
      ZrFsInfo after;
      if (ZrFsFileUtilities::lstatFsPath(moved, after, m_context.disks) == ZR_FS_OK) {
        const ZrFsInfo before = record;
        handleMove(target, moved, after, &before);
        // The place is free now: the group's own file moves into it.
        handleUpdateFile(group, parentId);
        return;
      }
      // The moved file cannot be read back: the records are set right by
      // hand and the group is fetched again at its place.
      (void)m_context.db->remove(target);
      m_context.util->renameObject(record.getDsId(), newName);
      ZrFsInfo renamed = record;
      renamed.setPath(moved);
      markForRefresh(renamed);
      std::unique_ptr<ZrFsInfo> own;
      if (m_context.db->getByDsId(group.getDsId(), own) != 0 || own == nullptr) return;
      const ZrFsFilePath old = own->getPath();
      if (!old.isVolumeMounted(m_context.disks) || (own->getRecoFlags() & ZrFsInfo::kUploadPending) != 0) {
        // An old copy whose edit still waits for upload stays for it.
        markForRefresh(*own);
        return;
      }
      // An edit the watcher has not handed on yet is no copy of the group
      // any more: it stays where it is and goes up as a new file. The old
      // copy may hold the only bytes of a version of the group that never
      // went up: the cache takes a copy of them before the file is split
      // off or goes. While it cannot, file and record stay the group's and
      // the update comes again.
      const LocalEdit edit = keepLocalEdit(dsPrefix(group), *own, L"moved elsewhere", RefusedCopy::kRetryUpdate);
      if (edit == LocalEdit::kWaiting) return;
      const bool kept = edit == LocalEdit::kKept;
      if (!kept) {
        if (own->isFile() && !own->isStub() && !cacheUnsentVersion(dsPrefix(group), *own) &&
            m_context.retries != nullptr) {
          m_context.retries->retryUpdate(*own);
          return;
        }
        (void)m_context.db->remove(old);
      }
      if (m_context.content != nullptr) {
        m_context.content->addDownloadStub(target, group.getDsId(), group.getLastKey(), false);
      }
      // The old copy was the head's local copy. The cache saved the group
      // when it took a copy: the mark goes on the group as it stands now,
      // and a head whose bytes went into the cache keeps its local copy
      // there (marked without one, it would never go up).
      int32_t status = ZrVolume::OK;
      std::unique_ptr<ZrDatastoreObject> current = loadObject(group.getDsId(), status);
      auto* now = dynamic_cast<ZrFileGroup*>(current.get());
      ZrFileGroup& marked = now != nullptr ? *now : group;
      ZrFileInfo* head = marked.getFileInfoByKey(group.getLastKey().c_str());
      if (head != nullptr && (now == nullptr || head->getCacheName() == ZrFileInfo::kCacheNone)) {
        head->setHaveLocalCopy(false);
      }
      m_context.query->saveToLocalVolume(marked);
      if (kept) return;
      ZrFsExpectation expected;
      if (m_context.watcher != nullptr) expected = expectFsDelete(*m_context.watcher, old);
      if (ZrFsFileUtilities::unlinkFsPath(old, m_context.disks) != 0) withdrawExpectedFsEvent(expected);
      return;
    }
    case LocalRename::kNotRenamed:
      break;
  }
  renameIncomingFile(target, group, parentId, record);
}

void ZrFsSyncEngine::renameIncomingFile(const ZrFsFilePath& target, ZrFileGroup& group, const ZrDsId& parentId,
                                        const ZrFsInfo& record) {
  // The incoming object takes a free name; it returns through the query
  // under that name and is downloaded there.
  const std::wstring prefix = dsPrefix(group);
  ZrDsId origin;
  if (const ZrFileInfo* head = group.getLastFileInfo()) origin = head->getOriginWorkspace();
  std::wstring newName;
  const int result = m_conflictNames.generateConflictName(group.getLocalName(), parentId, target.getParent(), origin,
                                                          newName, group.getDsId());
  if (result != ZrFsConflictNames::kNameFound && result != ZrFsConflictNames::kNameFoundDriveNotMounted) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           prefix << L" name conflict with " << record.getDsId() << L" at \"" << target
                  << L"\": failed generating a new name");
    return;
  }
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         prefix << L" name conflict with " << record.getDsId() << L" at \"" << target << L"\": renaming "
                << group.getDsId() << L" to \"" << newName << L"\""
                << (result == ZrFsConflictNames::kNameFoundDriveNotMounted ? L". disk is unmounted" : L""));
  m_context.util->renameLoadedObject(newName, group);
}

void ZrFsSyncEngine::handleUpdateFileWithoutParent(ZrFileGroup& group, const ZrDsId& parentId) {
  std::unique_ptr<ZrFsInfo> record;
  if (m_context.db->getByDsId(group.getDsId(), record) != 0 || record == nullptr) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_DEBUG2,
           L"[ds] update " << group.getDsId() << L":" << group.getLastKey() << L" named \"" << group.getLocalName()
                           << L"\" is not in fsdb, nor is its parent " << parentId);
    return;
  }
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         dsPrefix(group) << L" parented to " << parentId << L" in fsdb at \"" << record->getPath()
                         << L"\" needs move to cache");
  handleUpdateGraveyardFile(group);
}

void ZrFsSyncEngine::handleUpdateGraveyardFile(ZrFileGroup& group) {
  std::unique_ptr<ZrFsInfo> record;
  if (m_context.db->getByDsId(group.getDsId(), record) != 0 || record == nullptr) return;
  if (m_context.cloudMover == nullptr) {
    // Without a cloud mover the file and its record stay where they are.
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           dsPrefix(group) << L" at \"" << record->getPath() << L"\" needs move to cache: no cloud mover, left");
    return;
  }
  if (keepLocalEdit(dsPrefix(group), *record, L"left the synced folders", RefusedCopy::kRetryUpdate) !=
      LocalEdit::kNone) {
    return;
  }
  if (m_context.retries != nullptr && m_context.retries->isUpdateWaiting(group.getDsId())) {
    // A move the cache refused is tried again by its retry, two seconds
    // apart: the cache saves the group on every attempt, and each save
    // brings the group back here at once. The record keeps the retry's
    // mark (a release since may have cleared it), so that a stop before
    // the retry runs leaves the move to the next start.
    m_context.retries->retryUpdate(*record);
    ZR_LOG(dsHandlersLog(), ZR_LOG_DEBUG1,
           dsPrefix(group) << L" at \"" << record->getPath() << L"\" needs move to cache: left to its waiting retry");
    return;
  }
  // The cache writes the version's key and cache into the group it is
  // given and saves it, and a save carries only what it changed in its
  // copy: the notified group may be an older one (the echo of a save made
  // before a release put the file in place), holding the key and cache
  // the version had then. Its save would leave the release's key standing
  // for a file gone into the cache, and every release after would look
  // for it at the file's place. The datastore's own copy is the one moved.
  int32_t loaded = ZrVolume::OK;
  std::unique_ptr<ZrDatastoreObject> object = loadObject(group.getDsId(), loaded);
  auto* stored = dynamic_cast<ZrFileGroup*>(object.get());
  ZrFileGroup& moved = stored != nullptr ? *stored : group;
  const int status = m_context.cloudMover->moveSingleFileToCache(record->getFileKey(), record->getPath(), moved);
  if (status == ZrFsCloudMoves::kMoved) {
    (void)m_context.db->remove(record->getPath());
    return;
  }
  if (status == ZrFsCloudMoves::kRetry || status == ZrFsCloudMoves::kNoCanonicalPath) {
    if (m_context.retries != nullptr) m_context.retries->retryUpdate(*record);
    return;
  }
  // Recovery: the file goes to the recycle bin and the group is marked as
  // having no local copy.
  std::wstring full;
  const bool recycled =
      record->getPath().getCanonicalPath(full, m_context.disks) && ZrFsRecycler::moveToRecycleBin(full, false);
  ZrFsSyncUtil::clearLocalCopies(std::wstring(), moved);
  m_context.query->saveToLocalVolume(moved);
  const ZrDatabaseStatus removed = m_context.db->remove(record->getPath());
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         L"handleUpdateGraveyardFile: recovered from moveFileToCache error for "
             << group.getDsId() << L" at \"" << record->getPath() << L"\": recycled: " << recycled
             << L"; set as not local; removed from db: " << removed);
}

bool ZrFsSyncEngine::holdsLocalEdit(const ZrFsInfo& record, ZrFsInfo& onDisk) {
  // A stub's file is a download's; one a release moved into place and
  // stopped before saving the record holds the stub's version, or an edit
  // the user made since.
  const bool placedStub = record.isStub() && (record.getRecoFlags() & ZrFsInfo::kAtFinalDestination) != 0;
  if (!record.isFile() || (record.isStub() && !placedStub)) return false;
  if (ZrFsFileUtilities::lstatFsPath(record.getPath(), onDisk, m_context.disks) != ZR_FS_OK || !onDisk.isFile()) {
    return false;
  }
  if (placedStub) return !holdsStubsVersion(record, onDisk);
  // An edit still waiting for its upload, or one the watcher has not handed
  // on yet (the file is not the one its record describes), holds contents
  // the datastore never saw: in the cache they would pass for the recorded
  // version and be lost to the user. A file adopted as a version may carry
  // the version's time in its record, within the slack of its own.
  const bool pending = (record.getRecoFlags() & ZrFsInfo::kUploadPending) != 0;
  const bool changed = (record.getFsId() != 0 &&
                        (onDisk.getFsId() != record.getFsId() || ZrFsInfo::isOtherItemExactly(record, onDisk))) ||
                       onDisk.getFileSize() != record.getFileSize() ||
                       std::llabs(onDisk.getLastWriteTime() - record.getLastWriteTime()) > kSameTimeSlack;
  return pending || changed;
}

bool ZrFsSyncEngine::holdsFileLeftIn(const std::unordered_set<std::wstring>& removing, const ZrFsInfo& record,
                                     bool sentToo, ZrFsInfo& onDisk) {
  if (!record.isFile() || record.isStub() || record.getFileKey().empty()) return false;
  if (ZrFsFileUtilities::lstatFsPath(record.getPath(), onDisk, m_context.disks) != ZR_FS_OK || !onDisk.isFile()) {
    return false;
  }
  int32_t status = ZrVolume::OK;
  const std::unique_ptr<ZrDatastoreObject> object = loadObject(record.getDsId(), status);
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  ZrDsId parent;
  if (group == nullptr || group->isDeleted() || !ZrFsSyncUtil::getParentDsId(*group, parent) ||
      removing.count(parent.getPath()) == 0) {
    return false;
  }
  if (sentToo) return true;
  const ZrFileInfo* version = group->getFileInfoByKey(record.getFileKey().c_str());
  return version != nullptr && !version->isPresentOnServer();
}

bool ZrFsSyncEngine::isJoinedIntoFolderOfItsName(const ZrFsInfo& folder) {
  std::unique_ptr<ZrFsInfo> parent;
  if (m_context.util == nullptr || m_context.db->get(folder.getPath().getParent(), parent) != 0 || parent == nullptr) {
    return false;
  }
  std::unique_ptr<ZrDatastoreObject> other;
  if (!m_context.util->findChildByName(parent->getDsId(), other, folder.getPath().getFileName(), folder.getDsId())) {
    return false;
  }
  return dynamic_cast<const ZrFolder*>(other.get()) != nullptr && !other->isDeleted() &&
         dsIdSortsFirst(other->getDsId(), folder.getDsId());
}

bool ZrFsSyncEngine::holdsStubsVersion(const ZrFsInfo& stub, const ZrFsInfo& onDisk) {
  int32_t loaded = ZrVolume::OK;
  std::unique_ptr<ZrDatastoreObject> object = loadObject(stub.getDsId(), loaded);
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  const ZrFileInfo* version =
      group == nullptr || stub.getFileKey().empty() ? nullptr : group->getFileInfoByKey(stub.getFileKey().c_str());
  // Short of the version, the file is taken for it, as before.
  if (version == nullptr) return true;
  std::wstring text;
  if (!stub.getPath().getCanonicalPath(text, m_context.disks)) return onDisk.getFileSize() == version->getTotalSize();
  return ZrFsVersionContents::compare(text, onDisk.getFileSize(), *version) != ZrFsVersionContents::Match::kDifferent;
}

ZrFsSyncEngine::LocalEdit ZrFsSyncEngine::keepLocalEdit(const std::wstring& prefix, const ZrFsInfo& record,
                                                        const wchar_t* what, RefusedCopy onRefusedCopy) {
  ZrFsInfo onDisk;
  if (!holdsLocalEdit(record, onDisk)) return LocalEdit::kNone;
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         prefix << L" at \"" << record.getPath() << L"\" " << what << L" while edited here: kept as a new file");
  if (!cacheUnsentVersion(prefix, record) && onRefusedCopy == RefusedCopy::kRetryUpdate &&
      m_context.retries != nullptr) {
    // Split off now, the file would hold the only copy of the version every
    // computer syncing the group waits for: file, record and held upload
    // stay as they are until the cache takes the copy.
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           prefix << L" at \"" << record.getPath() << L"\": left as it is until the cache takes its copy");
    m_context.retries->retryUpdate(record);
    return LocalEdit::kWaiting;
  }
  if (m_context.uploads != nullptr) m_context.uploads->remove(record.getDsId());
  (void)m_context.db->remove(record.getPath());
  handleAdd(record.getPath(), onDisk, nullptr);
  return LocalEdit::kKept;
}

bool ZrFsSyncEngine::cacheUnsentVersion(const std::wstring& prefix, const ZrFsInfo& record) {
  // A version made here for an edit is saved to the group (and so reaches
  // the service, as its newest) before its bytes follow from the file:
  // held back by the upload queue, or not sent yet. Once the file is
  // another object's, the provider no longer reads it for the group, and
  // every computer holding the group would wait for that version for ever.
  // A copy of the file goes up for it from the cache instead. (A group
  // removed for good has no one waiting.)
  if (m_context.cloudMover == nullptr || record.getFileKey().empty()) return true;
  int32_t status = ZrVolume::OK;
  std::unique_ptr<ZrDatastoreObject> object = loadObject(record.getDsId(), status);
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (group == nullptr) return true;
  const ZrFileInfo* version = group->getFileInfoByKey(record.getFileKey().c_str());
  if (version == nullptr || version->isPresentOnServer()) return true;
  const int copied = m_context.cloudMover->copySingleFileToCache(record.getFileKey(), record.getPath(), *group);
  if (copied == ZrFsCloudMoves::kMoved) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           prefix << L" at \"" << record.getPath() << L"\": version " << record.getFileKey()
                  << L" goes up from a copy in the cache");
    return true;
  }
  ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR,
             prefix << L" at \"" << record.getPath() << L"\": version " << record.getFileKey()
                    << L" never went up and the cache took no copy of it, status " << copied);
  // The statuses a move into the cache is tried again on.
  return copied != ZrFsCloudMoves::kRetry && copied != ZrFsCloudMoves::kNoCanonicalPath;
}

void ZrFsSyncEngine::handleRemove(std::unique_ptr<ZrDatastoreObject> object) {
  if (object == nullptr) return;
  // An update of the object that waited is dropped with it.
  forgetWaitsNotRenewed(object->getDsId().getPath(), m_handling + 1);
  if (m_context.roots != nullptr && m_context.roots->isWaitingForInitialSync()) return;
  std::unique_ptr<ZrFsInfo> record;
  if (m_context.db->getByDsId(object->getDsId(), record) != 0 || record == nullptr) return;
  if (record->isFile() && m_context.downloads != nullptr) m_context.downloads->cancelDownload(record->getDsId(), false);
  constexpr uint32_t kMetadataOnly = 0x1;
  if ((object->getDeleteFlags() & kMetadataOnly) != 0) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"[ds] remove " << record->getDsId() << L" at \"" << record->getPath() << L"\" metadata only: "
                           << object->getDeleteFlags());
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO, L"ZrFsSyncEngine::handleRemove removeFileRecord: " << record->getPath());
    (void)m_context.db->remove(record->getPath());
    if (!record->isFile()) {
      std::shared_ptr<const ZrFsLocalExclusionSet> nested;
      if (m_context.roots != nullptr) nested = m_context.roots->getNestedRootPaths(record->getPath());
      (void)m_context.db->deleteDescendants(record->getPath(), nested);
    }
    return;
  }
  removeLocalItem(*record);
}

void ZrFsSyncEngine::removeLocalItem(const ZrFsInfo& record) {
  const ZrDsId& id = record.getDsId();
  const ZrFsFilePath& path = record.getPath();
  const wchar_t* kind = record.isFile() ? L"file" : L"folder";
  ZrFileStat stat;
  const int status = ZrFsFileUtilities::statFsPath(path, stat, m_context.disks);
  if (status == 0) {
    // The object went for good elsewhere, but an edit made here never
    // reached it: in the recycle bin it would be lost to the synced folders
    // (and its upload with it). It stays and goes up as a new file.
    if (keepLocalEdit(L"[ds] remove " + id.getPath(), record, L"was removed elsewhere") != LocalEdit::kNone) return;
    // What stands at the place is the user's new item, the watcher not
    // having handed the replacement on yet: it is not the removed item and
    // stays out of the recycle bin. The removal waits until the
    // replacement has reached the engine, which settles it. A record of an
    // item not made on disk (a stub) is not compared: no change the watcher
    // hands on would end its wait.
    const bool madeOnDisk =
        record.getFsId() != ZrFsInfo::kStubFsId && record.getFsId() != ZrFsInfo::kFolderNotCreatedFsId;
    if (madeOnDisk &&
        (record.isFile() ? isReplacedFile(record, m_context.disks) : isReplacedFolder(record, m_context.disks))) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] remove " << id << L" at \"" << path << L"\": the " << kind
                             << L" there was replaced; waiting for the change");
      if (m_context.retries != nullptr) m_context.retries->retryRemove(record);
      return;
    }
    if (!record.isFile() && keepLocalEditsIn(record)) return;
    ZrFsExpectation expected;
    if (m_context.watcher != nullptr) expected = expectFsDelete(*m_context.watcher, path);
    std::wstring full;
    if (path.getCanonicalPath(full, m_context.disks) && ZrFsRecycler::moveToRecycleBin(full, false)) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] remove " << id << L" at \"" << path << L"\" moved " << kind << L" to recycle bin");
      removeRecordWithDescendants(record);
      return;
    }
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"[ds] remove " << id << L" at \"" << path << L"\" failed move " << kind
                           << L" to recycle bin: scheduling retry");
    withdrawExpectedFsEvent(expected);
    if (m_context.retries != nullptr) m_context.retries->retryRemove(record);
    return;
  }
  if (status == zr::kErrorFileNotFound || status == zr::kErrorPathNotFound) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO, L"[ds] remove " << id << L" at \"" << path << L"\" missing from disk");
    removeRecordWithDescendants(record);
    return;
  }
  if (status == ZrFsFileUtilities::kDriveNotMounted) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"[ds] unable to remove " << id << L" at \"" << path << L"\" disk is unmounted.");
    ZrFsInfo copy = record;
    markForRefresh(copy);
    return;
  }
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         L"[ds] remove " << id << L" at \"" << path << L"\" failed stat with error " << status << L": "
                         << zr::systemErrorText(status) << L": scheduling retry");
  if (m_context.retries != nullptr) m_context.retries->retryRemove(record);
}

bool ZrFsSyncEngine::keepLocalEditsIn(const ZrFsInfo& folder, Leaving leaving) {
  const bool throughMover = leaving == Leaving::kThroughCloudMover;
  const std::wstring prefix = (throughMover ? L"[ds] update folder " : L"[ds] remove ") + folder.getDsId().getPath();
  const wchar_t* const what = throughMover ? L"left the synced folders" : L"was removed elsewhere";
  // The folder's removal may come before the removals of its files, after
  // them (an edited file kept already as a new file, not saved yet) or
  // alone. Gone to the recycle bin whole, or to the cloud mover (whose
  // cache takes only the recorded versions, the rest going to the trash),
  // the folder would take the edits with it, their records and their
  // uploads: they would be nowhere but there. So would what is on disk
  // below with no record at all (made while the engine was not looking,
  // or not taken in yet). Walked folders before what they hold: the
  // records below the folder, the files among them whose contents never
  // went up, and the items with no record.
  std::vector<ZrFsInfo> below;
  std::vector<std::pair<ZrFsInfo, ZrFsInfo>> edited;
  std::vector<ZrFsInfo> unrecorded;
  std::vector<ZrFsFilePath> folders{folder.getPath()};
  // Removed elsewhere, the folder may still hold groups the other computer
  // never heard of: it removed the folder, not them. A file made here whose
  // bytes never went up has them nowhere else; when the folder was joined
  // into another of its name, every group left in it is one that computer
  // did not take along, seen by no computer now.
  std::unordered_set<std::wstring> removing{folder.getDsId().getPath()};
  const bool joined = !throughMover && isJoinedIntoFolderOfItsName(folder);
  // An item the user replaced here by one of the other kind (a file by a
  // folder, a folder by a file), the news not handed on yet: what stands at
  // its place is new, taken as an item with no record; the record goes.
  std::vector<ZrFsInfo> replaced;
  for (size_t next = 0; next < folders.size(); ++next) {
    std::vector<ZrFsInfo> children;
    if (m_context.db->getChildren(folders[next], children) != 0) continue;
    std::erase_if(children, [&](const ZrFsInfo& child) {
      ZrFsInfo onDisk;
      if (child.isStub() || (m_context.roots != nullptr && m_context.roots->isMonitoredRoot(child.getDsId())) ||
          ZrFsFileUtilities::lstatFsPath(child.getPath(), onDisk, m_context.disks) != ZR_FS_OK ||
          onDisk.isFile() == child.isFile()) {
        return false;
      }
      replaced.push_back(child);
      return true;
    });
    listUnrecordedItems(folders[next], children, unrecorded);
    for (ZrFsInfo& child : children) {
      // A synced root below keeps its record and its place.
      if (m_context.roots != nullptr && m_context.roots->isMonitoredRoot(child.getDsId())) continue;
      ZrFsInfo onDisk;
      const bool unsaved = (child.getRecoFlags() & ZrFsInfo::kFirstSavePending) != 0 && child.isFile() &&
                           ZrFsFileUtilities::lstatFsPath(child.getPath(), onDisk, m_context.disks) == ZR_FS_OK &&
                           onDisk.isFile();
      if (unsaved || holdsLocalEdit(child, onDisk) ||
          (!throughMover && holdsFileLeftIn(removing, child, joined, onDisk))) {
        edited.emplace_back(std::move(child), onDisk);
        continue;
      }
      if (!child.isFile()) {
        folders.push_back(child.getPath());
        removing.insert(child.getDsId().getPath());
      }
      below.push_back(std::move(child));
    }
  }
  // The files below go to the recycle bin with the folder (or each alone):
  // first the versions of this computer that the groups moved out of it
  // elsewhere still wait for.
  if (!throughMover && !cacheUnsentVersionsMovedOut(prefix, folder, below)) {
    if (m_context.retries != nullptr) m_context.retries->retryRemove(folder);
    return true;
  }
  if (edited.empty() && unrecorded.empty()) return false;
  // The edits leave their groups: a version of this computer whose bytes
  // never went up goes from a copy in the cache, taken before anything
  // changes. A group moved elsewhere may be brought back, and every
  // computer holding it would wait for that version: while the cache
  // refuses a copy, the folder stays as it is and its update comes again.
  // (A group removed for good has no one waiting.)
  for (const auto& [record, onDisk] : edited) {
    if ((record.getRecoFlags() & ZrFsInfo::kFirstSavePending) != 0) continue;
    if (!cacheUnsentVersion(prefix, record) && throughMover && m_context.retries != nullptr) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             prefix << L" at \"" << folder.getPath() << L"\": left as it is until the cache takes its copy of \""
                    << record.getPath() << L"\"");
      m_context.retries->retryUpdate(folder);
      return true;
    }
  }
  // Nothing is left for a retry now: the replaced items' records go.
  for (const ZrFsInfo& record : replaced) removeRecordWithDescendants(record);
  // What is kept and the folders on its way, by their munged paths below
  // the folder's: each item's way up ends where an earlier one's joined it.
  std::unordered_set<std::wstring> holding;
  const auto holdOnTheWayTo = [&](const ZrFsFilePath& path) {
    for (ZrFsFilePath above = path; folder.getPath().isPathPrefixOf(above) && !(above == folder.getPath());
         above = above.getParent()) {
      if (!holding.insert(folder.getPath().getRelativePath(above)).second) break;
    }
  };
  for (const auto& [record, onDisk] : edited) holdOnTheWayTo(record.getPath());
  for (const ZrFsInfo& item : unrecorded) holdOnTheWayTo(item.getPath());
  const auto holdsEdit = [&](const ZrFsFilePath& path) {
    return holding.count(folder.getPath().getRelativePath(path)) != 0;
  };
  const auto isKeptFolder = [&](const ZrFsFilePath& path) { return path == folder.getPath() || holdsEdit(path); };
  // What else the folder held goes as the folder's leaving would take it:
  // to the recycle bin or through the cloud mover, a folder with what is in
  // it.
  std::vector<ZrFsInfo> kept{folder};
  std::set<std::wstring> sentOff;
  for (const ZrFsInfo& item : below) {
    if (!item.isFile() && holdsEdit(item.getPath())) {
      kept.push_back(item);
    } else if (isKeptFolder(item.getPath().getParent())) {
      sentOff.insert(item.getDsId().getPath());
      if (throughMover) {
        leaveThroughCloudMover(item);
      } else {
        removeLocalItem(item);
      }
    }
  }
  // The group's upload is withdrawn. A file not saved yet takes its parent
  // from its place at its first save, and stays as it is.
  for (const auto& [record, onDisk] : edited) {
    if ((record.getRecoFlags() & ZrFsInfo::kFirstSavePending) != 0) continue;
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           prefix << L" at \"" << record.getPath() << L"\" " << what << L" with its folder while edited here: "
                  << L"kept as a new file");
    if (m_context.uploads != nullptr) m_context.uploads->remove(record.getDsId());
    (void)m_context.db->remove(record.getPath());
  }
  // The folders on their way are this computer's new folders, made before
  // what they hold; none of the objects leaving goes into them.
  // What was sent off and is still recorded (its move into the cache or
  // its recycling waits for a retry) left with the folder there, and the
  // new folders do not take it in.
  for (const ZrFsInfo& record : kept) (void)m_context.db->remove(record.getPath());
  m_leavingWithKeptFolder = std::move(sentOff);
  for (const ZrFsInfo& record : kept) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           prefix << L" at \"" << record.getPath() << L"\" holds edits made here: the folder " << record.getDsId()
                  << L" there is kept as a new folder");
    ZrFsInfo onDisk;
    if (ZrFsFileUtilities::lstatFsPath(record.getPath(), onDisk, m_context.disks) != ZR_FS_OK) onDisk = ZrFsInfo();
    handleAdd(record.getPath(), onDisk, nullptr);
  }
  m_leavingWithKeptFolder.clear();
  for (const auto& [record, onDisk] : edited) {
    if ((record.getRecoFlags() & ZrFsInfo::kFirstSavePending) == 0) handleAdd(record.getPath(), onDisk, nullptr);
  }
  for (const ZrFsInfo& item : unrecorded) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           prefix << L" at \"" << item.getPath() << L"\" " << what << L" with its folder, never synced: "
                  << L"kept as a new " << (item.isFile() ? L"file" : L"folder"));
    handleAdd(item.getPath(), item, nullptr);
  }
  return true;
}

bool ZrFsSyncEngine::cacheUnsentVersionsMovedOut(const std::wstring& prefix, const ZrFsInfo& folder,
                                                 const std::vector<ZrFsInfo>& below) {
  // A file recorded below whose group another computer moved out of the
  // folder, the move not brought here yet, belongs where the group went:
  // when its record names a version made here whose bytes never went up,
  // every computer holding the group waits for them, and in the recycle
  // bin the file is lost to it. A group removed with the folder, or still
  // in it, has no one waiting.
  if (m_context.cloudMover == nullptr) return true;
  std::unordered_set<std::wstring> leaving{folder.getDsId().getPath()};
  for (const ZrFsInfo& item : below) {
    if (!item.isFile()) leaving.insert(item.getDsId().getPath());
  }
  for (const ZrFsInfo& item : below) {
    if (!item.isFile() || item.isStub() || item.getFileKey().empty()) continue;
    int32_t status = ZrVolume::OK;
    const std::unique_ptr<ZrDatastoreObject> object = loadObject(item.getDsId(), status);
    ZrDsId parent;
    if (object == nullptr || !ZrFsSyncUtil::getParentDsId(*object, parent) || leaving.count(parent.getPath()) != 0) {
      continue;
    }
    if (!cacheUnsentVersion(prefix, item)) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             prefix << L" at \"" << folder.getPath() << L"\": left as it is until the cache takes its copy of \""
                    << item.getPath() << L"\", moved elsewhere to " << parent);
      return false;
    }
  }
  return true;
}

void ZrFsSyncEngine::listUnrecordedItems(const ZrFsFilePath& folder, const std::vector<ZrFsInfo>& children,
                                         std::vector<ZrFsInfo>& unrecorded) {
  // By the munged names, as the volume compares them.
  std::unordered_set<std::wstring> recorded;
  for (const ZrFsInfo& child : children) recorded.insert(folder.getRelativePath(child.getPath()));
  std::shared_ptr<const ZrFsLocalExclusionSet> nested;
  if (m_context.roots != nullptr) nested = m_context.roots->getNestedRootPaths(folder);
  std::unique_ptr<ZrFsLocalExclusionSet> excluded;
  if (m_context.watcher != nullptr) excluded = m_context.watcher->getLocalExclusionSet(folder);
  // The folders with no record are walked on disk alone, before what they
  // hold; a folder the user keeps out of the sync, a nested root and what
  // the file system refuses (a link) are left as they are.
  std::vector<ZrFsFilePath> folders{folder};
  for (size_t next = 0; next < folders.size(); ++next) {
    std::wstring text;
    std::vector<std::wstring> names;
    if (!folders[next].getCanonicalPath(text, m_context.disks) || ZrFileOp::listDirectoryNames(text, names) != 0) {
      continue;
    }
    std::sort(names.begin(), names.end());
    for (const std::wstring& name : names) {
      const ZrFsFilePath path(folders[next], name);
      if (next == 0 && recorded.count(folder.getRelativePath(path)) != 0) continue;
      if ((excluded != nullptr && excluded->isExcluded(path)) || (nested != nullptr && nested->isExcluded(path))) {
        continue;
      }
      ZrFsInfo onDisk;
      if (ZrFsFileUtilities::lstatFsPath(path, onDisk, m_context.disks) != ZR_FS_OK) continue;
      if (!onDisk.isFile()) folders.push_back(path);
      unrecorded.push_back(std::move(onDisk));
    }
  }
}

void ZrFsSyncEngine::leaveThroughCloudMover(const ZrFsInfo& item) {
  if (!item.isFile()) {
    ZrFsInfo onDisk;
    const ZrFsStatus status = ZrFsFileUtilities::lstatFsPath(item.getPath(), onDisk, m_context.disks);
    m_context.cloudMover->execute(status == ZR_FS_OK || status == ZR_FS_EXCLUDED ? folderToMoveOut(item, onDisk)
                                                                                 : item);
    return;
  }
  int32_t loaded = ZrVolume::OK;
  std::unique_ptr<ZrDatastoreObject> object = loadObject(item.getDsId(), loaded);
  if (auto* group = dynamic_cast<ZrFileGroup*>(object.get())) {
    handleUpdateGraveyardFile(*group);
    return;
  }
  // No group to take the file's version into the cache: its bytes are
  // this computer's alone, and they stay to go up as a new file.
  ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR,
             L"[ds] update " << item.getDsId() << L" at \"" << item.getPath() << L"\" left the synced folders with "
                             << L"no group, status " << loaded << L": kept as a new file");
  ZrFsInfo onDisk;
  const ZrFsStatus status = ZrFsFileUtilities::lstatFsPath(item.getPath(), onDisk, m_context.disks);
  (void)m_context.db->remove(item.getPath());
  if (status == ZR_FS_OK && onDisk.isFile() && !item.isStub()) handleAdd(item.getPath(), onDisk, nullptr);
}

void ZrFsSyncEngine::removeRecordWithDescendants(const ZrFsInfo& record) {
  (void)m_context.db->remove(record.getPath());
  if (record.isFile()) return;
  // The records below a folder that left its place name places that hold
  // nothing now (a move to the recycle bin tells the watcher of the folder
  // alone): left, they would take a new item the user makes there for the
  // removed object. Those of nested roots are the roots' own.
  std::shared_ptr<const ZrFsLocalExclusionSet> nested;
  if (m_context.roots != nullptr) nested = m_context.roots->getNestedRootPaths(record.getPath());
  (void)m_context.db->deleteDescendants(record.getPath(), nested);
}

void ZrFsSyncEngine::handleUpdateFolder(ZrFolder& folder, const ZrDsId& parentId) {
  const ZrDsId id = folder.getDsId();
  const std::wstring name = folder.getLocalName();
  {
    // An item waiting for this folder stops waiting once the folder's
    // update has been handled, made here or not.
    std::unique_ptr<ZrFsInfo> own;
    if (m_context.db->getByDsId(id, own) != 0 || own == nullptr) {
      if (m_unmadeFolderUpdates.size() >= kFolderUpdatesKept) m_unmadeFolderUpdates.clear();
      int64_t& clch = m_unmadeFolderUpdates[id.getPath()];
      clch = std::max(clch, folder.getClch());
    } else {
      m_unmadeFolderUpdates.erase(id.getPath());
    }
  }
  std::unique_ptr<ZrFsInfo> parent;
  if (m_context.db->getByDsId(parentId, parent) != 0 || parent == nullptr) {
    if (!waitsForParentFolder(folder, parentId)) handleUpdateFolderWithoutParent(folder, parentId);
    return;
  }
  ZrFsFilePath target;
  if (!safeTarget(id, parent->getPath(), name, target)) return;
  std::unique_ptr<ZrFsInfo> atTarget;
  if (m_context.db->get(target, atTarget) != 0) atTarget.reset();
  if (atTarget != nullptr && atTarget->getFsId() != ZrFsInfo::kFolderNotCreatedFsId) {
    if (atTarget->getDsId() != id) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] update folder " << id << L" name conflicts with " << (atTarget->isFile() ? L"file " : L"folder ")
                                    << atTarget->getDsId() << L" at \"" << target << L"\"");
      handleUpdateConflictFolder(folder, *atTarget);
      return;
    }
    std::wstring canonical;
    if (!atTarget->getPath().getCanonicalPath(canonical, m_context.disks)) {
      ZR_LOG_LOC(
          dsHandlersLog(), ZR_LOG_ERROR,
          L"[ds] update folder " << id << L" at \"" << target << L"\" in ds and fsdb, failed to get canonical path");
      markForRefresh(*atTarget);
      return;
    }
    // The folder's attributes are its own: a new item the user put in its
    // place keeps those it has.
    const bool replaced = isReplacedFolder(*atTarget, m_context.disks);
    if (!replaced) applyDatastoreAttributes(folder, *atTarget, atTarget->getPath());
    const std::wstring oldName = dsLastComponent(canonical);
    if (oldName != name) {
      // The names match only without regard to case: the folder on disk
      // takes the datastore's spelling.
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] update folder " << id << L" at \"" << canonical << L"\" in ds and fsdb was case-changed from \""
                                    << oldName << L"\" to \"" << name << L"\"");
      if (replaced) {
        // The user's new item at the place would take the folder's new
        // spelling: the update waits for the replacement, as a rename does.
        ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
               L"[ds] update folder " << id << L" at \"" << canonical
                                      << L"\": the folder there was replaced; waiting for the change");
        if (m_context.retries != nullptr) m_context.retries->retryUpdate(*atTarget);
        return;
      }
      const ZrFsFilePath old = atTarget->getPath();
      const int status = moveOwnItem(old, target);
      if (status == 0) {
        atTarget->setPath(target);
        (void)m_context.db->saveFileRecord(*atTarget);
      } else {
        if (status == ZrFsFileUtilities::kDriveNotMounted) {
          ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
                 L"[ds] unable to update folder " << id << L" at \"" << canonical
                                                  << L"\" in ds and fsdb was case-changed from \"" << oldName
                                                  << L"\" to \"" << name << L"\". disk is unmounted.");
          markForRefresh(*atTarget);
          return;
        }
      }
    } else {
      ZR_LOG(dsHandlersLog(), ZR_LOG_DEBUG1, L"[ds] update folder " << id << L" in sync at \"" << canonical << L"\"");
    }
    if (m_mergedFolders.erase(id) != 0) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] update folder " << id << L" at \"" << canonical << L"\" needs to be reconciled with datastore");
      m_context.query->executeSubfolderChildrenQuery(id, target);
    }
    return;
  }
  std::unique_ptr<ZrFsInfo> own;
  if (m_context.db->getByDsId(id, own) != 0) own.reset();
  const bool mapped = !m_context.tempMappedFolders.isEmpty() && m_context.tempMappedFolders.isPathPrefixOf(target);
  // A shared folder of another user, mapped as a root of its own, that now
  // lies inside a synced folder is synced through that folder from now on.
  const ZrDsId workspace = m_context.localWorkspaceId ? m_context.localWorkspaceId() : ZrDsId();
  const bool nestedShared = own != nullptr && own->getFsId() != ZrFsInfo::kFolderNotCreatedFsId &&
                            id.getBucketId() != workspace.getBucketId() && m_context.roots != nullptr &&
                            m_context.roots->isMonitoredRoot(id);
  if (nestedShared) {
    m_context.roots->unmapSharedFolder(id);
    if (m_context.publisher != nullptr) {
      ZrDsId outer;
      m_context.roots->findMonitoredRoot(id, false, outer);
      m_context.publisher->showSharedFolderNestedMessage(id.getPath(), outer.getPath());
    }
  }
  if (own == nullptr || own->getFsId() == ZrFsInfo::kFolderNotCreatedFsId || nestedShared) {
    if (mapped) return;
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"[ds] update folder " << id << L" not in fsdb needs mkdir at \"" << target << L"\"");
    ZrFsExpectation expected;
    if (m_context.watcher != nullptr) expected = expectFsAdd(*m_context.watcher, target);
    const int status = ZrFsFileUtilities::mkdirFsPath(target, false, m_context.disks);
    if (status != 0) withdrawExpectedFsEvent(expected);
    if (status == ZrFsFileUtilities::kDriveNotMounted) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] unable to mkdir for folder " << id << L" at \"" << target << L"\". disk is unmounted.");
      if (own != nullptr) {
        markForRefresh(*own);
      } else if (m_context.content != nullptr) {
        m_context.content->addFolderStub(target, id);
      }
      return;
    }
    if (status == zr::kErrorFileNotFound || status == zr::kErrorPathNotFound) {
      // The parent's record names a place the parent has left (moved or
      // removed here, its event not handed on yet): the update is replayed
      // once that is done, as a file's is, or the folder never comes. When
      // no news of it ever comes, the parent is made again.
      const std::unique_ptr<ZrFsInfo> gone = topmostGoneFolder(*parent);
      const bool remade = gone != nullptr && hasWaitedForNewsOf(id, *gone, Unheard::kGone) && remakeGoneFolder(*gone);
      if (!remade) {
        ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
               L"[ds] update folder " << id << L" named \"" << name << L"\" waiting for parent " << parentId
                                      << L" at \"" << parent->getPath() << L"\"");
      }
      if (m_context.retries != nullptr) m_context.retries->retryUpdateById(id);
      return;
    }
    if (status != 0 && status != zr::kEexist) {
      ZR_LOG_LOC(
          dsHandlersLog(), ZR_LOG_ERROR,
          L"failed mkdir at \"" << target << L"\" with error " << status << L": " << zr::systemErrorText(status));
      return;
    }
    ZrFsInfo record;
    const ZrFsStatus found = ZrFsFileUtilities::lstatFsPath(target, record, m_context.disks);
    if (status == zr::kEexist && found == ZR_FS_EXCLUDED) {
      // An item the engine never syncs holds the name (a link the user
      // made): no event of it will free the name, so the folder is made at
      // a free name beside it, as a file's version is.
      makeFolderBesideUnsyncedItem(folder, parentId, target);
      return;
    }
    if (status == zr::kEexist && found == ZR_FS_NOT_FOUND) {
      // What held the name is gone again (removed or renamed before the
      // watcher handed it on, so no add of it at the name will come): the
      // update is tried again, and the folder is made at the free name.
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] update folder " << id << L": \"" << target << L"\" was taken and is free again; trying again");
      if (m_context.retries != nullptr) m_context.retries->retryUpdateById(id);
      return;
    }
    if (status == zr::kEexist && (found != ZR_FS_OK || (record.getAttributes() & ZrFsInfo::kAttributeDirectory) == 0)) {
      // A file the watcher has not handed on yet holds the name: it is left
      // as it is, and so is the folder; the file's add moves it aside and
      // replays the folder's update. The update is tried again as well: a
      // file no add will come for (a release's, put in place as its item
      // went, on its way to the trash) leaves the name free without one.
      ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR, L"\"" << target << L"\" of folder " << id << L" is no folder");
      if (m_context.retries != nullptr) m_context.retries->retryUpdateById(id);
      return;
    }
    if (found != ZR_FS_OK) {
      ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR, L"stat failed at \"" << target << L"\" for newly added folder " << id);
      record = ZrFsInfo();
      record.setPath(target);
      record.setAttributes(ZrFsInfo::kAttributeDirectory);
      record.setFileSize(0);
    }
    record.setDsId(id);
    record.setRecoFlags(record.getRecoFlags() | ZrFsInfo::kReconcileChildren);
    (void)m_context.db->saveFileRecord(record);
    applyDatastoreAttributes(folder, record, target);
    m_context.query->executeSubfolderChildrenQuery(id, target);
    return;
  }
  if (mapped) {
    moveFolderOutToCache(folder, parentId, *own, false);
    return;
  }
  const ZrFsFilePath old = own->getPath();
  if (isReplacedFolder(*own, m_context.disks) && !hasWaitedForNewsOf(id, *own, Unheard::kReplaced)) {
    // What stands at the old place is the user's new item, not the folder:
    // moved, it would take the folder's record and name. The folder is as
    // good as gone from its place, and the update waits, as for a folder
    // not found there, until the replacement (the folder's delete and the
    // new item's add) has reached the engine.
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"[ds] update folder " << id << L" moved from \"" << old << L"\" to \"" << target
                                  << L"\": the folder there was replaced; waiting for the change");
    if (m_context.retries != nullptr) m_context.retries->retryUpdate(*own);
    return;
  }
  if (isReplacedFolder(*own, m_context.disks)) {
    // A folder made anew in its place that no news of a replacement will
    // ever settle (the start-up pass kept the record of the one it
    // replaced, items recorded in it missing): it is the folder from now
    // on, as it would be had it held them all, and moves with what it
    // holds. The missing items' records move along, and nothing of them
    // is deleted.
    ZrFsInfo onDisk;
    if (ZrFsFileUtilities::lstatFsPath(old, onDisk, m_context.disks) == ZR_FS_OK) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] update folder " << id << L" at \"" << old << L"\": the folder made anew there takes its place");
      ZrFsInfo::copyFields(onDisk, *own, ZrFsInfo::kFieldFsId | ZrFsInfo::kFieldCreationTime);
      (void)m_context.db->saveFileRecord(*own);
    }
  }
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         L"[ds] update folder " << id << L" moved from \"" << old << L"\" to \"" << target << L"\"");
  const int status = moveOwnItem(old, target);
  if (status != 0) {
    if (status == ZrFsFileUtilities::kDriveNotMounted) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"unable to move from \"" << old << L"\" to \"" << target << L"\". disk is unmounted.");
      markForRefresh(*own);
    } else if (movesFromOrIntoGoneFolder(id, *own, *parent)) {
      // Gone from its place, or moving into a folder gone, with no news of
      // it ever to come: what is gone is made again, the folder's items
      // brought down into it.
    } else if (m_context.retries != nullptr) {
      m_context.retries->retryUpdate(*own);
    }
    return;
  }
  ZrFsInfo moved;
  if (ZrFsFileUtilities::lstatFsPath(target, moved, m_context.disks) == ZR_FS_OK) {
    ZrFsInfo::copyFields(moved, *own, kStatFields);
  } else {
    ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR, L"stat failed at \"" << target << L"\" for newly moved folder " << id);
    own->setPath(target);
  }
  (void)m_context.db->saveFileRecord(*own);
  (void)m_context.db->renameDescendants(old, target);
  own->setRecoFlags(own->getRecoFlags() | ZrFsInfo::kReconcileChildren);
  (void)m_context.db->saveFileRecord(*own);
  m_context.query->executeSubfolderChildrenQuery(id, target);
  // A scan queued for the folder or below it (of a folder just made there,
  // whose files the engine has not heard of yet) finds nothing at the old
  // place: the folder is scanned where it is now.
  if (m_context.scanner != nullptr) m_context.scanner->scheduleScan(target);
}

void ZrFsSyncEngine::makeFolderBesideUnsyncedItem(ZrFolder& folder, const ZrDsId& parentId,
                                                  const ZrFsFilePath& target) {
  const ZrDsId id = folder.getDsId();
  std::wstring newName;
  if (m_conflictNames.generateConflictName(folder.getLocalName(), parentId, target.getParent(), ZrDsId(), newName,
                                           ZrDsId()) != ZrFsConflictNames::kNameFound) {
    // Tried again, the folder is made at its name once the item is gone.
    ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR,
               L"[ds] update folder " << id << L": \"" << target << L"\" is no folder and no free name was found");
    if (m_context.retries != nullptr) m_context.retries->retryUpdateById(id);
    return;
  }
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         L"[ds] update folder " << id << L": \"" << target << L"\" is an item never synced; renaming the folder to \""
                                << newName << L"\"");
  (void)ZrFsSyncUtil::setObjectName(newName, folder);
  (void)folder.updateLocalName();
  m_context.query->saveToLocalVolume(folder);
  // The new name is free: the folder is made there.
  handleUpdateFolder(folder, parentId);
}

void ZrFsSyncEngine::handleUpdateFolderWithoutParent(ZrFolder& folder, const ZrDsId& parentId) {
  const ZrDsId id = folder.getDsId();
  std::unique_ptr<ZrFsInfo> own;
  if (m_context.db->getByDsId(id, own) != 0 || own == nullptr) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_DEBUG2,
           L"[ds] update folder " << id << L" named \"" << folder.getLocalName()
                                  << L"\" not in fsdb, nor is its parent " << parentId);
    return;
  }
  if ((own->getRecoFlags() & ZrFsInfo::kMoveToCache) != 0) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"[ds] update folder " << id << L" in fsdb at \"" << own->getPath() << L"\" parented to " << parentId
                                  << L" needs move to cache (reconciliation flag)");
    if (m_context.cloudMover != nullptr) m_context.cloudMover->execute(*own);
    return;
  }
  // A folder moved where this computer syncs nothing (the deleted items,
  // a folder not mapped here) leaves the synced tree for the cache.
  moveFolderOutToCache(folder, parentId, *own, true);
}

void ZrFsSyncEngine::moveFolderOutToCache(const ZrFolder& folder, const ZrDsId& parentId, const ZrFsInfo& record,
                                          bool sharedStays) {
  const ZrDsId id = folder.getDsId();
  const ZrFsFilePath& path = record.getPath();
  ZrFsInfo onDisk;
  const int status = ZrFsFileUtilities::lstatFsPath(path, onDisk, m_context.disks);
  if (status == ZR_FS_OK || status == ZR_FS_EXCLUDED) {
    if (sharedStays && folder.hasPermissionSet(ZrCollection::kShareFolderPermsKey) &&
        !m_context.tempMappedFolders.isEmpty() && m_context.tempMappedFolders.isPathPrefixOf(path)) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] update folder " << id << L" parented to " << parentId << L" is a monitored shared and is left in \""
                                    << path << L"\"");
      return;
    }
    if (m_context.roots != nullptr && m_context.roots->isMonitoredRoot(id)) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] update folder " << id << L" parented to " << parentId << L" is a monitored root and is left in \""
                                    << path << L"\"");
      return;
    }
    if (waitsForChangesBelow(record)) return;
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"[ds] update folder " << id << L" parented to " << parentId << L" needs move to cache from \"" << path
                                  << L"\"");
    if (m_context.cloudMover == nullptr || keepsLocalEditsFromMover(record)) return;
    m_context.cloudMover->execute(folderToMoveOut(record, onDisk));
    return;
  }
  if (status == ZR_FS_NOT_FOUND) {
    // A folder that stood here is gone from its recorded place: deleted
    // here too, or moved with a folder above it, the watcher not having
    // handed that on yet. The update waits for the change: found at its
    // new place, the folder leaves from there with what was made in it
    // since (left alone, those items would go up into a folder no other
    // computer has); deleted, its record goes and the retry ends there.
    const bool waits = record.getFsId() > 0 && m_context.retries != nullptr;
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"[ds] update folder " << id << L" parented to " << parentId << L" missing on disk at \"" << path << L"\""
                                  << (waits ? L": waiting for the change" : L""));
    if (waits) m_context.retries->retryUpdate(record);
    return;
  }
  ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR,
             L"[ds] update folder " << id << L" parented to " << parentId << L" failed stat at \"" << path << L"\": "
                                    << getFsStatusName(status));
}

bool ZrFsSyncEngine::keepsLocalEditsFromMover(const ZrFsInfo& record) {
  // A move under way has its folder in the mover's area already, and one
  // the user replaced here leaves the new item where it is: the mover
  // settles both.
  if (record.isFile() || (record.getRecoFlags() & ZrFsInfo::kMoveToCache) != 0 ||
      isReplacedFolder(record, m_context.disks)) {
    return false;
  }
  ZrFsInfo onDisk;
  if (ZrFsFileUtilities::lstatFsPath(record.getPath(), onDisk, m_context.disks) != ZR_FS_OK) return false;
  return keepLocalEditsIn(record, Leaving::kThroughCloudMover);
}

bool ZrFsSyncEngine::waitsForChangesBelow(const ZrFsInfo& record) {
  std::wstring folderText;
  const bool queued = m_context.watcher != nullptr && record.getPath().getCanonicalPath(folderText, m_context.disks) &&
                      !folderText.empty() &&
                      !m_context.watcher->getQueuedEventPaths(record.getPath(), folderText).empty();
  return waitsForWatcher(m_changesBelowWaits, record, queued, L"the changes below it still queued");
}

void ZrFsSyncEngine::handleUpdateConflictFolder(ZrFolder& folder, ZrFsInfo& record) {
  if (record.isFile()) {
    // The file at the name is put aside under a conflict name once its
    // object meets the folder's: the folder's update waits for the name, or
    // the folder would stay at its old name here for good.
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"name conflict between file " << record.getDsId() << L" and folder " << folder.getDsId()
                                          << L": the folder's update waits for the name");
    if (m_context.retries != nullptr) m_context.retries->retryUpdateById(folder.getDsId());
    return;
  }
  // The incoming folder may have a folder of its own here too, at another
  // path (renamed or moved onto this name on the other computer): its items
  // join the folder at the name, or they would stay behind at the old path
  // under a folder the datastore no longer has there.
  std::unique_ptr<ZrFsInfo> own;
  if (m_context.db->getByDsId(folder.getDsId(), own) != 0 || own == nullptr || own->isFile() ||
      own->getFsId() == ZrFsInfo::kFolderNotCreatedFsId || own->getPath() == record.getPath() ||
      own->getPath().isPathPrefixOf(record.getPath())) {
    own.reset();
  }
  // The folder whose id sorts first survives and takes the other's
  // children; the other is removed.
  const bool incomingFirst = dsIdSortsFirst(folder.getDsId(), record.getDsId());
  const ZrDsId winner = incomingFirst ? folder.getDsId() : record.getDsId();
  const ZrDsId loser = incomingFirst ? record.getDsId() : folder.getDsId();
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO, L"moving all children of " << loser << L" to " << winner);
  {
    DsReparentListener reparent(*m_context.query, loser, winner);
    m_context.query->executeChildrenQuery(loser, &reparent);
    // Waits for the children delivered so far.
    reparent.shutdown();
  }
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO, L"deleting folder " << loser);
  const int32_t status = m_context.query->getFsSession()->removeRecord(loser);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(dsHandlersLog(), ZR_LOG_ERROR, L"deleting folder " << loser << L" failed with status " << status);
  }
  if (loser == record.getDsId()) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO, L"replacing fsdb entry for " << loser << L" with " << winner);
    record.setDsId(winner);
    record.setRecoFlags(record.getRecoFlags() | ZrFsInfo::kReconcileChildren);
    (void)m_context.db->saveFileRecord(record);
    // The winner's own items reached this computer while it had no record
    // of the folder, and were passed over: they come again, as for a
    // folder just made here.
    m_context.query->executeSubfolderChildrenQuery(winner, record.getPath());
  }
  if (own != nullptr && !moveFolderEntriesInto(*own, record)) takeInLeftFolder(*own);
}

bool ZrFsSyncEngine::joinedPlace(const ZrFsFilePath& old, const ZrFsInfo& into, const ZrDsId& id, ZrFsFilePath& moved,
                                 std::wstring& newName) {
  const ZrFsFilePath& to = into.getPath();
  moved = ZrFsFilePath(to, old.getFileName());
  newName.clear();
  // A name already taken in the folder keeps its item; this one comes in
  // under a conflict name, in the datastore too. Left behind, it would
  // stay in a folder no other computer has (whose record the join may
  // have taken over), never synced again.
  std::unique_ptr<ZrFsInfo> taken;
  ZrFsInfo onDisk;
  if ((m_context.db->get(moved, taken) != 0 || taken == nullptr) &&
      ZrFsFileUtilities::lstatFsPath(moved, onDisk, m_context.disks) == ZR_FS_NOT_FOUND) {
    return true;
  }
  if (m_conflictNames.generateConflictName(old.getFileName(), into.getDsId(), to, ZrDsId(), newName, id) !=
      ZrFsConflictNames::kNameFound) {
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
           L"[ds] unable to move \"" << old << L"\" into \"" << to << L"\": its name is taken, and no other is free");
    return false;
  }
  moved = ZrFsFilePath(to, newName);
  return true;
}

bool ZrFsSyncEngine::moveFolderEntriesInto(const ZrFsInfo& from, const ZrFsInfo& into) {
  const ZrFsFilePath& to = into.getPath();
  std::vector<ZrFsInfo> children;
  if (m_context.db->getChildren(from.getPath(), children) != 0) return false;
  bool left = false;
  for (ZrFsInfo& child : children) {
    const ZrFsFilePath old = child.getPath();
    ZrFsInfo onDisk;
    const bool nothingOnDisk = ZrFsFileUtilities::lstatFsPath(old, onDisk, m_context.disks) == ZR_FS_NOT_FOUND;
    if (nothingOnDisk && !child.isStub()) {
      // The item has left its recorded place (renamed or deleted here, the
      // watcher's news of it or the start-up pass still to come): nothing of
      // it stays behind. Its record stays where that news finds it; the item
      // itself, renamed within the folder, goes along with what is not taken
      // in yet and is known again by its file id. Taken for an item left
      // behind, it would keep the folder, and what is made in it since, here
      // for good, under a record the join has taken over.
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] \"" << old << L"\" of " << child.getDsId() << L" is no longer there: not moved into \"" << to
                        << L"\"");
      continue;
    }
    ZrFsFilePath moved;
    std::wstring newName;
    if (!joinedPlace(old, into, child.getDsId(), moved, newName)) {
      left = true;
      continue;
    }
    // A stub has nothing on disk to move yet: its download comes to the
    // place its record names, which moves into the folder.
    if (!nothingOnDisk) {
      const int status = moveOwnItem(old, moved);
      if (status != 0) {
        ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
               L"[ds] unable to move \"" << old << L"\" into \"" << to << L"\" with error " << status);
        left = true;
        continue;
      }
    }
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO, L"[ds] moved \"" << old << L"\" to \"" << moved << L"\"");
    child.setPath(moved);
    (void)m_context.db->saveFileRecord(child);
    if (!child.isFile()) (void)m_context.db->renameDescendants(old, moved);
    // An item not saved yet takes its name from its place at its first save.
    if (!newName.empty() && (child.getRecoFlags() & ZrFsInfo::kFirstSavePending) == 0) {
      m_context.util->renameObject(child.getDsId(), newName);
    }
  }
  if (left) return false;
  // What the engine has not taken in yet (a file made here whose add is
  // still to come) goes along unannounced: the watcher reports it arriving
  // in the folder, where the engine takes it in.
  std::wstring fromFull;
  if (!from.getPath().getCanonicalPath(fromFull, m_context.disks) || fromFull.empty()) return false;
  std::vector<std::wstring> untaken;
  {
    ZrDirectoryReader reader(fromFull);
    int error = reader.open();
    while (error == 0 && reader.next(error)) untaken.push_back(reader.getName());
    if (error != 0) return false;
  }
  for (const std::wstring& name : untaken) {
    const ZrFsFilePath old(from.getPath(), name);
    ZrFsFilePath moved;
    std::wstring newName;
    if (!joinedPlace(old, into, ZrDsId(), moved, newName)) return false;
    const int status = ZrFsFileUtilities::moveFsPath(old, moved, 0, m_context.disks);
    if (status != 0) {
      ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
             L"[ds] unable to move \"" << old << L"\" into \"" << to << L"\" with error " << status);
      return false;
    }
    ZR_LOG(dsHandlersLog(), ZR_LOG_INFO, L"[ds] moved \"" << old << L"\", not taken in yet, to \"" << moved << L"\"");
  }
  // A file put into the folder after its listing keeps it here.
  zrStopPoint(L"ZrFsSyncEngine_moveFolderEntriesInto_removeFolder");
  ZrFsExpectation expected;
  if (m_context.watcher != nullptr) expected = expectFsDelete(*m_context.watcher, from.getPath());
  if (ZrFsFileUtilities::rmdirFsPath(from.getPath(), m_context.disks) != 0) {
    withdrawExpectedFsEvent(expected);
    return false;
  }
  (void)m_context.db->remove(from.getPath());
  return true;
}

void ZrFsSyncEngine::takeInLeftFolder(const ZrFsInfo& from) {
  const ZrFsFilePath& path = from.getPath();
  ZrFsInfo onDisk;
  if (ZrFsFileUtilities::lstatFsPath(path, onDisk, m_context.disks) != ZR_FS_OK || onDisk.isFile()) return;
  // The folder's record went to the folder at the name (its object kept
  // there) or still names the object the join removed. Left so, what is
  // made in the folder would find no parent, or one no other computer has.
  std::unique_ptr<ZrFsInfo> recorded;
  if (m_context.db->get(path, recorded) == 0 && recorded != nullptr) {
    // Recorded as another item since: the folder has a record of its own.
    if (recorded->getDsId() != from.getDsId()) return;
    (void)m_context.db->remove(path);
  }
  ZR_LOG(dsHandlersLog(), ZR_LOG_INFO,
         L"[ds] \"" << path << L"\" stays after its join into another folder: taken in as a folder of this computer");
  // Its add also takes the recorded items that stayed in it along: they
  // belong to the joined folder in the datastore, where other computers
  // would show them and a change of them would move them here.
  addUnrecorded(path, onDisk);
}
