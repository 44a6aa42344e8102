/*
 * Passes calls on to the sync engine and to the helpers held in the sync context, and adapts their
 * results for the caller. Methods that need the engine fetch its pointer at the start of the call
 * and test it: without an engine, a change is dropped and a query reports failure. Other methods
 * work from the context alone, through its database, query manager or utility object, and so do
 * not depend on an engine being there. The nested roots come from a separately loaded root map.
 */
#include "sync/zrfsenginefacade.h"

#include <utility>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfscommonfile.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "fsutil/zrfslocalnames.h"
#include "log/zrlog.h"
#include "query/zrfsquerymanager.h"
#include "rootmap/zrfsrootfoldermap.h"
#include "sync/zrfsconflictnames.h"
#include "sync/zrfssynccontext.h"
#include "sync/zrfssyncengine.h"
#include "sync/zrfssyncutil.h"

namespace {

ZrLogger* engineFacadeLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync");
  return s_log;
}

}  // namespace

ZrFsEngineFacade::ZrFsEngineFacade(const ZrFsSyncContext& context) : m_context(context) {}

ZrFsEngineFacade::~ZrFsEngineFacade() = default;

// The pointer is fetched once into a local, so the test and the call use the same engine. Without
// one the change is neither kept nor repeated later; the other change handlers below follow the
// same pattern.
void ZrFsEngineFacade::add(const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsInfo* record) {
  if (ZrFsSyncEngine* target = engine()) target->handleAdd(dst, info, record);
}

void ZrFsEngineFacade::remove(const ZrFsFilePath& src, const ZrFsInfo* record) {
  if (ZrFsSyncEngine* target = engine()) target->handleDelete(src, record);
}

void ZrFsEngineFacade::move(const ZrFsFilePath& src, const ZrFsFilePath& dst, const ZrFsInfo& info,
                            const ZrFsInfo* record) {
  if (ZrFsSyncEngine* target = engine()) target->handleMove(src, dst, info, record);
}

void ZrFsEngineFacade::edit(const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsInfo* record) {
  if (ZrFsSyncEngine* target = engine()) target->handleEdit(dst, info, record);
}

void ZrFsEngineFacade::attributes(const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsAttributeSet& attributes,
                                  const ZrFsInfo* record) {
  if (ZrFsSyncEngine* target = engine()) target->handleAttributes(dst, info, attributes, record);
}

ZrFsStatus ZrFsEngineFacade::getExtendedFileInfo(const ZrFsFilePath& path, ZrFsInfo& info) {
  return ZrFsFileUtilities::lstatFsPath(path, info, m_context.disks);
}

// The caller owns the returned record. A null result covers both a context without a database and
// a lookup that did not return 0, so it does not prove that the path has no record.
std::unique_ptr<ZrFsInfo> ZrFsEngineFacade::getFsInfo(const ZrFsFilePath& path) {
  std::unique_ptr<ZrFsInfo> record;
  if (m_context.db == nullptr || m_context.db->get(path, record) != 0) return nullptr;
  return record;
}

bool ZrFsEngineFacade::canOpenEntry(const std::wstring& fullPath) { return ZrFsFileUtilities::canOpenFile(fullPath); }

void ZrFsEngineFacade::getNestedRoots(const ZrFsFilePath& path, std::vector<ZrFsFilePath>& roots) {
  // The acquire load makes the map's contents visible to this thread if another thread published
  // the pointer with a release store. With no map, the caller's vector stays as it was passed in.
  if (ZrFsRootFolderMap* map = m_rootMap.load(std::memory_order_acquire)) map->getNestedRoots(path, roots);
}

bool ZrFsEngineFacade::createFileObject(const std::wstring& name, std::unique_ptr<ZrFileGroup>& object,
                                        const ZrDsId& parentId, const ZrDsId& reservedId) {
  return m_context.util->createFileObject(name, object, parentId, reservedId);
}

bool ZrFsEngineFacade::saveToVolume(ZrFileGroup& group, ZrDatastoreSession&) {
  // The query manager saves through its "fs" session (the one the upload
  // queue was given) and notes the save's client change id.
  return m_context.query->saveToLocalVolume(group);
}

// The workspace lookup is optional in the context; without it the caller gets a
// default-constructed id and has to be ready for that.
ZrDsId ZrFsEngineFacade::getWorkspace() { return m_context.localWorkspaceId ? m_context.localWorkspaceId() : ZrDsId(); }

ZrUiMessagePublisher* ZrFsEngineFacade::getUiMessagePublisher() { return m_context.publisher; }

// Resets the local-copy marks of versions whose cache name is kCacheNone, except the one stored
// under the given key. With versions A, B and C all of that kind and key B, A and C are reset;
// with an empty key all three are. Only the group passed in is changed here, so saving it is up to
// the caller.
void ZrFsEngineFacade::clearLocalCopyMarks(ZrFileGroup& group, const std::wstring& key) {
  for (auto& [versionKey, version] : group.getLocalMap()) {
    if (version.getCacheName() != ZrFsSyncUtil::kCacheNone) continue;
    if (!key.empty() && versionKey == key) continue;
    version.setHaveLocalCopy(false);
    version.setLocalCopyReleased(false);
    version.setStorageKey(std::wstring());
  }
}

// Builds the path from the parent's database record and the object's name, without looking whether
// anything exists there. A parent at /data/docs and the name a.txt give /data/docs/a.txt. The
// output is assigned only once every step has succeeded, so it keeps its old value when false is
// returned.
bool ZrFsEngineFacade::getLocalPathOfObject(ZrDatastoreObject& object, std::wstring& path) {
  ZrDsId parentId;
  if (!ZrFsSyncUtil::getParentDsId(object, parentId)) return false;
  std::unique_ptr<ZrFsInfo> parent;
  if (m_context.db->getByDsId(parentId, parent) != 0 || parent == nullptr) return false;
  // The cast gives null for an object that is not a common file; such an object goes by its plain
  // name instead of a local one.
  const auto* common = dynamic_cast<const ZrFsCommonFile*>(&object);
  const std::wstring name = common != nullptr ? common->getLocalName() : object.getName();
  // The name is about to be joined into a path, so it has to pass the local name rules first. The
  // log line shows it in its visible form.
  if (!ZrFsLocalNames::isSafeName(name)) {
    ZR_LOG_LOC(engineFacadeLog(), ZR_LOG_ERROR,
               L"[ds] " << object.getDsId() << L" has no local path: the name \"" << ZrDsId::visibleForm(name)
                        << L"\" is no local name");
    return false;
  }
  std::wstring parentPath;
  if (!parent->getPath().getCanonicalPath(parentPath, m_context.disks)) return false;
  path = parentPath + L"/" + name;
  return true;
}

bool ZrFsEngineFacade::getParentFolderId(ZrFileGroup& group, ZrDsId& parentId) {
  return ZrFsSyncUtil::getParentDsId(group, parentId);
}

// Translates the generator's results into this class's own codes, with everything but the two
// successes becoming kNoNameFound. The version's origin workspace influences which suffix is
// chosen, and the empty last id names no existing object whose name may be shared.
int ZrFsEngineFacade::findAvailableFileName(const std::wstring& name, const ZrDsId& parentId,
                                            const ZrFsFilePath& parentPath, const ZrFileInfo& version,
                                            std::wstring& freeName) {
  ZrFsSyncEngine* target = engine();
  if (target == nullptr) return kNoNameFound;
  switch (target->conflictNames().generateConflictName(name, parentId, parentPath, version.getOriginWorkspace(),
                                                       freeName, ZrDsId())) {
    case ZrFsConflictNames::kNameFound:
      return kNameFound;
    case ZrFsConflictNames::kNameFoundDriveNotMounted:
      return kNameDriveNotMounted;
    default:
      return kNoNameFound;
  }
}

// The cast discards the helper's result, so the caller gets no word of how the rename went. The
// three marking methods below work the same way.
void ZrFsEngineFacade::renameObject(const ZrDsId& id, const std::wstring& name) {
  (void)m_context.util->renameObject(id, name);
}

void ZrFsEngineFacade::markFileInfoAsLocal(const ZrDsId& id, const std::wstring& key) {
  (void)m_context.util->markFileInfoAsLocal(id, key);
}

void ZrFsEngineFacade::markFileInfoLocalCopyReleased(const ZrDsId& id, const std::wstring& key) {
  (void)m_context.util->markFileInfoLocalCopyReleased(id, key);
}

void ZrFsEngineFacade::markFileInfoAsLocked(const ZrDsId& id, const std::wstring& key) {
  (void)m_context.util->markFileInfoAsLocked(id, key);
}

bool ZrFsEngineFacade::getSyncedWriteTime(const ZrDsId& id, int64_t& modifiedNanos) {
  ZrFsSyncEngine* target = engine();
  // A release's time is newer than the upload's: handing up a file forgets it.
  return target != nullptr &&
         (target->releasedWriteTimes().find(id, modifiedNanos) || target->syncedWriteTimes().find(id, modifiedNanos));
}

void ZrFsEngineFacade::rememberReleasedWriteTime(const ZrDsId& id, const ZrFileStat& stat) {
  if (ZrFsSyncEngine* target = engine()) target->releasedWriteTimes().remember(id, stat);
}

// Ownership of the object passes to this call. With no engine to take it, the object is destroyed
// when the call ends, so the caller must not keep a pointer to it.
void ZrFsEngineFacade::handleDsUpdate(std::unique_ptr<ZrDatastoreObject> object) {
  if (ZrFsSyncEngine* target = engine()) target->handleDsUpdate(std::move(object));
}

void ZrFsEngineFacade::removeLocalItem(ZrFsInfo& record) {
  if (ZrFsSyncEngine* target = engine()) target->removeLocalItem(record);
}

bool ZrFsEngineFacade::removeFiles(const ZrFsFilePath& path, const ZrDsId& dsId, int32_t removalType) {
  ZrFsSyncEngine* target = engine();
  // The null test has to come first, as the remover is reached through the engine. False therefore
  // also covers the case where no removal was attempted.
  return target != nullptr && target->fileRemover().removeFiles(path, dsId, removalType);
}
