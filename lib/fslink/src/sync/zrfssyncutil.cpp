/*
 * Changes names, parents, deletion state and per-version marks of objects in the data store. Most
 * operations load an object by id through the query manager's session, change it in memory and
 * return the result of saveToLocalVolume; until that save the change exists only in the loaded
 * copy. Helpers such as clearLocalCopies and setObjectName touch just the object they are given
 * and report whether they changed it. Names are normalized both when stored and when looked up, so
 * the two can match. The look-up by name collects its results through a queue that the calling
 * thread runs itself.
 */
#include "sync/zrfssyncutil.h"

#include <cwctype>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "collection/zrcollection.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfscommonfile.h"
#include "folder/zrfolder.h"
#include "folder/zrfoldermembership.h"
#include "log/zrlog.h"
#include "maker/zrfilegroupmakerregistry.h"
#include "query/zrfsquerymanager.h"
#include "query/zrquerylistener.h"
#include "session/zrdatastoresession.h"
#include "sharedfolder/zrsharedfolderref.h"
#include "storageprovider/zrextensionfileinspector.h"
#include "task/zrmanualtaskmanager.h"
#include "task/zrtasklock.h"
#include "util/zrclock.h"
#include "util/zrnormalize.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* syncUtilLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.util");
  return s_log;
}

// Each UTF-16 unit of the text as lowercase hexadecimal followed by "|".
std::wstring syncUtilHexDump(const std::wstring& text) {
  // On platforms where wchar_t has 32 bits, a character above 0xFFFF is split into its surrogate
  // pair, so the dump reads the same as with 16-bit units. For 0x1F600, v is 0xF600 and the output
  // is "d83d|de00|".
  std::wostringstream out;
  out << std::hex;
  for (wchar_t c : text) {
    const uint32_t unit = static_cast<uint32_t>(c);
    if (unit > 0xFFFF) {
      const uint32_t v = unit - 0x10000;
      out << (0xD800 + (v >> 10)) << L"|" << (0xDC00 + (v & 0x3FF)) << L"|";
    } else {
      out << unit << L"|";
    }
  }
  return out.str();
}

// The text from the last "." on, upper-cased for comparison.
std::wstring syncUtilExtension(const std::wstring& name) {
  // Without a dot the result is empty, while a name ending in a dot gives ".", so the two count as
  // different extensions. "a.tar.gz" gives ".GZ".
  const size_t dot = name.rfind(L'.');
  std::wstring extension = dot == std::wstring::npos ? std::wstring() : name.substr(dot);
  for (wchar_t& c : extension) c = static_cast<wchar_t>(std::towupper(c));
  return extension;
}

// A queue no thread serves, run by the thread that asked the name query.
// The query runs synchronously on that thread, which waits for its
// callbacks anyway; handing them to the session's callback pool added a
// hop to a pool thread and one back to every look-up by name.
class CallerRunQueue : public ZrManualTaskHelper {
 public:
  CallerRunQueue() : m_manager(this) {}
  // No thread is the queue's: nothing runs inline through it.
  bool isOwnerThread() override { return false; }
  // There is no thread to wake: queued work waits until run() is called.
  void wakeOwner() override {}
  ZrTaskManager* manager() { return &m_manager; }
  // Runs what waits, on the calling thread.
  void run() {
    // Both the test and executeTask are called with the manager's own lock held. The queue is
    // tested again after each task, so work that a task adds is run as well.
    std::unique_lock<ZrTaskLock> lock(m_manager.getLock());
    while (!m_manager.isQueueEmpty()) m_manager.executeTask();
  }

 private:
  ZrManualTaskManager m_manager;
};

// Keeps the objects a one-shot query delivers, in delivery order.
class SyncUtilNameCollector : public ZrQueryListener {
 public:
  // Giving the base class this queue's manager makes the callbacks wait in the queue, where run()
  // finds them.
  explicit SyncUtilNameCollector(CallerRunQueue& callbacks)
      : ZrQueryListener(callbacks.manager()), m_callbacks(callbacks) {}
  // The query is over when it lets its listener go: what it delivered
  // runs here before the group is waited for and stopped.
  void shutdown() override {
    // The queue has to be drained first: no other thread serves it, so the base class would
    // otherwise wait for callbacks that nobody runs.
    m_callbacks.run();
    ZrQueryListener::shutdown();
  }
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    if (object == nullptr) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_objects.push_back(std::move(object));
  }
  // Hands over ownership and leaves the collector empty. Call it after shutdown(), or callbacks
  // still queued are missing from the result.
  std::vector<std::unique_ptr<ZrDatastoreObject>> take() {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::move(m_objects);
  }

 private:
  // Held by reference, so the queue must outlive the collector.
  CallerRunQueue& m_callbacks;
  std::mutex m_lock;
  std::vector<std::unique_ptr<ZrDatastoreObject>> m_objects;
};

}  // namespace

ZrFsSyncUtil::ZrFsSyncUtil(ZrFsQueryManager& query, const ZrFileGroupMakerRegistry& makers)
    : m_query(query), m_makers(makers) {}

ZrFsSyncUtil::~ZrFsSyncUtil() = default;

// Replaces the name in place; the old text is needed until the last dump, so the assignment comes
// at the end.
void ZrFsSyncUtil::normalizeName(std::wstring& name) {
  std::wstring normalized;
  normalize(normalized, name.data(), name.size());
  ZR_LOG(syncUtilLog(), ZR_LOG_DEBUG2, L"     input string is: " << name);
  ZR_LOG(syncUtilLog(), ZR_LOG_DEBUG2, L"normalized string is: " << normalized);
  // Two names can look alike in the log and still differ: an accented e may be the single unit
  // "e9|" or the pair "65|301|". The dumps make that visible.
  ZR_LOG(syncUtilLog(), ZR_LOG_DEBUG2, L"     input hex dump is: " << syncUtilHexDump(name));
  ZR_LOG(syncUtilLog(), ZR_LOG_DEBUG2, L"normalized hex dump is: " << syncUtilHexDump(normalized));
  name = std::move(normalized);
}

// Returns false only for a file or folder that already has exactly this name. Other objects are
// set without a comparison and report true. The comparison uses the name as passed, before
// normalization, so a differently composed spelling of the stored name still counts as a change.
bool ZrFsSyncUtil::setObjectName(const std::wstring& name, ZrDatastoreObject& object) {
  const bool fileOrFolder = dynamic_cast<ZrFsCommonFile*>(&object) != nullptr;
  if (fileOrFolder && object.getName() == name) return false;
  std::wstring normalized = name;
  normalizeName(normalized);
  object.setName(normalized);
  return true;
}

// The parent is the owner of the object's membership in the file-folder vector. Without such a
// membership the result is false and out keeps its previous value.
bool ZrFsSyncUtil::getParentDsId(const ZrDatastoreObject& object, ZrDsId& out) {
  const ZrRefVectorMembership* membership = object.findMembership(ZrDsId(), ZrFolder::kFileFolderVector, false);
  if (membership == nullptr) return false;
  out = membership->getOwner();
  return true;
}

bool ZrFsSyncUtil::renameObject(const ZrDsId& id, const std::wstring& newName) {
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_query.getFsSession()->getObject(object, id);
  // An OK status with no object is treated as a failure too, since the object is dereferenced
  // below.
  if (status != ZrVolume::OK || object == nullptr) {
    ZR_LOG_LOC(syncUtilLog(), ZR_LOG_ERROR,
               L"renameObject (" << id << L", " << newName << L")"
                                 << L" failed retrieving object from session (ZrVolume::Status: " << status << L")");
    return false;
  }
  return renameLoadedObject(newName, *object);
}

// True means the object has the name, whether or not a save was needed; false means the save
// failed.
bool ZrFsSyncUtil::renameLoadedObject(const std::wstring& newName, ZrDatastoreObject& object) {
  if (object.getName() == newName) {
    ZR_LOG(syncUtilLog(), ZR_LOG_DEBUG2, object.getDsId() << L" is already named " << newName);
    return true;
  }
  // Must run before setObjectName, because it compares the extension of the current name with that
  // of the new one.
  const bool mediaChanged = updateMediaTypeForRename(object.getName(), object, newName);
  ZR_LOG(syncUtilLog(), ZR_LOG_DEBUG2, L"renaming " << object.getDsId() << L" to " << newName);
  const bool nameChanged = setObjectName(newName, object);
  if (!nameChanged && !mediaChanged) return true;
  return m_query.saveToLocalVolume(object);
}

bool ZrFsSyncUtil::updateMediaTypeForRename(const std::wstring& oldName, ZrDatastoreObject& object,
                                            const std::wstring& newName) {
  // The comparison ignores case: "a.jpg" to "b.JPG" keeps the media type, "a.jpg" to "a.png" goes
  // on to replace it.
  if (syncUtilExtension(oldName) == syncUtilExtension(newName)) return false;
  auto* group = dynamic_cast<ZrFileGroup*>(&object);
  if (group == nullptr) return false;
  // Emptied along with the type change, so no media info recorded under the old extension stays
  // beside the new type.
  group->getMediaInfoMap().clear();
  // The new type is worked out from the name; the file's content plays no part here.
  ZrExtensionFileInspector inspector;
  group->setMediaType(inspector.mediaType(ZrPath(newName)));
  return true;
}

// An empty name keeps the current one. Both look-ups that can fail come before the first change,
// and the rename and the move go out in a single save, so the store does not see one without the
// other.
bool ZrFsSyncUtil::reparentObject(const ZrDsId& child, const ZrDsId& newParent, const std::wstring& name) {
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_query.getFsSession()->getObject(object, child);
  // Writes the opening shared by both error messages and leaves the parenthesis open; each caller
  // closes it, after adding its own text.
  const auto head = [&](std::wostream& out) -> std::wostream& {
    return out << L"reparentObject (child: " << child << L", new parent: " << newParent << L", name: " << name;
  };
  if (status != ZrVolume::OK || object == nullptr) {
    std::wostringstream line;
    head(line) << L") failed retrieving " << L"object from session (ZrVolume::Status: " << status << L")";
    ZR_LOG_LOC(syncUtilLog(), ZR_LOG_ERROR, line.str());
    return false;
  }
  ZrDsId oldParent;
  if (!getParentDsId(*object, oldParent)) {
    std::wostringstream line;
    head(line) << L") failed retrieving old parent";
    ZR_LOG_LOC(syncUtilLog(), ZR_LOG_ERROR, line.str());
    return false;
  }
  if (!name.empty()) {
    // The results of both calls are ignored because the move has to be saved in any case. The
    // order matters: the media type check needs the old name.
    updateMediaTypeForRename(object->getName(), *object, name);
    setObjectName(name, *object);
  }
  moveFileFolderMembership(*object, oldParent, newParent);
  return m_query.saveToLocalVolume(*object);
}

// On false, out is left as it was. On true it owns the object found.
bool ZrFsSyncUtil::findChildByName(const ZrDsId& parent, std::unique_ptr<ZrDatastoreObject>& out,
                                   const std::wstring& name, const ZrDsId& except) {
  std::wstring normalized = name;
  normalizeName(normalized);
  CallerRunQueue callbacks;  // outlives the collector's group
  SyncUtilNameCollector collector(callbacks);
  m_query.executeNameQuery(parent, normalized, &collector);
  // Has to come between the query and take(), since running the queued callbacks is what fills the
  // collector.
  collector.shutdown();
  std::vector<std::unique_ptr<ZrDatastoreObject>> found = collector.take();
  // An id with an empty path excludes nothing. Passing an object's own id asks whether a different
  // child has that name.
  if (!except.getPath().empty()) {
    std::erase_if(found, [&](const std::unique_ptr<ZrDatastoreObject>& object) { return object->getDsId() == except; });
  }
  if (found.empty()) return false;
  if (found.size() > 1) {
    ZR_LOG(syncUtilLog(), ZR_LOG_INFO,
           L"found " << found.size() << L" objects named " << normalized << L" in parent folder " << parent);
  }
  // With several matches the one delivered last is returned; the others are destroyed on return.
  out = std::move(found.back());
  return true;
}

// Builds the group in memory with name, parent and id, and does not save it; that is left to the
// caller. Since out is reset first and set last, it is null after each failure.
bool ZrFsSyncUtil::createFileObject(const std::wstring& name, std::unique_ptr<ZrFileGroup>& out, const ZrDsId& parentId,
                                    const ZrDsId& id) {
  out.reset();
  std::unique_ptr<ZrFileGroup> group = m_makers.makeFileGroup(ZrPath(name));
  if (group == nullptr) return false;
  setObjectName(name, *group);
  addFileFolderMembership(*group, parentId);
  // An id with a non-empty path is used as given; otherwise a new one is reserved in the bucket of
  // the user's working id.
  if (!id.getPath().empty()) {
    group->setDsId(id);
  } else {
    ZrDsId reserved;
    const int32_t bucket = m_query.userWorkingDsId().getBucketId();
    const int32_t status = m_query.getFsSession()->reserveDsId(static_cast<uint32_t>(bucket), reserved);
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(syncUtilLog(), ZR_LOG_ERROR,
                 L"createFileObject " << name << L" under " << parentId << L" failed reserving dsid (ZrVolume::Status: "
                                      << status << L")");
      return false;
    }
    group->setDsId(reserved);
  }
  out = std::move(group);
  return true;
}

// Accepts folders, file groups and shared folder references, and returns false for other objects
// before changing anything.
bool ZrFsSyncUtil::moveToDeletedItems(ZrDatastoreObject& object) {
  auto* folder = dynamic_cast<ZrFolder*>(&object);
  auto* group = dynamic_cast<ZrFileGroup*>(&object);
  const bool reference = dynamic_cast<ZrSharedFolderRef*>(&object) != nullptr;
  if (folder == nullptr && group == nullptr && !reference) return false;
  // The recycle bin used below belongs to the user's own bucket, so an object of another bucket,
  // or one below a graveyard folder, is only detached from its parents.
  if (isForeignOrInGraveyard(object)) {
    detachFromParents(object);
  } else {
    ZrDsId parent;
    // Still needed here, because the check above also answers false for an object of the user's
    // bucket that has no parent.
    if (!getParentDsId(object, parent)) return false;
    ZrDsId recycleBin;
    ZrDsIdManager::instance()->getRecycleBinFolderDsId(recycleBin, m_query.userWorkingDsId().getBucketId());
    ZrFolder::reparent(object, parent, recycleBin);
  }
  // The deletion date is in whole seconds: 1700000000123 milliseconds become 1700000000.
  const int64_t now = ZrClock::current().wallMillis() / 1000;
  if (group != nullptr) group->setDateDeleted(now);
  if (folder != nullptr) folder->setDateDeleted(static_cast<uint64_t>(now));
  return m_query.saveToLocalVolume(object);
}

// Another bucket settles the answer without loading anything. Otherwise the chain of parents is
// climbed until a folder carries the graveyard permission. An ancestor that cannot be loaded, or
// one without a parent, ends the climb with false.
bool ZrFsSyncUtil::isForeignOrInGraveyard(const ZrDatastoreObject& object) {
  if (object.getDsId().getBucketId() != m_query.userWorkingDsId().getBucketId()) return true;
  ZrDsId parent;
  if (!getParentDsId(object, parent)) return false;
  // The limit also ends the climb if the parent links form a loop.
  for (int depth = 0; depth < kMaxAncestors; ++depth) {
    std::unique_ptr<ZrDatastoreObject> ancestor;
    if (m_query.getSyncSession()->getObject(ancestor, parent) != ZrVolume::OK || ancestor == nullptr) return false;
    const auto* folder = dynamic_cast<const ZrFolder*>(ancestor.get());
    if (folder != nullptr && folder->hasSharedFolderPermission(kGraveyardPermission, kGraveyardPermissionMask)) {
      return true;
    }
    if (!getParentDsId(*ancestor, parent)) return false;
  }
  return false;
}

// A null result with status OK means the object exists but is not a file group; an absent object
// is reported as NOT_FOUND even where the session said OK.
std::unique_ptr<ZrFileGroup> ZrFsSyncUtil::loadFileGroup(const ZrDsId& id, int32_t& status) {
  std::unique_ptr<ZrDatastoreObject> object;
  status = m_query.getFsSession()->getObject(object, id);
  if (status != ZrVolume::OK || object == nullptr) {
    if (status == ZrVolume::OK) status = ZrVolume::NOT_FOUND;
    return nullptr;
  }
  if (dynamic_cast<ZrFileGroup*>(object.get()) == nullptr) return nullptr;
  // The type was checked on the line before, so the cast holds, and ownership passes directly from
  // one pointer to the other.
  return std::unique_ptr<ZrFileGroup>(static_cast<ZrFileGroup*>(object.release()));
}

namespace {

// Loads the group for one of the version-mark operations, logging a
// failure under the operation's name and the key's role.
std::unique_ptr<ZrFileGroup> syncUtilLoadForMark(ZrFsSyncUtil& util, const wchar_t* operation, const ZrDsId& id,
                                                 const wchar_t* role, const std::wstring& key) {
  // A logged status of OK points to an object of the wrong type, not to a failed load.
  int32_t status = ZrVolume::OK;
  std::unique_ptr<ZrFileGroup> group = util.loadFileGroup(id, status);
  if (group == nullptr) {
    ZR_LOG_LOC(syncUtilLog(), ZR_LOG_ERROR,
               operation << L" (dsId: " << id << L", " << role << L": " << key
                         << L") failed retrieving object from session " << L"(ZrVolume::Status: " << status << L")");
  }
  return group;
}

}  // namespace

// An empty key spares no version. The group is saved even if no mark changed.
bool ZrFsSyncUtil::markFileObjectAsNotLocal(const ZrDsId& id, const std::wstring& skipThisKey) {
  auto group = syncUtilLoadForMark(*this, L"markFileObjectAsNotLocal", id, L"strSkipThisKey", skipThisKey);
  if (group == nullptr) return false;
  clearLocalCopies(skipThisKey, *group);
  return m_query.saveToLocalVolume(*group);
}

// Makes one version the local one: other versions lose their local copy marks and user locks, and
// this one swaps a lock for a local copy. If the key is unknown, the others are still cleared.
bool ZrFsSyncUtil::markFileInfoAsLocal(const ZrDsId& id, const std::wstring& fileKey) {
  auto group = syncUtilLoadForMark(*this, L"markFileInfoAsLocal", id, L"strFileKey", fileKey);
  if (group == nullptr) return false;
  bool changed = clearLocalCopies(fileKey, *group);
  // The call stands left of the "||" so that it runs even when changed is already true.
  changed = unlockOtherVersions(fileKey, *group) || changed;
  ZrFileInfo* version = group->getFileInfoByKey(fileKey.c_str());
  if (version != nullptr && (!version->hasLocalCopy() || version->isLockedByUser())) {
    version->setHaveLocalCopy(true);
    version->setLockedByUser(false);
    changed = true;
  }
  // A mark already made saves nothing: its save would come back as an
  // update of the group, and a release that keeps failing after its mark
  // would be asked for again at once, over and over.
  if (!changed) return true;
  return m_query.saveToLocalVolume(*group);
}

bool ZrFsSyncUtil::markFileInfoLocalCopyReleased(const ZrDsId& id, const std::wstring& fileKey) {
  auto group = syncUtilLoadForMark(*this, L"markFileInfoLocalCopyReleased", id, L"strFileKey", fileKey);
  if (group == nullptr) return false;
  ZrFileInfo* version = group->getFileInfoByKey(fileKey.c_str());
  // A missing version counts as done, like one already marked: both return true without a save.
  if (version == nullptr || version->isLocalCopyReleased()) return true;
  version->setLocalCopyReleased(true);
  return m_query.saveToLocalVolume(*group);
}

bool ZrFsSyncUtil::markFileInfoLocalCopyNotReleased(const ZrDsId& id, const std::wstring& fileKey) {
  auto group = syncUtilLoadForMark(*this, L"markFileInfoLocalCopyNotReleased", id, L"strFileKey", fileKey);
  if (group == nullptr) return false;
  // An unknown key changes nothing, yet the group is saved as in the other case.
  if (ZrFileInfo* version = group->getFileInfoByKey(fileKey.c_str())) version->setLocalCopyReleased(false);
  return m_query.saveToLocalVolume(*group);
}

// The reverse of markFileInfoAsLocal for the named version: it gains the user lock and gives up
// its local copy mark. Locks on other versions are dropped, but their local copy marks stay.
bool ZrFsSyncUtil::markFileInfoAsLocked(const ZrDsId& id, const std::wstring& fileKey) {
  auto group = syncUtilLoadForMark(*this, L"markFileInfoAsLocked", id, L"strFileKey", fileKey);
  if (group == nullptr) return false;
  bool changed = unlockOtherVersions(fileKey, *group);
  ZrFileInfo* version = group->getFileInfoByKey(fileKey.c_str());
  if (version != nullptr && (!version->isLockedByUser() || version->hasLocalCopy())) {
    version->setLockedByUser(true);
    version->setHaveLocalCopy(false);
    version->setLocalCopyReleased(false);
    changed = true;
  }
  if (!changed) return true;
  return m_query.saveToLocalVolume(*group);
}

// False can also mean that the group could not be loaded, which only the log tells apart.
bool ZrFsSyncUtil::isKeyPresentOnServer(const ZrDsId& id, const std::wstring& fileKey) {
  auto group = syncUtilLoadForMark(*this, L"isKeyPresentOnServer", id, L"strFileKey", fileKey);
  if (group == nullptr) return false;
  const ZrFileInfo* version = group->getFileInfoByKey(fileKey.c_str());
  return version != nullptr && version->isPresentOnServer();
}

// Works on the global map only and passes over entries without a cache name. An empty key keeps
// none of the rest.
bool ZrFsSyncUtil::clearLocalCopies(const std::wstring& keyToKeep, ZrFileGroup& group) {
  bool changed = false;
  for (auto& [key, version] : group.getGlobalMap()) {
    if (version.getCacheName() == kCacheNone) continue;
    if (!keyToKeep.empty() && key == keyToKeep) continue;
    // An entry with nothing left to clear must not set changed, or markFileInfoAsLocal would save
    // a group that is already in the wanted state.
    if (!version.hasLocalCopy() && !version.isLocalCopyReleased() && version.getStorageKey().empty()) continue;
    version.setHaveLocalCopy(false);
    version.setLocalCopyReleased(false);
    version.setStorageKey(std::wstring());
    changed = true;
  }
  return changed;
}

bool ZrFsSyncUtil::unlockOtherVersions(const std::wstring& keyToKeep, ZrFileGroup& group) {
  bool changed = false;
  // The list holds pointers so that the loop edits the group's own maps and not copies.
  for (ZrFileGroup::FileInfoMap* map : {&group.getLocalMap(), &group.getGlobalMap()}) {
    for (auto& [key, version] : *map) {
      if (!keyToKeep.empty() && key == keyToKeep) continue;
      if (!version.isLockedByUser()) continue;
      version.setLockedByUser(false);
      changed = true;
    }
  }
  return changed;
}

// Looks at the global map only; one version present on the server is enough.
bool ZrFsSyncUtil::hasVersionOnServer(const ZrFileGroup& group) {
  for (const auto& [key, version] : group.getGlobalMap()) {
    if (version.isPresentOnServer()) return true;
  }
  return false;
}
