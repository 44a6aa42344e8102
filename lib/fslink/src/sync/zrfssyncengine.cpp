#include "sync/zrfssyncengine.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "engine/zrfscontentadoption.h"
#include "engine/zrfsdownloadscheduler.h"
#include "engine/zrfsrootchanges.h"
#include "engine/zrfsscanscheduler.h"
#include "engine/zrfssyncretries.h"
#include "engine/zrfsuploadrequests.h"
#include "engine/zruimessagepublisher.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfscommonfile.h"
#include "folder/zrfolder.h"
#include "folder/zrfoldermembership.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "query/zrfsquerymanager.h"
#include "session/zrdatastoresession.h"
#include "sync/zrfssyncutil.h"
#include "util/zrsystemtext.h"
#include "volume/zrvolume.h"
#include "watch/zrfsexpectedevents.h"
#include "watch/zrfswatcher.h"

namespace {

ZrLogger* syncEngineLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync");
  return s_log;
}

// A moved record takes the file id on disk, and the birth time with it
// where the id changes, the record lacks the nanoseconds, or the file there
// was made anew on the recorded id: the two always name one item, which
// later checks by file id rely on.
void takeMovedFileId(const ZrFsInfo& stat, ZrFsInfo& record) {
  const bool otherId = stat.getFsId() != record.getFsId();
  if (stat.getCreationTime() != 0 && (otherId || record.getCreationNanos() == ZrFsInfo::kUnknownCreationNanos ||
                                      ZrFsInfo::isOtherItemExactly(stat, record))) {
    ZrFsInfo::copyFields(stat, record, ZrFsInfo::kFieldCreationTime);
  }
  record.setFsId(stat.getFsId());
}

// Whether the folder on disk is another one than the recorded folder: born
// at another time (the birth time stays with a folder through renames and
// moves, whatever its inode). The recorded one was removed with what it
// held and another made at its name: the records below it name items no
// longer there, and its removal, if still to come, would be dropped as of a
// folder in place were the record to name the new one.
bool isFolderMadeAnew(const ZrFsInfo& stat, const ZrFsInfo& record) {
  return stat.getAttributes() != 0 && !stat.isFile() && record.getAttributes() != 0 && !record.isFile() &&
         record.getFsId() > 0 && stat.getFsDev() == record.getFsDev() && ZrFsInfo::isOtherItemExactly(stat, record);
}

// Whether the record is the stub of a download whose release moved its
// file into place but stopped before it saved the record: the file there
// holds that version, yet the record names no file, size or time of it.
bool isPlacedByUnfinishedRelease(const ZrFsInfo& record) {
  return record.isStub() && (record.getRecoFlags() & ZrFsInfo::kAtFinalDestination) != 0;
}

// Whether the item found on disk is the one the record names: same file
// id, same volume where the record holds one, same kind, same birth.
bool isRecordedItem(const ZrFsInfo& onDisk, const ZrFsInfo& record) {
  return record.getFsId() > 0 && onDisk.getFsId() == record.getFsId() &&
         (record.getFsDev() == 0 || onDisk.getFsDev() == record.getFsDev()) && onDisk.isFile() == record.isFile() &&
         !ZrFsInfo::isOtherItem(record, onDisk);
}

}  // namespace

bool ZrFsSyncEngine::isRecordedItemStillAt(const ZrFsFilePath& from, const ZrFsInfo& record, const ZrFsInfo& moved) {
  if (record.getFsId() <= 0 || moved.getFsId() <= 0 || moved.getFsId() == record.getFsId()) return false;
  ZrFsInfo onDisk;
  if (ZrFsFileUtilities::lstatFsPath(from, onDisk, m_context.disks) != ZR_FS_OK) return false;
  return onDisk.getFsId() == record.getFsId() && (record.getFsDev() == 0 || onDisk.getFsDev() == record.getFsDev()) &&
         !ZrFsInfo::isOtherItem(record, onDisk);
}

bool ZrFsSyncEngine::isStaleRecord(const ZrFsFilePath& path, const ZrFsInfo& record) {
  std::unique_ptr<ZrFsInfo> current;
  if (m_context.db->get(path, current) != 0 || current == nullptr) return true;
  return current->getDsId() != record.getDsId();
}

bool ZrFsSyncEngine::isOtherRecordedItemAt(const ZrFsFilePath& from, const ZrFsFilePath& to, const ZrFsInfo& record,
                                           const ZrFsInfo& atTo) {
  if (record.getFsId() <= 0 || atTo.getFsId() == record.getFsId()) return false;
  std::unique_ptr<ZrFsInfo> recordedAtTo;
  if (m_context.db->get(to, recordedAtTo) != 0 || recordedAtTo == nullptr ||
      recordedAtTo->getDsId() == record.getDsId() || !isRecordedItem(atTo, *recordedAtTo)) {
    return false;
  }
  ZrFsInfo atFrom;
  return ZrFsFileUtilities::lstatFsPath(from, atFrom, m_context.disks) == ZR_FS_NOT_FOUND;
}

std::unique_ptr<ZrFsInfo> ZrFsSyncEngine::recordRenamedOver(const ZrFsFilePath& path, const ZrFsInfo& stat,
                                                            const ZrFsInfo& record) {
  if (!stat.isFile() || stat.getFsId() <= 0 || stat.getCreationTime() == 0 ||
      (stat.getFsId() == record.getFsId() && stat.getFsDev() == record.getFsDev())) {
    return nullptr;
  }
  std::unique_ptr<ZrFsInfo> other;
  if (m_context.db->getByFsId(stat.getFsDev(), stat.getFsId(), other) != 0 || other == nullptr) return nullptr;
  // It must have been born when the file at path was: another birth time
  // means the file id went to a new file after the recorded one was gone.
  if (!other->isFile() || other->isStub() || other->getDsId() == record.getDsId() || other->getPath() == path ||
      other->getCreationTime() == 0 || ZrFsInfo::isOtherItem(*other, stat) || isPlacedByUnfinishedRelease(*other)) {
    return nullptr;
  }
  // Its place is empty: an item there (a hard link, files swapped by name,
  // a file made anew there) leaves the edit to be what it is.
  ZrFsInfo there;
  if (ZrFsFileUtilities::lstatFsPath(other->getPath(), there, m_context.disks) != ZR_FS_NOT_FOUND) return nullptr;
  return other;
}

bool ZrFsSyncEngine::isOtherFileThanRecorded(const ZrFsInfo& stat, const ZrFsInfo& record) {
  return stat.isFile() && record.isFile() && record.getFsId() > 0 && stat.getFsId() > 0 &&
         stat.getFsDev() == record.getFsDev() &&
         (stat.getFsId() != record.getFsId() || ZrFsInfo::isOtherItemExactly(stat, record));
}

ZrFsSyncEngine::ZrFsSyncEngine(const ZrFsSyncContext& context)
    : m_context(context), m_conflictNames(context), m_remover(context) {}

ZrFsSyncEngine::~ZrFsSyncEngine() = default;

std::unique_ptr<ZrDatastoreObject> ZrFsSyncEngine::loadObject(const ZrDsId& id, int32_t& status) {
  std::unique_ptr<ZrDatastoreObject> object;
  status = m_context.query->getFsSession()->getObject(object, id);
  if (status == ZrVolume::OK && object == nullptr) status = ZrVolume::NOT_FOUND;
  if (status != ZrVolume::OK) object.reset();
  return object;
}

void ZrFsSyncEngine::enqueueUpload(const ZrFsInfo& record, const ZrFsFilePath& path) {
  if (m_context.uploads == nullptr) return;
  // Taken before the upload can read the file: a later write moves it.
  ZrFileStat current;
  if (!record.isFile() || ZrFsFileUtilities::statFsPath(path, current, m_context.disks) != 0) current.clear();
  m_syncedWriteTimes.remember(record.getDsId(), current);
  m_releasedWriteTimes.forget(record.getDsId());
  m_context.uploads->enqueue(record, path);
}

void ZrFsSyncEngine::handleAdd(const ZrFsFilePath& path, const ZrFsInfo& stat, const ZrFsInfo* stored) {
  if (stat.getAttributes() == 0) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO, L"[fs] add at \"" << path << L"\" dropped: file disappeared");
    return;
  }
  if (stored != nullptr) {
    std::wstring pendingKey;
    // A file at the name of a file still coming down may be a copy of it;
    // a folder there keeps apart from it, unless the file was put in place
    // already (then the folder replaces it, see handleEdit).
    if (stored->isFile() && stored->isStub() && (stat.isFile() || !isPlacedByUnfinishedRelease(*stored)) &&
        m_context.downloads != nullptr && m_context.downloads->getPendingDownload(stored->getDsId(), pendingKey)) {
      int32_t status = ZrVolume::OK;
      std::unique_ptr<ZrDatastoreObject> object = loadObject(stored->getDsId(), status);
      if (object == nullptr) {
        ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
               L"[fs] add \"" << path << L"\" name conflict with " << stored->getDsId() << L":" << pendingKey
                              << L" pending download but not found in volume with status " << status);
        (void)m_context.db->remove(path);
        handleAdd(path, stat, nullptr);
        return;
      }
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] add \"" << path << L"\" name conflict with " << stored->getDsId() << L":" << pendingKey
                            << L" pending download");
      handleAddNameConflict(path, stat, *object);
      return;
    }
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO, L"[fs] add \"" << path << L"\" transformed to edit of " << stored->getDsId());
    handleEdit(path, stat, stored);
    if (!stat.isFile() && m_context.scanner != nullptr) m_context.scanner->scheduleScan(path);
    return;
  }

  if (handleAddOfMovedFile(path, stat)) return;
  addUnrecorded(path, stat);
}

void ZrFsSyncEngine::addUnrecorded(const ZrFsFilePath& path, const ZrFsInfo& stat) {
  std::unique_ptr<ZrFsInfo> parent = m_context.db->getParent(path);
  if (parent == nullptr) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO, L"[fs] add \"" << path << L"\" dropped: parent unknown");
    return;
  }
  std::unique_ptr<ZrDatastoreObject> existing;
  if (!m_context.util->findChildByName(parent->getDsId(), existing, path.getFileName())) {
    addNew(path, stat, parent->getDsId());
    return;
  }
  std::unique_ptr<ZrFsInfo> mapped;
  if (m_context.db->getByDsId(existing->getDsId(), mapped) == 0 && mapped != nullptr && mapped->getPath() != path) {
    const std::wstring otherName = mapped->getPath().getFileName();
    if (existing->getName() != otherName) {
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] add \"" << path << L"\" name conflicts with ds object " << existing->getDsId() << L" at \""
                            << mapped->getPath() << L"\" in fsdb; renaming to " << otherName);
      m_context.util->renameLoadedObject(otherName, *existing);
      addNew(path, stat, parent->getDsId());
      return;
    }
  }
  handleAddNameConflict(path, stat, *existing);
}

bool ZrFsSyncEngine::handleAddOfMovedFile(const ZrFsFilePath& path, const ZrFsInfo& stat) {
  // The watcher's queue merges a creation it has not handed on yet with a
  // rename that follows into one add at the new name; a scan may have
  // recorded the file at its first name meanwhile. The file id tells.
  if (!stat.isFile() || stat.getFsId() == 0) return false;
  std::unique_ptr<ZrFsInfo> known;
  if (m_context.db->getByFsId(stat.getFsDev(), stat.getFsId(), known) != 0 || known == nullptr) return false;
  if (!known->isFile() || known->getPath() == path) return false;
  // The inode of a file removed since may name a new file now.
  if (ZrFsInfo::isOtherItem(*known, stat)) return false;
  ZrFsInfo atOldName;
  if (ZrFsFileUtilities::lstatFsPath(known->getPath(), atOldName, m_context.disks) != ZR_FS_NOT_FOUND) return false;
  ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
         L"[fs] add \"" << path << L"\" is " << known->getDsId() << L" moved from \"" << known->getPath() << L"\"");
  handleMove(known->getPath(), path, stat, known.get());
  // The add stands for the file's edits after the rename too: what differs
  // from the record goes up as an edit of the moved file. (A record never
  // saved took the stat with the move.)
  std::unique_ptr<ZrFsInfo> moved;
  if (m_context.db->get(path, moved) == 0 && moved != nullptr &&
      (moved->getRecoFlags() & ZrFsInfo::kFirstSavePending) == 0) {
    handleEdit(path, stat, moved.get());
  }
  return true;
}

void ZrFsSyncEngine::handleAddNameConflict(const ZrFsFilePath& path, const ZrFsInfo& stat, ZrDatastoreObject& object) {
  auto* group = dynamic_cast<ZrFileGroup*>(&object);
  if (stat.isFile() && group != nullptr) {
    const ZrFileInfo* head = group->getLastFileInfo();
    if (head == nullptr) {
      ZR_LOG_LOC(syncEngineLog(), ZR_LOG_ERROR,
                 L"[fs] add \"" << path << L"\" name conflict with empty filegroup " << group->getDsId());
      return;
    }
    const int64_t apart = std::llabs(head->getLastModified() - stat.getLastWriteTime());
    if (head->getTotalSize() == stat.getFileSize() && apart <= kSameTimeSlack && m_context.content != nullptr &&
        m_context.content->isLocalCopyOf(path, *group, group->getLastKey())) {
      ZrFsInfo record = stat;
      record.setDsId(group->getDsId());
      record.setFileKey(group->getLastKey());
      const std::wstring what = apart != 0 ? L"simulates download of file assumed to be identical even though "
                                             L"lastmodtime differ "
                                           : L"simulates download of identical file ";
      if (apart != 0) record.setLastWriteTime(head->getLastModified());
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] add \"" << path << L"\" " << what << group->getDsId() << L":" << group->getLastKey()
                            << L" with size " << stat.getFileSize());
      (void)m_context.db->saveFileRecord(record);
      (void)m_context.content->simulateDownload(record, *group, group->getLastKey());
      return;
    }
  }
  auto* folder = dynamic_cast<ZrFolder*>(&object);
  if (!stat.isFile() && folder != nullptr) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] add folder \"" << path << L"\" name conflict with folder " << folder->getDsId());
    ZrFsInfo record = stat;
    record.setDsId(folder->getDsId());
    record.setRecoFlags(record.getRecoFlags() | ZrFsInfo::kReconcileChildren);
    (void)m_context.db->saveFileRecord(record);
    m_mergedFolders.insert(folder->getDsId());
    // What the folder holds came in its add (the watcher folds the adds of
    // a new folder's contents into the folder's): only a scan finds it, as
    // for a folder that takes a new object.
    if (m_context.scanner != nullptr) m_context.scanner->scheduleScan(path);
    return;
  }

  // File against folder, folder against file, or other contents: the two
  // are separated.
  const ZrFsFilePath parentPath = path.getParent();
  if (parentPath.isEmpty()) return;
  ZrDsId parentId;
  ZrFsSyncUtil::getParentDsId(object, parentId);
  const ZrDsId workspace = m_context.localWorkspaceId ? m_context.localWorkspaceId() : ZrDsId();
  const std::wstring name = path.getFileName();
  std::wstring newName;
  if (m_conflictNames.generateConflictName(name, parentId, parentPath, workspace, newName, ZrDsId()) ==
      ZrFsConflictNames::kNameFound) {
    const ZrFsFilePath target(parentPath, newName);
    ZrFsExpectation expected;
    if (m_context.watcher != nullptr) expected = expectFsDelete(*m_context.watcher, path);
    if (ZrFsFileUtilities::moveFsPath(path, target, 0, m_context.disks) == 0) {
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] add \"" << path << L"\" moved new file from \"" << path << L"\" to \"" << target << L"\"");
      // A folder's update that found the new file at its name left the
      // folder unmade: tried again, it makes it at the name now free.
      if (folder != nullptr && m_context.retries != nullptr) m_context.retries->retryUpdateById(folder->getDsId());
      return;
    }
    ZR_LOG_LOC(
        syncEngineLog(), ZR_LOG_ERROR,
        L"[fs] add \"" << path << L"\" failed to move new file from \"" << path << L"\" to \"" << target << L"\"");
    withdrawExpectedFsEvent(expected);
  }
  ZrDsId origin;
  if (group != nullptr) {
    if (const ZrFileInfo* head = group->getLastFileInfo()) origin = head->getOriginWorkspace();
  }
  const int result = m_conflictNames.generateConflictName(name, parentId, parentPath, origin, newName, ZrDsId());
  if (result != ZrFsConflictNames::kNameFound && result != ZrFsConflictNames::kNameFoundDriveNotMounted) return;
  ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
         L"[fs] add \"" << path << L"\" renamed " << object.getDsId() << L" from " << object.getName() << L" to "
                        << newName
                        << (result == ZrFsConflictNames::kNameFoundDriveNotMounted ? L". disk is unmounted" : L""));
  if (ZrFsSyncUtil::setObjectName(newName, object)) m_context.query->saveToLocalVolume(object);
}

void ZrFsSyncEngine::addNew(const ZrFsFilePath& path, const ZrFsInfo& stat, const ZrDsId& parentId) {
  ZrDatastoreSession* session = m_context.query->getFsSession();
  if (stat.isFile()) {
    ZrDsId reserved;
    const int32_t status = session->reserveDsId(static_cast<uint32_t>(parentId.getBucketId()), reserved);
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(syncEngineLog(), ZR_LOG_ERROR,
                 L"[fs] add \"" << path << L"\" failed reserving dsid with status " << status);
      return;
    }
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] add " << reserved << L" at \"" << path << L"\" reserved dsid " << reserved);
    ZrFsInfo record = stat;
    record.setDsId(reserved);
    record.setRecoFlags(record.getRecoFlags() | ZrFsInfo::kFirstSavePending);
    if (m_context.db->saveFileRecord(record) != 0) return;
    enqueueUpload(record, path);
    return;
  }
  ZrFolder folder;
  ZrFsSyncUtil::setObjectName(path.getFileName(), folder);
  addFileFolderMembership(folder, parentId);
  folder.setHidden((stat.getAttributes() & ZrFsFileUtilities::kAttributeHidden) != 0);
  folder.setAttributeWord(stat.getAttributes());
  const int32_t parentBucket = parentId.getBucketId();
  ZrDsId reserved;
  if (parentBucket != m_context.query->userWorkingDsId().getBucketId()) {
    const int32_t status = session->reserveDsId(static_cast<uint32_t>(parentBucket), reserved);
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(syncEngineLog(), ZR_LOG_ERROR,
                 L"[fs] add \"" << path << L"\" failed reserving dsid with status " << status);
      reserved = ZrDsId();
    }
  }
  if (reserved.getPath().empty()) {
    // A folder of the user's own bucket takes a new id of that bucket.
    (void)session->reserveDsId(static_cast<uint32_t>(m_context.query->userWorkingDsId().getBucketId()), reserved);
  }
  folder.setDsId(reserved);
  if (reserved.getPath().empty() || !m_context.query->saveToLocalVolume(folder)) {
    ZR_LOG_LOC(syncEngineLog(), ZR_LOG_ERROR,
               L"[fs] add \"" << path << L"\" failed creating folder \"" << path << L"\" parented to " << parentId);
    return;
  }
  ZrFsInfo record = stat;
  record.setDsId(folder.getDsId());
  ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
         L"[fs] add " << folder.getDsId() << L" at \"" << path << L"\" created folder " << folder.getDsId()
                      << L" parented to " << parentId);
  (void)m_context.db->saveFileRecord(record);
  takeInItemsRecordedBelow(path, folder.getDsId());
  if (m_context.scanner != nullptr) m_context.scanner->scheduleScan(path);
}

void ZrFsSyncEngine::takeInItemsRecordedBelow(const ZrFsFilePath& path, const ZrDsId& folder) {
  // A folder with no record may have records below it: a folder moved out
  // elsewhere that the user had replaced here by another of its name (which
  // kept its record) leaves the new folder in place and drops only the
  // folder's record. What the user made in it since went up under the
  // folder moved out, where no other computer shows it, and the scan of
  // the new folder finds it recorded already: left so, it would stay there
  // for good, or move out to the cache at its next update. What stands
  // here as recorded goes into the new folder. A record whose item is gone
  // from disk or replaced (the old folder's, deleted here) is left to the
  // news of that change; one never saved takes its parent from its place
  // at its first save; one whose removal elsewhere waits for a retry here
  // (its recycling failed), or that is leaving with the folder kept here
  // (its move into the cache waits for a retry), is gone there and not
  // brought back; a synced root keeps its place.
  std::vector<ZrFsInfo> children;
  if (m_context.db->getChildren(path, children) != 0) return;
  for (const ZrFsInfo& child : children) {
    if ((child.getRecoFlags() & (ZrFsInfo::kFirstSavePending | ZrFsInfo::kRetryRemove)) != 0) continue;
    if (m_leavingWithKeptFolder.count(child.getDsId().getPath()) != 0) continue;
    if (m_context.roots != nullptr && m_context.roots->isMonitoredRoot(child.getDsId())) continue;
    ZrFsInfo onDisk;
    if (ZrFsFileUtilities::lstatFsPath(child.getPath(), onDisk, m_context.disks) != ZR_FS_OK ||
        !isRecordedItem(onDisk, child)) {
      continue;
    }
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] add \"" << child.getPath() << L"\" of " << child.getDsId() << L" is in new folder " << folder
                          << L": reparenting it there");
    (void)m_context.util->reparentObject(child.getDsId(), folder, std::wstring());
  }
}

std::unique_ptr<ZrFsInfo> ZrFsSyncEngine::recordUnrecordedFolders(const ZrFsFilePath& folder) {
  std::vector<ZrFsFilePath> unrecorded;
  ZrFsFilePath above = folder;
  std::unique_ptr<ZrFsInfo> recorded;
  while (!above.isEmpty() && unrecorded.size() < static_cast<size_t>(kParentSteps)) {
    if (m_context.db->get(above, recorded) == 0 && recorded != nullptr) break;
    recorded.reset();
    unrecorded.push_back(above);
    above = above.getParent();
  }
  if (recorded == nullptr || unrecorded.empty()) return recorded;
  for (auto it = unrecorded.rbegin(); it != unrecorded.rend(); ++it) {
    ZrFsInfo stat;
    if (ZrFsFileUtilities::lstatFsPath(*it, stat, m_context.disks) != ZR_FS_OK || stat.isFile() ||
        stat.getAttributes() == 0) {
      return nullptr;
    }
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO, L"[fs] folder \"" << *it << L"\" has no record: added");
    addUnrecorded(*it, stat);
    std::unique_ptr<ZrFsInfo> added;
    if (m_context.db->get(*it, added) != 0 || added == nullptr) return nullptr;
    recorded = std::move(added);
  }
  return recorded;
}

void ZrFsSyncEngine::handleDelete(const ZrFsFilePath& path, const ZrFsInfo* stored) {
  if (stored != nullptr && isNameTakenByVersionBeingPlaced(path, *stored)) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] delete " << stored->getDsId() << L" at \"" << path
                           << L"\" dropped: a newer version being put in place holds the name; looked at again once "
                              L"it is");
    return;
  }
  deleteItem(path, stored);
}

bool ZrFsSyncEngine::isNameTakenByVersionBeingPlaced(const ZrFsFilePath& path, const ZrFsInfo& record) {
  // A delete waits in the watcher's queue for a while: that of the old
  // file leaving when an earlier version was swapped into place can come
  // while the next version is being swapped in, after the swap and before
  // the release saves the record that names the new file. A file standing
  // at the name then is that version, not the user's.
  if (m_context.downloads == nullptr || !record.isFile() || record.isStub()) return false;
  ZrFsInfo onDisk;
  if (ZrFsFileUtilities::lstatFsPath(path, onDisk, m_context.disks) != ZR_FS_OK || !onDisk.isFile()) return false;
  return m_context.downloads->recheckOncePlaced(record.getDsId());
}

void ZrFsSyncEngine::deleteItem(const ZrFsFilePath& path, const ZrFsInfo* stored) {
  ZR_LOG(syncEngineLog(), ZR_LOG_INFO, L"file deletion action ZrFsSyncEngine::handleDelete handleDelete: " << path);
  if (m_context.roots != nullptr && m_context.roots->handleDelete(path)) {
    ZR_LOG(syncEngineLog(), ZR_LOG_DEBUG2, L"[fs] delete \"" << path << L"\" handled by root manager");
    return;
  }
  if (stored == nullptr) {
    ZR_LOG(syncEngineLog(), ZR_LOG_DEBUG2, L"[fs] delete \"" << path << L"\" unknown in fsdb");
    return;
  }
  const ZrDsId id = stored->getDsId();
  // A stub names a file not downloaded yet, whose delete is nothing of the
  // user's; but the file an unfinished release put in place (the stub
  // marked so) was there for the user to delete: with no file at its path
  // any more (nothing, or a folder made in its place), the delete is the
  // user's.
  if (stored->isStub()) {
    bool placedFileGone = false;
    if (isPlacedByUnfinishedRelease(*stored)) {
      ZrFsInfo onDisk;
      const ZrFsStatus found = ZrFsFileUtilities::lstatFsPath(path, onDisk, m_context.disks);
      placedFileGone =
          found == ZR_FS_NOT_FOUND || (found == ZR_FS_OK && onDisk.getAttributes() != 0 && !onDisk.isFile());
    }
    if (!placedFileGone) {
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO, L"[fs] delete " << id << L" at \"" << path << L"\" dropped: file stub");
      return;
    }
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] delete " << id << L" at \"" << path << L"\": the file its unfinished release put in place");
  }
  removeDeletedItem(path, *stored);
}

void ZrFsSyncEngine::replaceStubByFolder(const ZrFsFilePath& path, const ZrFsInfo& stub) {
  const ZrDsId id = stub.getDsId();
  ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
         L"[fs] add folder \"" << path << L"\" replaces " << id << L", a file still coming down: its download is "
                               << L"cancelled and the file deleted");
  // Left to finish, the download would take the folder for the file, or
  // put the file in its place.
  if (m_context.downloads != nullptr) (void)m_context.downloads->cancelDownload(id, true);
  removeDeletedItem(path, stub);
}

void ZrFsSyncEngine::removeDeletedItem(const ZrFsFilePath& path, const ZrFsInfo& stored) {
  const ZrDsId id = stored.getDsId();
  int32_t status = ZrVolume::OK;
  std::unique_ptr<ZrDatastoreObject> object = loadObject(id, status);
  if (object == nullptr) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] delete " << id << L" at \"" << path << L"\" missing in volume: " << status);
    (void)m_context.db->remove(path);
    return;
  }
  ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
         L"[fs] delete " << id << L" at \"" << path << L"\": reparenting to deleted items");
  m_context.util->moveToDeletedItems(*object);
  m_remover.removeFiles(path, ZrDsId(), ZrFsFileRemover::kLocalDelete);
}

void ZrFsSyncEngine::handleMove(const ZrFsFilePath& from, const ZrFsFilePath& to, const ZrFsInfo& stat,
                                const ZrFsInfo* stored) {
  std::unique_ptr<ZrFsInfo> toParent = m_context.db->getParent(to);
  std::unique_ptr<ZrFsInfo> source;
  const bool recorded = m_context.db->get(from, source) == 0 && source != nullptr;
  if (recorded && isRecordedItemStillAt(from, *source, stat)) {
    // The move waited in the watcher's queue while another item took the
    // old name (a download released there): the record names that item, not
    // the one moved, which the engine has not heard of.
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] move from \"" << from << L"\" to \"" << to << L"\": " << source->getDsId()
                                << L" recorded there is still there, not the item moved");
    source.reset();
    stored = nullptr;
  } else if (recorded && source->isFile() && source->isStub() && !isPlacedByUnfinishedRelease(*source)) {
    // A download's stub whose file is not in place yet names nothing on
    // disk: the item moved away from its name is one the engine has not
    // taken in yet (a new file renamed before its add was handed on, while
    // another computer's file of that name came down). The stub stays for
    // its download; taken for the moved item, its object would be renamed
    // after the user's file, whose bytes would never go up.
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] move from \"" << from << L"\" to \"" << to << L"\": " << source->getDsId()
                                << L" recorded there is still coming down, not the item moved");
    source.reset();
    stored = nullptr;
  } else if (recorded && isOtherRecordedItemAt(from, to, *source, stat)) {
    // The move waited in the watcher's queue while the moved item left the
    // new name again (deleted or moved on) and the engine put the item
    // recorded there in its place (another computer's rename): nothing was
    // replaced. The moved item is gone from its old name all the same, and
    // a later event of the new name finds the item in place there, not it:
    // its record goes now, or the old name would stay for good.
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] move " << source->getDsId() << L" from \"" << from << L"\" to \"" << to
                         << L"\": the item recorded there is in place, not the item moved; deleting it");
    const ZrFsInfo moved = *source;
    deleteItem(from, &moved);
    return;
  } else if (recorded) {
    std::unique_ptr<ZrDatastoreObject> object;
    const int32_t status = m_context.query->getSyncSession()->getObject(object, source->getDsId());
    if (status != ZrVolume::OK || object == nullptr) {
      ZR_LOG_LOC(syncEngineLog(), ZR_LOG_ERROR,
                 L"[fs] Tried to retrieve " << source->getDsId() << L" at \"" << from
                                            << L"\" missing in volume with status " << status);
    }
    // The file found at the destination when the move is handled may be
    // another one, renamed over the moved file since: its id is left to the
    // edit that follows, which then sees another file than the recorded one
    // (its size and write time alone may prove nothing). And a stub whose
    // file an unfinished release put in place stays a stub: taking the
    // file's id would make it the record of a file it knows nothing of, and
    // the file's next look an edit of the stub's version.
    if (stat.getFsId() != source->getFsId() && !isOtherFileThanRecorded(stat, *source) &&
        !isPlacedByUnfinishedRelease(*source) && !isFolderMadeAnew(stat, *source)) {
      takeMovedFileId(stat, *source);
      (void)m_context.db->saveFileRecord(*source);
    }
    stored = source.get();
  }
  // A folder made and renamed (or its parent renamed) before the watcher
  // looked at its add has no record: its add was dropped, and the scan of
  // the renamed folder that would find it may come too late (the folder
  // taken away by a delete from elsewhere). Dropped too, the move would
  // leave the record at a name the item has left, which no event ever
  // tells of again: the engine takes the folders in first.
  if (toParent == nullptr && stored != nullptr) toParent = recordUnrecordedFolders(to.getParent());

  if (toParent != nullptr && stored != nullptr && m_context.roots != nullptr &&
      (m_context.roots->isSharedFolderPath(from) || m_context.roots->isSharedFolderPath(to.getParent()))) {
    const bool otherBucket = stored->getDsId().getBucketId() != toParent->getDsId().getBucketId();
    const bool isRoot = m_context.roots->isMonitoredRoot(stored->getDsId());
    ZrDsId itemRoot;
    ZrDsId destinationRoot;
    const bool hasItemRoot = m_context.roots->findMonitoredRoot(from, true, itemRoot);
    const bool hasDestinationRoot = m_context.roots->findMonitoredRoot(to.getParent(), true, destinationRoot);
    const bool sameRoot = hasItemRoot && hasDestinationRoot && itemRoot == destinationRoot;
    if (otherBucket || isRoot || !sameRoot) {
      ZR_LOG(syncEngineLog(), ZR_LOG_DEBUG2,
             L"[fs] move " << stored->getDsId() << L" from \"" << from << L"\" to \"" << to
                           << L"\" - remove from original location and add to the destination.");
      const ZrFsInfo item = *stored;
      // Not handleAdd: the source's record, still at its old place, has the
      // file's inode number, and the add would be taken for this move again.
      if (stat.getAttributes() != 0) addUnrecorded(to, stat);
      deleteItem(from, &item);
      if (isRoot) {
        if (m_context.watcher != nullptr) {
          const ZrFsStatus status = m_context.watcher->removeSyncedFolder(to);
          if (status != ZR_FS_OK) {
            ZR_LOG(syncEngineLog(), ZR_LOG_INFO, L"failed removing \"" << to << L"\" with status " << status);
          }
        }
        if (m_context.publisher != nullptr) {
          m_context.publisher->showFolderChangedBucketMessage(item.getDsId().getPath(), destinationRoot.getPath());
        }
      }
      return;
    }
  }
  if (m_context.roots != nullptr && m_context.roots->handleMove(to, stat, from)) {
    ZR_LOG(syncEngineLog(), ZR_LOG_DEBUG2,
           L"[fs] move from \"" << from << L"\" to \"" << to << L"\" dropped: handled by root manager");
    return;
  }
  if (stored == nullptr) {
    std::unique_ptr<ZrFsInfo> atTo;
    const ZrDatabaseStatus status = m_context.db->get(to, atTo);
    if (status != 0 && status != 1) {
      ZR_LOG_LOC(syncEngineLog(), ZR_LOG_ERROR, L"[fs] fsdb get at \"" << to << L"\" failed with " << status);
      return;
    }
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] move from \"" << from << L"\" to \"" << to << L"\" transformed to add: unknown src");
    handleAdd(to, stat, atTo.get());
    return;
  }
  if (toParent == nullptr) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] move " << stored->getDsId() << L" from \"" << from << L"\" to \"" << to
                         << L"\" dropped: unknown dst parent");
    return;
  }
  // A rename onto the name of another recorded item replaces that item.
  // Where the file system reports only the move, not the replaced item's
  // removal, the replaced item is dealt with here. A record of an item not
  // on disk yet (a download's stub) replaced nothing.
  std::unique_ptr<ZrFsInfo> replaced;
  if (m_context.db->get(to, replaced) == 0 && replaced != nullptr && replaced->getDsId() != stored->getDsId() &&
      replaced->getFsId() != ZrFsInfo::kStubFsId && replaced->getFsId() != ZrFsInfo::kFolderNotCreatedFsId) {
    if (replaced->isFile() && stat.isFile() && stored->isFile() && !stored->isStub()) {
      // A file renamed over another (an editor's save through a temporary
      // file) is an edit of the file replaced, which keeps its object, and
      // the removal of the moved one: taken for a deletion, the file's
      // edits made meanwhile on another computer would go with its object.
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] move " << stored->getDsId() << L" from \"" << from << L"\" to \"" << to << L"\" replaces "
                           << replaced->getDsId() << L": an edit of it");
      const ZrFsInfo moved = *stored;
      if (m_context.uploads != nullptr) (void)m_context.uploads->remove(moved.getDsId());
      deleteItem(from, &moved);
      ZrFsInfo edited = *replaced;
      takeMovedFileId(stat, edited);
      // The record names the new file from here on, yet still the replaced
      // file's size, time and version: of the same size and time, the new
      // file then matches it, and a release reading it before the edit is
      // queued would swap its version over the edit (the backup matching
      // too, and removed). Marked in the same write, the record makes a
      // release wait for the upload; the queue's save of the edit clears
      // the mark, as does the edit below when the file holds the recorded
      // version, and one left (the edit not queued: a release putting a
      // version in place, which looks again once it is done) queues the
      // edit at the next look.
      edited.setRecoFlags(edited.getRecoFlags() | ZrFsInfo::kUploadPending);
      (void)m_context.db->saveFileRecord(edited);
      // Checked against the record of the file replaced: that another file
      // lies at the name now is what tells the edit when its size and write
      // time are the replaced one's.
      handleEdit(to, stat, replaced.get());
      return;
    }
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] move " << stored->getDsId() << L" from \"" << from << L"\" to \"" << to << L"\" replaces "
                         << replaced->getDsId());
    deleteItem(to, replaced.get());
  }
  ZrFsInfo record = *stored;
  if ((record.getRecoFlags() & ZrFsInfo::kFirstSavePending) != 0) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] move " << record.getDsId() << L" (never saved) from \"" << from << L"\" to \"" << to << L"\"");
    record.setPath(to);
    if (stat.getFsId() != 0) takeMovedFileId(stat, record);
    (void)m_context.db->saveFileRecord(record);
    ZrFsInfo::copyFields(stat, record, kStatFields);
    enqueueUpload(record, to);
    return;
  }
  const ZrDsId id = record.getDsId();
  if (from.hasSameParent(to)) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO, L"[fs] rename " << id << L" from \"" << from << L"\" to \"" << to << L"\"");
    m_context.util->renameObject(id, to.getFileName());
  } else if (m_context.roots == nullptr || !m_context.roots->isMonitoredRoot(id)) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] move " << id << L" from \"" << from << L"\" to \"" << to << L"\", reparenting to folder "
                         << toParent->getDsId());
    m_context.util->reparentObject(id, toParent->getDsId(), to.getFileName());
  }
  record.setPath(to);
  // The release is finished where the stub is now (its file moved with it).
  // Another folder at the destination is left to the edit that follows.
  if (stat.getFsId() != 0 && !isOtherFileThanRecorded(stat, record) && !isPlacedByUnfinishedRelease(record) &&
      !isFolderMadeAnew(stat, record)) {
    takeMovedFileId(stat, record);
  }
  (void)m_context.db->saveFileRecord(record);
  // An edit held in the upload queue is read from the place the queue
  // knows when it falls due; the old place holds nothing now, or soon
  // another file.
  if (record.isFile() && (record.getRecoFlags() & ZrFsInfo::kUploadPending) != 0) enqueueUpload(record, to);
  if ((record.getAttributes() & ZrFsInfo::kAttributeDirectory) != 0 && from != to) {
    (void)m_context.db->renameDescendants(from, to);
    if (m_context.scanner != nullptr) m_context.scanner->scheduleScan(to);
  }
}

void ZrFsSyncEngine::handleEdit(const ZrFsFilePath& path, const ZrFsInfo& stat, const ZrFsInfo* stored) {
  if (stored == nullptr) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO, L"[fs] edit \"" << path << L"\" transformed to add");
    handleAdd(path, stat, nullptr);
    return;
  }
  // A folder removed and a file made at its name, or the other way round,
  // comes from the watcher's queue as one add or edit with the record of
  // the item that went. Taken for an edit, the recorded object would take
  // the other kind's attributes (a file group then recorded as a folder
  // that new files are put in), and the new item would get no object. A
  // record of a folder not made yet replaced nothing. A folder at the name
  // of a file still coming down replaces it once its release put it in
  // place; before, the user never saw the file, and the folder keeps apart
  // from it at a name of its own, the file landing at the name.
  if (stat.getAttributes() != 0 && stored->getAttributes() != 0 && stat.isFile() != stored->isFile() &&
      isStaleRecord(path, *stored)) {
    // The watcher hands an add's record on to the edit that follows it:
    // the add may have replaced it since.
    std::unique_ptr<ZrFsInfo> current;
    if (m_context.db->get(path, current) != 0) current.reset();
    handleEdit(path, stat, current.get());
    return;
  }
  if (stat.getAttributes() != 0 && !stat.isFile() && stored->isFile() && stored->isStub()) {
    const ZrFsInfo stub = *stored;
    if (!isPlacedByUnfinishedRelease(stub)) {
      int32_t status = ZrVolume::OK;
      std::unique_ptr<ZrDatastoreObject> object = loadObject(stub.getDsId(), status);
      if (object != nullptr) {
        ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
               L"[fs] edit \"" << path << L"\": folder at the name of " << stub.getDsId()
                               << L", a file still coming down and not in place yet");
        handleAddNameConflict(path, stat, *object);
        return;
      }
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] edit \"" << path << L"\": folder at the name of " << stub.getDsId()
                             << L", a file still coming down but not found in volume with status " << status);
    }
    replaceStubByFolder(path, stub);
    handleAdd(path, stat, nullptr);
    return;
  }
  // An item of the other kind at the recorded one's place replaced it; so
  // did a folder born at another time than the recorded folder (a synced
  // root keeps its record: the roots' own handling looks after it).
  const bool folderMadeAnew = isFolderMadeAnew(stat, *stored) &&
                              (m_context.roots == nullptr || !m_context.roots->isMonitoredRoot(stored->getDsId()));
  if ((stat.getAttributes() != 0 && stored->getAttributes() != 0 && stat.isFile() != stored->isFile() &&
       stored->getFsId() != ZrFsInfo::kStubFsId && stored->getFsId() != ZrFsInfo::kFolderNotCreatedFsId) ||
      folderMadeAnew) {
    const ZrFsInfo replaced = *stored;
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] edit " << replaced.getDsId() << L" at \"" << path << L"\": the "
                         << (replaced.isFile() ? L"file" : L"folder") << L" was replaced by a "
                         << (stat.isFile() ? L"file" : L"folder"));
    deleteItem(path, &replaced);
    handleAdd(path, stat, nullptr);
    return;
  }
  ZrFsInfo record = *stored;
  const ZrDsId id = record.getDsId();
  if (stat.getAttributes() != 0 && !stat.isFile()) {
    const uint32_t changes = ZrFsInfo::diff(record, stat, kStatFields);
    ZR_LOG(syncEngineLog(), ZR_LOG_DEBUG2,
           L"[fs] edit " << fieldMaskText(changes) << L" at \"" << path << L"\" on directory");
    bool saved = false;
    bool save = false;
    if (changes != 0) {
      if ((changes & kAttributeField) != 0) handleAttributeChange(stat, record, saved);
      ZrFsInfo::copyFields(stat, record, kStatFields);
      save = true;
    }
    if (m_mergedFolders.erase(id) != 0) m_context.query->executeSubfolderChildrenQuery(id, path);
    if (save) (void)m_context.db->saveFileRecord(record);
    if (!saved) {
      ZR_LOG(syncEngineLog(), ZR_LOG_DEBUG2,
             L"[fs] edit " << id << L" at \"" << path << L"\" about to save unmodified ds obj...");
      int32_t status = ZrVolume::OK;
      std::unique_ptr<ZrDatastoreObject> object = loadObject(id, status);
      if (object == nullptr) {
        ZR_LOG_LOC(syncEngineLog(), ZR_LOG_ERROR,
                   L"[fs] edit " << id << L" at \"" << path << L"\" error occured while trying to update ds record");
      } else {
        m_context.query->saveToLocalVolume(*object);
        ZR_LOG(syncEngineLog(), ZR_LOG_DEBUG2, L"[fs] edit " << id << L" at \"" << path << L"\" save done");
      }
    }
    return;
  }
  if (stat.getAttributes() == 0) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO, L"[fs] edit " << id << L" at \"" << path << L"\" dropped: unknown attr");
    return;
  }
  if (isPlacedByUnfinishedRelease(record)) {
    // The file is a download's, moved in by a release that stopped before
    // it saved the record (its folder was renamed under it, say): taken for
    // an edit it would go up as a version of its own and turn the next
    // version from elsewhere into a conflict copy. The release is finished
    // where the record is now, and what then differs from the version it
    // put there is the edit.
    // A download of that version may be waiting for its bytes, no release
    // running yet, and end without one (its bytes never come, or it is
    // cancelled): the file is looked at again once it ends, however it
    // ends, or the edit would be dropped for good.
    std::wstring pendingKey;
    bool pending = m_context.downloads != nullptr && m_context.downloads->getPendingDownload(id, pendingKey);
    const bool sameVersion = pending && pendingKey == record.getFileKey();
    if (sameVersion && m_context.downloads->recheckOnceEnded(id)) {
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] edit " << id << L" at \"" << path << L"\" put in place by pending download " << pendingKey
                           << L": left to it, looked at again once it ends");
      return;
    }
    // Ended since it was asked about: none is pending now.
    if (sameVersion) pending = false;
    if (!pending && m_context.retries != nullptr) {
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] edit " << id << L" at \"" << path << L"\" put in place by download " << record.getFileKey()
                           << L" not finished: retrying its update");
      m_context.retries->retryUpdate(record);
      return;
    }
  }
  // A file recorded elsewhere and renamed over this one, whose move came as
  // an add or edit of the name (its move out of a folder made just before
  // was taken for that of an item of the new folder): handled as the
  // rename over the recorded file it was, or the record of its old place
  // would stay for good, its object never removed.
  if (std::unique_ptr<ZrFsInfo> moved = recordRenamedOver(path, stat, record)) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] edit " << id << L" at \"" << path << L"\" is " << moved->getDsId() << L" renamed over it from \""
                         << moved->getPath() << L"\"");
    const ZrFsInfo from = *moved;
    handleMove(from.getPath(), path, stat, &from);
    return;
  }
  if ((record.getRecoFlags() & ZrFsInfo::kFirstSavePending) != 0) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO, L"[fs] edit " << id << L" (never saved) at \"" << path << L"\"");
    ZrFsInfo::copyFields(stat, record, kStatFields);
    enqueueUpload(record, path);
    return;
  }
  ZrFileStat current;
  const int statStatus = ZrFsFileUtilities::statFsPath(path, current, m_context.disks);
  if (statStatus == zr::kErrorFileNotFound || statStatus == zr::kErrorPathNotFound) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] edit " << id << L" at \"" << path << L"\" dropped: file has disappeared");
    return;
  }
  if (statStatus != 0) {
    ZR_LOG_LOC(syncEngineLog(), ZR_LOG_ERROR,
               L"[fs] edit " << id << L" at \"" << path << L"\" dropped because stat failed with error " << statStatus
                             << L": " << zr::systemErrorText(statStatus));
    return;
  }
  ZrFsInfo now;
  const ZrFsInfo& seen = statusAsRecordedNow(path, stat, record, now) ? now : stat;
  uint32_t changes = 0;
  if (seen.isFile() || record.isFile()) {
    changes = ZrFsInfo::diff(seen, record, kContentFields);
  } else if (seen.getAttributes() != record.getAttributes()) {
    changes = kAttributeField;
  }
  if ((changes & ~kAttributeField) == 0 && isOtherFileThanRecorded(seen, record)) {
    if (holdsRecordedVersion(path, record)) {
      // The same contents under another file id: the record names the file
      // there now, and nothing goes up.
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] edit " << id << L" at \"" << path << L"\" is another file holding " << record.getFileKey());
      takeMovedFileId(seen, record);
      (void)m_context.db->saveFileRecord(record);
    } else {
      changes |= ZrFsInfo::kFieldFsId;
    }
  }
  bool enqueue = false;
  std::wstring pendingKey;
  const bool pending =
      changes != 0 && m_context.downloads != nullptr && m_context.downloads->getPendingDownload(id, pendingKey);
  // A version on its way into place makes the file differ from its record
  // until the release saves the record: the file is looked at again then,
  // and what is there is an edit only if it differs from that record.
  if (pending && m_context.downloads->recheckOncePlaced(id)) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] edit " << id << L" at \"" << path << L"\" " << fieldMaskText(changes) << L" pending download "
                         << pendingKey << L" being put in place: looked at again once it is");
    return;
  }
  // A change of the attributes alone (made read-only, say) leaves the
  // contents as they were: it goes to the group and the pending download
  // stays, its release setting the group's attributes on the newer version.
  // Taken for an edit, it would cancel the download and send the older
  // contents up as a version of their own, which the service then cuts off
  // into a conflict copy.
  if (pending && (changes & ~kAttributeField) != 0) {
    ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
           L"[fs] edit " << id << L" at \"" << path << L"\" " << fieldMaskText(changes) << L" pending download "
                         << pendingKey << L": cancelling download, queuing update");
    m_context.downloads->cancelDownload(id, true);
    enqueue = true;
  } else {
    if ((changes & kAttributeField) != 0) {
      bool saved = false;
      handleAttributeChange(seen, record, saved);
    }
    if ((changes & ~kAttributeField) != 0) {
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] edit " << id << L" at \"" << path << L"\" " << fieldMaskText(changes) << L" with new size "
                           << seen.getFileSize());
      enqueue = true;
    } else if ((record.getRecoFlags() & ZrFsInfo::kUploadPending) != 0) {
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] edit " << id << L" was pending in the upload queue at \"" << path << L"\"");
      enqueue = true;
    } else if (m_syncedWriteTimes.writtenSince(id, current) && !namesVersionMadeElsewhere(record)) {
      // Times are whole seconds: a rewrite of the same size within the
      // second of the last upload leaves the record as it was.
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] edit " << id << L" at \"" << path << L"\" rewritten within the second of its last upload");
      enqueue = true;
    } else {
      ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
             L"[fs] edit " << id << L" at \"" << path << L"\" dropped: latest metadata already synced");
      return;
    }
  }
  if (!enqueue) return;
  ZrFsInfo::copyFields(seen, record, kStatFields);
  enqueueUpload(record, path);
}

bool ZrFsSyncEngine::statusAsRecordedNow(const ZrFsFilePath& path, const ZrFsInfo& stat, ZrFsInfo& record,
                                         ZrFsInfo& now) {
  // The status handed on (an event's, or the listing of the start-up pass)
  // and the record were read at different times, and a release may have
  // put a version in place between the two: it moves the file in, sets its
  // time and then saves its record. A status read before the time was set,
  // or a record read before it was saved, makes the placed file look
  // edited, and its bytes would go up as a version of their own (based on
  // the version replaced, one that the service then cuts off into a
  // conflict copy). The file as it is now is compared with its record as
  // it is now; a record still naming a release under way is left to it.
  // Another file id alone (a file swapped in or renamed over, its size and
  // time alike) is taken so only from a record that names another version
  // since: the swapped-in file is still the user's edit.
  const bool otherFileOnly = ZrFsInfo::diff(stat, record, kContentFields) == 0 && isOtherFileThanRecorded(stat, record);
  if (!stat.isFile() || (ZrFsInfo::diff(stat, record, kContentFields) == 0 && !otherFileOnly)) return false;
  std::unique_ptr<ZrFsInfo> saved;
  if (m_context.db->getByDsId(record.getDsId(), saved) != 0 || saved == nullptr || !saved->isFile() ||
      saved->isStub() || (saved->getRecoFlags() & ZrFsInfo::kAtFinalDestination) != 0 || saved->getPath() != path ||
      (otherFileOnly && saved->getFileKey() == record.getFileKey())) {
    return false;
  }
  if (ZrFsFileUtilities::lstatFsPath(path, now, m_context.disks) != ZR_FS_OK || !now.isFile() ||
      ZrFsInfo::diff(now, *saved, kContentFields) != 0 || isOtherFileThanRecorded(now, *saved)) {
    return false;
  }
  ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
         L"[fs] edit " << record.getDsId() << L" at \"" << path << L"\" is as its record " << saved->getFileKey()
                       << L" now names it: the status or record handed on is older");
  record = *saved;
  return true;
}

bool ZrFsSyncEngine::namesVersionMadeElsewhere(const ZrFsInfo& record) {
  // The time kept may be that of the file last handed up from here, older
  // than the record: a version from another computer put in place since has
  // a time of its own (set to the whole second), and that file is the
  // record's, not a rewrite.
  if (!m_context.localWorkspaceId || record.getFileKey().empty()) return false;
  int32_t status = ZrVolume::OK;
  std::unique_ptr<ZrDatastoreObject> object = loadObject(record.getDsId(), status);
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  const ZrFileInfo* version = group != nullptr ? group->getFileInfoByKey(record.getFileKey().c_str()) : nullptr;
  return version != nullptr && version->getOriginWorkspace() != m_context.localWorkspaceId();
}

bool ZrFsSyncEngine::holdsRecordedVersion(const ZrFsFilePath& path, const ZrFsInfo& record) {
  if (m_context.content == nullptr || record.getFileKey().empty()) return false;
  int32_t status = ZrVolume::OK;
  std::unique_ptr<ZrDatastoreObject> object = loadObject(record.getDsId(), status);
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  return group != nullptr && m_context.content->isLocalCopyOf(path, *group, record.getFileKey());
}

void ZrFsSyncEngine::handleAttributeChange(const ZrFsInfo& stat, const ZrFsInfo& stored, bool& saved) {
  const uint32_t before = stored.getAttributes();
  const uint32_t after = stat.getAttributes();
  if ((before & kSyncedAttributes) == (after & kSyncedAttributes)) {
    ZR_LOG(syncEngineLog(), ZR_LOG_DEBUG2,
           L"[fs] edit " << stored.getDsId() << L" ignoring attrs change from " << before << L" to " << after);
    return;
  }
  ZR_LOG(syncEngineLog(), ZR_LOG_INFO,
         L"[fs] edit " << stored.getDsId() << L" changed attrs from " << before << L" to " << after);
  int32_t status = ZrVolume::OK;
  std::unique_ptr<ZrDatastoreObject> object = loadObject(stored.getDsId(), status);
  auto* common = dynamic_cast<ZrFsCommonFile*>(object.get());
  if (common == nullptr) return;
  const bool hidden = (after & ZrFsFileUtilities::kAttributeHidden) != 0;
  if (common->isHidden() == hidden && common->getAttributeWord() == after) return;
  common->setHidden(hidden);
  common->setAttributeWord(after);
  saved = m_context.query->saveToLocalVolume(*object);
}

void ZrFsSyncEngine::handleAttributes(const ZrFsFilePath&, const ZrFsInfo&, const ZrFsAttributeSet&, const ZrFsInfo*) {}
