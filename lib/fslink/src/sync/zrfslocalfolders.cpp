/*
 * Works out where datastore objects belong on the local disk, makes the missing folders there and
 * records them in the fs database. A path is found by climbing from the object through its parents
 * until one has a record or no further parent loads, then adding names on the way back down. The
 * folder methods turn that path into a directory, pass a missing one through the same root check
 * and mkdir step, and save a record only once a directory is there. Later path building starts
 * from those records, so a parent has to be recorded before its children are made.
 */
#include "sync/zrfslocalfolders.h"

#include <set>
#include <utility>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "folder/zrfolder.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "fsutil/zrfslocalnames.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "query/zrfsquerymanager.h"
#include "rootfolder/zrrootfolder.h"
#include "session/zrdatastoresession.h"
#include "sync/zrfssyncutil.h"
#include "util/zrsystemtext.h"
#include "vdcache/zrfsvirtualdrivecleaner.h"
#include "volume/zrvolume.h"
#include "watch/zrfsexpectedevents.h"

namespace {

ZrLogger* localFoldersLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync");
  return s_log;
}

// The permission set that marks a folder shared with this user.
constexpr wchar_t kSharedFolderPermissions[] = L"sharefolder_perms";

bool isAbsoluteLocalPath(const std::wstring& path) { return !path.empty() && path[0] == ZrFsFilePath::kSeparator; }

// The unique part of the id when it is a plain path component; empty
// otherwise.
std::wstring localFolderComponent(const ZrDsId& id) {
  std::wstring unique = id.getUniquePart();
  if (!ZrFsLocalNames::isSafeName(unique)) {
    ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR, L"id " << id << L" gives no local name");
    return std::wstring();
  }
  return unique;
}

}  // namespace

ZrFsLocalFolders::ZrFsLocalFolders(const ZrFsSyncContext& context) : m_context(context) {}

std::unique_ptr<ZrDatastoreObject> ZrFsLocalFolders::load(const ZrDsId& id) {
  std::unique_ptr<ZrDatastoreObject> object;
  // A missing query or session counts as not found, so callers have just a null result to test
  // for.
  if (id.getPath().empty() || m_context.query == nullptr || m_context.query->getFsSession() == nullptr) {
    return nullptr;
  }
  if (m_context.query->getFsSession()->getObject(object, id) != ZrVolume::OK) return nullptr;
  return object;
}

bool ZrFsLocalFolders::buildLocalPath(const ZrDatastoreObject* object, std::wstring& out) {
  if (object == nullptr) {
    ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR, L"NULL datastore object passed");
    return false;
  }
  return buildLocalPathAt(*object, out, 0);
}

// The nearest record wins over names further up: with "/data/a" recorded for the grandparent,
// object "c" under "b" gives "/data/a/b/c". If the climb meets no record, the result begins with
// the top object's id component and is relative, so callers must check for that before using it on
// disk.
bool ZrFsLocalFolders::buildLocalPathAt(const ZrDatastoreObject& object, std::wstring& out, int depth) {
  std::unique_ptr<ZrFsInfo> record;
  if (m_context.db->getByDsId(object.getDsId(), record) == 0 && record != nullptr) {
    return record->getPath().getCanonicalPath(out, m_context.disks);
  }
  ZrDsId parentId;
  std::unique_ptr<ZrDatastoreObject> parent;
  if (ZrFsSyncUtil::getParentDsId(object, parentId)) parent = load(parentId);
  if (parent == nullptr) {
    out = localFolderComponent(object.getDsId());
    return !out.empty();
  }
  // Bounds the recursion, which would not end if the parent links formed a loop.
  if (depth >= kMaxAncestors) {
    ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR, L"too many ancestors above " << object.getDsId());
    return false;
  }
  if (!ZrFsLocalNames::isSafeName(object.getName())) {
    ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR,
               L"name \"" << object.getName() << L"\" of " << object.getDsId() << L" is no local name");
    return false;
  }
  std::wstring parentPath;
  if (!buildLocalPathAt(*parent, parentPath, depth + 1)) return false;
  out = parentPath + ZrFsFilePath::kSeparator + object.getName();
  return true;
}

// Climbs as long as objects load and leaves the last loaded one in top. If C lies in B and B in A,
// but A does not load, top is B. The result is false when id itself does not load; the set of seen
// ids ends a loop of parents.
bool ZrFsLocalFolders::findTopAncestor(const ZrDsId& id, ZrDsId& top) {
  std::set<ZrDsId> seen;
  ZrDsId next = id;
  bool found = false;
  for (int depth = 0; depth <= kMaxAncestors && seen.insert(next).second; ++depth) {
    std::unique_ptr<ZrDatastoreObject> object = load(next);
    if (object == nullptr) break;
    // Taken before getParentDsId overwrites next with the parent's id.
    top = next;
    found = true;
    if (!ZrFsSyncUtil::getParentDsId(*object, next)) break;
  }
  return found;
}

// Only computes the path, area/unique id/group name, and makes nothing on disk. The id level keeps
// two groups of the same name apart. A failed load needs no test of its own, since the cast of a
// null pointer gives null.
bool ZrFsLocalFolders::deriveTempMonitoredPath(const ZrDsId& id, std::wstring& out) {
  std::unique_ptr<ZrDatastoreObject> object = load(id);
  const auto* group = dynamic_cast<const ZrFileGroup*>(object.get());
  if (group == nullptr || m_context.tempMonArea.isEmpty()) return false;
  const std::wstring unique = localFolderComponent(id);
  if (unique.empty() || !ZrFsLocalNames::isSafeName(group->getName())) return false;
  std::wstring area;
  if (!m_context.tempMonArea.getCanonicalPath(area, m_context.disks)) return false;
  out = area + ZrFsFilePath::kSeparator + unique + ZrFsFilePath::kSeparator + group->getName();
  return true;
}

// Below the temporary area the path is checked against that area; anywhere else it is checked
// against its direct parent.
bool ZrFsLocalFolders::mayMake(const ZrFsFilePath& path) {
  const ZrFsFilePath& area = m_context.tempMappedFolders;
  const ZrFsFilePath root = !area.isEmpty() && area.isPathPrefixOf(path) ? area : path.getParent();
  if (ZrFsLocalNames::liesUnder(root, path, m_context.disks)) return true;
  ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR, L"refused to make \"" << path << L"\": it leaves its root");
  return false;
}

// The watcher is told of the add before mkdir, because the event can arrive as soon as the
// directory exists. If nothing was made, the expectation is withdrawn, or it could be matched with
// a later, unrelated add. An entry that already exists counts as success, but its expectation is
// withdrawn too.
bool ZrFsLocalFolders::makeDirectory(const ZrFsFilePath& path, bool createParents) {
  ZrFsExpectation expected;
  if (m_context.watcher != nullptr) expected = expectFsAdd(*m_context.watcher, path);
  const int made = ZrFsFileUtilities::mkdirFsPath(path, createParents, m_context.disks);
  if (made == 0) return true;
  withdrawExpectedFsEvent(expected);
  if (made == zr::kEexist) return true;
  ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR,
             L"failed mkdir at " << path << L" with err " << made << L": " << zr::systemErrorText(made));
  return false;
}

// An existing record at the path is left as it is, so a repeated call does not overwrite what it
// holds.
bool ZrFsLocalFolders::saveFolderRecord(const ZrDatastoreObject& object, const ZrFsFilePath& path) {
  std::unique_ptr<ZrFsInfo> existing;
  if (m_context.db->get(path, existing) == 0 && existing != nullptr) return true;
  ZrFsInfo record;
  if (ZrFsFileUtilities::lstatFsPath(path, record, m_context.disks) != ZR_FS_OK) {
    ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR,
               L"stat failed at " << path << L" for newly added folder " << object.getDsId());
    // A failed stat does not stop the save: a plain directory record of size 0 still ties the path
    // to the object, which path building needs.
    record = ZrFsInfo();
    record.setPath(path);
    record.setAttributes(ZrFsFileUtilities::kAttributeDirectory);
    record.setFileSize(0);
  }
  // Has to follow the stat branch, which may have replaced the whole record.
  record.setDsId(object.getDsId());
  (void)ZrFsFileUtilities::applyDatastoreAttributes(object, record, path, false, nullptr, nullptr, m_context.disks);
  return m_context.db->saveFileRecord(record) == 0;
}

bool ZrFsLocalFolders::createFolder(const ZrDsId& id) { return createFolderAt(id, 0); }

// Makes parents before children, each level with its own record. With "/m/a" on disk and "b/c"
// missing below it, the call for c recurses to b and then a; a is found and recorded, then b is
// made and recorded, then c.
bool ZrFsLocalFolders::createFolderAt(const ZrDsId& id, int depth) {
  std::unique_ptr<ZrDatastoreObject> object = load(id);
  if (object == nullptr) {
    ZR_LOG(localFoldersLog(), ZR_LOG_DEBUG2,
           L"ZrFsSyncEngine::createFolder :  failed to get session object for " << id);
    return false;
  }
  if (dynamic_cast<const ZrFolder*>(object.get()) == nullptr) return false;
  std::wstring full;
  if (!buildLocalPath(object.get(), full)) return false;
  // A relative path means no ancestor has a record, so there is no known place on disk to make the
  // folder in.
  if (!isAbsoluteLocalPath(full)) {
    ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR, L"relative path returned " << full << L" for " << id);
    return false;
  }
  const ZrFsFilePath path(full, m_context.disks);
  if (!path.isValid() || path.isEmpty()) return false;
  ZrFileStat stat;
  if (ZrFsFileUtilities::statFsPath(path, stat, m_context.disks) != 0) {
    ZrDsId parent;
    if (!ZrFsSyncUtil::getParentDsId(*object, parent)) {
      ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR, L"child folder expected, but root received " << id);
      return false;
    }
    if (depth >= kMaxAncestors || !createFolderAt(parent, depth + 1)) return false;
    // No createParents here: the recursion has just seen to the parent, and a level made by mkdir
    // alone would get no record.
    if (!mayMake(path) || !makeDirectory(path, false)) return false;
  } else if (!stat.isDirectory() || stat.isSymbolicLink()) {
    ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR, L"\"" << path << L"\" of " << id << L" is no folder");
    return false;
  }
  return saveFolderRecord(*object, path);
}

// Gives an object without a record a place in the temporary area. A root folder goes to
// area/unique id. For a shared folder S whose highest loadable ancestor is P, with neither
// recorded, P is placed at area/p1 (p1 being its unique part) and createFolder then makes S below
// it.
bool ZrFsLocalFolders::syncUnmappedRootFolder(const ZrDsId& id) {
  std::unique_ptr<ZrDatastoreObject> object = load(id);
  if (object == nullptr) {
    ZR_LOG(localFoldersLog(), ZR_LOG_DEBUG2,
           L"ZrFsSyncEngine::syncUnmappedRootFolder :  failed to get session object for " << id);
    return false;
  }
  std::unique_ptr<ZrFsInfo> mapped;
  if (m_context.db->getByDsId(id, mapped) == 0 && mapped != nullptr) return true;

  std::wstring area;
  if (m_context.tempMappedFolders.isEmpty() || !m_context.tempMappedFolders.getCanonicalPath(area, m_context.disks)) {
    return false;
  }
  ZrDsId topId;
  std::unique_ptr<ZrDatastoreObject> top;
  std::wstring full;
  bool createRequested = false;
  if (dynamic_cast<const ZrRootFolder*>(object.get()) != nullptr) {
    topId = id;
    const std::wstring unique = localFolderComponent(id);
    if (!unique.empty()) full = area + ZrFsFilePath::kSeparator + unique;
  } else if (const auto* folder = dynamic_cast<const ZrFolder*>(object.get());
             folder != nullptr && folder->hasPermissionSet(kSharedFolderPermissions)) {
    // An empty topId stands for failure and is caught by the check after the branches.
    if (!findTopAncestor(id, topId)) topId = ZrDsId();
    if (!topId.getPath().empty() && !(topId == id)) {
      top = load(topId);
      if (top == nullptr) {
        ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR, L"could not find top object for supplied dsid: " << id);
        return false;
      }
      createRequested = true;
    }
    // Cleared because a failed build may leave something in full, and emptiness is what the later
    // check reads.
    if (!topId.getPath().empty() && !buildLocalPath(top != nullptr ? top.get() : object.get(), full)) full.clear();
    // An absolute path comes from a record and is kept; a relative one is just the id component
    // and is put under the area.
    if (!full.empty() && !isAbsoluteLocalPath(full)) full = area + ZrFsFilePath::kSeparator + full;
  } else {
    ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR, L"could not find top object for supplied dsid: " << id);
    return false;
  }
  if (topId.getPath().empty()) {
    ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR, L"top dsid not set while handling dsid: " << id);
    return false;
  }
  if (full.empty()) {
    ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR, L"failed build path for root folder: " << id);
    return false;
  }
  const ZrFsFilePath path(full, m_context.disks);
  if (!path.isValid() || path.isEmpty()) return false;
  ZrFileStat stat;
  if (ZrFsFileUtilities::statFsPath(path, stat, m_context.disks) != 0) {
    // Parents are made as well, since the area itself may not exist yet.
    if (!mayMake(path) || !makeDirectory(path, true)) return false;
  } else if (!stat.isDirectory() || stat.isSymbolicLink()) {
    ZR_LOG_LOC(localFoldersLog(), ZR_LOG_ERROR, L"\"" << path << L"\" of " << topId << L" is no folder");
    return false;
  }
  // The top object's record must be saved before createFolder runs: its climb ends at that record,
  // and without it the path would come out relative and be refused.
  if (!saveFolderRecord(top != nullptr ? *top : *object, path)) return false;
  return !createRequested || createFolder(id);
}

void ZrFsLocalFolders::setVirtualDriveCacheSize(int64_t gibibytes) {
  if (m_context.cleaner == nullptr) {
    ZR_LOG(localFoldersLog(), ZR_LOG_INFO, L"no virtual-drive cache to size to " << gibibytes << L" GiB");
    return;
  }
  m_context.cleaner->setCacheSize(gibibytes);
}
