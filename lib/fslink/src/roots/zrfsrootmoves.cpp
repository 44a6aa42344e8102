/*
 * Carries changes of folders on disk over to the roots they touch: moved or deleted roots, and
 * sub-folders excluded from a root. For moves and deletions the manager's root map finds the roots
 * concerned and calls a functor for each one, which updates the datastore object, the database and
 * the watcher. A root nested in another is listed as excluded in the enclosing root's mappings,
 * and that list is kept in step when the inner root moves. Exclusions asked for by path are partly
 * applied at once and finished in a task on the manager's group.
 */
#include "roots/zrfsrootmoves.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "consolidator/zrfseventconsolidator.h"
#include "disk/zrfsdiskmanager.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "engine/zrfsbulkremoval.h"
#include "engine/zrfsscanscheduler.h"
#include "engine/zruimessagepublisher.h"
#include "filegroup/zrfscommonfile.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fspath/zrfslocalexclusionset.h"
#include "log/zrlog.h"
#include "query/zrfsquerymanager.h"
#include "rootfolder/zrrootfolder.h"
#include "rootfolder/zrworkspacemappings.h"
#include "roots/zrfsrootsmanager.h"
#include "session/zrdatastoresession.h"
#include "sharedfolder/zrrootorsharedfolder.h"
#include "sharedfolder/zrsharedfolderref.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "util/zrnormalize.h"
#include "volume/zrvolume.h"
#include "watch/zrfsmonitoredvolume.h"
#include "watch/zrfswatcher.h"

namespace {

// The parent membership of folders and files.
constexpr wchar_t kRootMovesParentVector[] = L"filefolder";

ZrLogger* rootMovesLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.root");
  return s_log;
}

// The path below the enclosing root's path, without a leading separator;
// empty when it cannot be formed or the path is not below the root.
std::wstring relativeToEnclosingRoot(const ZrFsFilePath& path, const ZrFsFilePath& rootPath, ZrFsDiskManager* disks) {
  std::wstring text;
  std::wstring rootText;
  if (!path.getAbsolutePath(text, disks) || !rootPath.getAbsolutePath(rootText, disks)) return std::wstring();
  // The length to drop is the root's text plus one separator, unless the root already ends in one.
  // With root "/a/b", skip is 5 and "/a/b/c/d" gives "c/d"; with root "/", skip is 1 and "/x"
  // gives "x".
  const size_t skip = rootText.size() + (!rootText.empty() && rootText.back() == L'/' ? 0 : 1);
  // The root's own path is no longer than skip, so it gives an empty result, which callers take as
  // nothing to exclude.
  if (text.size() <= skip || text.compare(0, rootText.size(), rootText) != 0) return std::wstring();
  return text.substr(skip);
}

}  // namespace

// Told of each root moveRoots moved: records the move in the root's
// object and the database, or undoes it when it cannot.
class ZrFsRootMoves::MoveFunctor : public ZrFsRootFolderMap::MoveFunctor {
 public:
  MoveFunctor(ZrFsDb& db, const ZrFsFilePath& oldPath, ZrFsRootsManager& manager)
      : m_db(db), m_oldPath(oldPath), m_manager(manager) {}

  void operator()(const ZrDsId& id, const ZrFsFilePath& oldRootPath, const ZrFsFilePath& newRootPath) override {
    // record gives false just for failures up to and including the save of the root's object, so
    // undo does not run on a move the datastore has taken.
    if (!record(id, oldRootPath, newRootPath)) undo(id, oldRootPath, newRootPath);
  }

  // New paths of the roots whose move was recorded. handleMove reads them after moveRoots has
  // returned, to exclude each from its enclosing root.
  std::vector<ZrFsFilePath> m_newRoots;

 private:
  // Changes the loaded object first, saves it, and then brings the database along. After the save
  // a database error is logged and the result stays true; failed descendants also ask for the
  // root's update again.
  bool record(const ZrDsId& id, const ZrFsFilePath& oldRootPath, const ZrFsFilePath& newRootPath) {
    const ZrFsRootsContext& context = m_manager.m_context;
    std::wstring newText;
    if (!newRootPath.getAbsolutePath(newText, context.disks)) {
      ZR_LOG(rootMovesLog(), ZR_LOG_INFO,
             L"[fs] move from \"" << m_oldPath << L"\" unable to move root " << id << L" from \"" << oldRootPath
                                  << L"\" to \"" << newRootPath << L"\". disk is unmounted");
      return false;
    }
    ZR_LOG(rootMovesLog(), ZR_LOG_INFO,
           L"[fs] move from \"" << m_oldPath << L"\" moves root " << id << L" from \"" << oldRootPath << L"\" to \""
                                << newRootPath << L"\"");
    ZrRootOrSharedFolder root;
    ZrDatastoreSession* session = context.query->getFsSession();
    if (session == nullptr || !m_manager.findRootOrSharedFolder(id, *session, root)) {
      ZR_LOG_LOC(rootMovesLog(), ZR_LOG_ERROR,
                 L"ZrFsRootsManager::handleMove. Not a root or shared folder. dsid = " << id);
      return false;
    }
    const ZrDsId workspace = m_manager.workspaceId();
    std::wstring oldMapped;
    if (!root.getLocalPath(workspace, oldMapped)) {
      ZR_LOG_LOC(rootMovesLog(), ZR_LOG_ERROR, L"ZrFsRootsManager::handleMove. Cannot find fs path for dsid " << id);
      // Without a mapping the map's old path stands in, because oldMapped is needed below both to
      // see whether the name changed and to lift the old exclusion.
      oldRootPath.getAbsolutePath(oldMapped, context.disks);
    }
    const std::wstring newName = newRootPath.getFileName();
    // A root folder takes the name of its folder on disk, normalized. If the local name is
    // "Photos", a move from "/a/Photos" to "/a/Pictures" renames the object, while a move to
    // "/b/Photos" changes just the mapping.
    if (root.rootFolder() != nullptr) {
      ZrRootFolder& folder = *root.rootFolder();
      auto* file = dynamic_cast<ZrFsCommonFile*>(&folder);
      const std::wstring localName = file != nullptr ? file->getLocalName() : folder.getName();
      if (newName != localName) {
        std::wstring normalized;
        zr::normalize(normalized, newName.data(), newName.size());
        folder.setName(normalized);
      }
    } else if (newName != ZrFsFilePath(oldMapped, context.disks).getFileName()) {
      // For a shared folder the object keeps its name and the user is told instead. The publisher
      // is loaded once, so the pointer tested is the one used.
      if (ZrUiMessagePublisher* publisher = m_manager.m_publisher.load()) {
        publisher->showSharedFolderRenamedMessage(id.getPath());
      }
    }
    root.setLocalPath(workspace, newText);
    // With the removable drive test on, getRootPath and the update of a root go by the virtual
    // path, so it has to change together with the local path or the root would be looked for at
    // its old place.
    if (m_manager.disks().isRemovableDriveTest()) {
      const std::wstring virtualPath = newRootPath.getVirtualPath(context.disks);
      if (virtualPath.empty()) {
        ZR_LOG(rootMovesLog(), ZR_LOG_INFO,
               L"[fs] move from \"" << m_oldPath << L"\" unable to get virtual canonical path for " << newRootPath
                                    << L"\". disk is unmounted");
        // Nothing has been saved up to here; the changes made to the loaded object are dropped
        // with it.
        return false;
      }
      root.setVirtualPath(workspace, virtualPath);
    }
    if (!context.query->saveToLocalVolume(*root.object())) return false;
    // The enclosing roots' excluded folders change only once the move is
    // recorded: a move given up leaves them as they were.
    m_manager.setNestedRootExclusion(ZrFsFilePath(oldMapped, context.disks), false);
    m_newRoots.push_back(newRootPath);
    const ZrDatabaseStatus renamed = m_db.renameDescendants(oldRootPath, newRootPath);
    // Statuses 0 and 1 both count as done; with another status the root's update is asked for
    // again.
    if (renamed != 0 && renamed != 1) {
      ZR_LOG_LOC(rootMovesLog(), ZR_LOG_ERROR,
                 L"failed renaming descendants of \"" << oldRootPath << L"\" to \"" << newRootPath << L"\"");
      if (context.retryUpdateById) context.retryUpdateById(id);
    }
    // The root's own record is moved apart from those of its descendants: read at the old path,
    // removed there, given the new path and saved. When there is none, nothing is left to move.
    std::unique_ptr<ZrFsInfo> rootRecord;
    if (m_db.get(oldRootPath, rootRecord) == 0 && rootRecord != nullptr) {
      const ZrDatabaseStatus removed = m_db.remove(oldRootPath);
      rootRecord->setPath(newRootPath);
      const ZrDatabaseStatus saved = m_db.saveFileRecord(*rootRecord);
      if (removed != 0 || saved != 0) {
        ZR_LOG_LOC(rootMovesLog(), ZR_LOG_ERROR,
                   L"db error " << removed << L"/" << saved << L" when moving the record of root \"" << oldRootPath
                                << L"\" to \"" << newRootPath << L"\"");
      }
    }
    return true;
  }

  // The map goes back to the database's and the datastore's view: the
  // root is taken out of the map and the watch, and its update asked again,
  // which finds its folder by its file id or unsyncs it.
  void undo(const ZrDsId& id, const ZrFsFilePath& oldRootPath, const ZrFsFilePath& newRootPath) {
    const ZrFsRootsContext& context = m_manager.m_context;
    ZR_LOG_LOC(rootMovesLog(), ZR_LOG_ERROR,
               L"[fs] move of root " << id << L" to \"" << newRootPath << L"\" not recorded; the root is mapped again");
    m_manager.m_rootMap.remove(id);
    // The watcher is told to drop both the new and the old path, so that no watch stays behind at
    // either before the root is mapped again.
    context.watcher->removeSyncedFolder(newRootPath);
    context.watcher->removeSyncedFolder(oldRootPath);
    if (context.retryUpdateById) context.retryUpdateById(id);
  }

  ZrFsDb& m_db;
  const ZrFsFilePath m_oldPath;
  ZrFsRootsManager& m_manager;
};

// Told of each root removeRoots took out: the root stops syncing, its
// files kept; a root whose volume went is held until it comes back.
class ZrFsRootMoves::RemoveFunctor : public ZrFsRootFolderMap::RemoveFunctor {
 public:
  RemoveFunctor(ZrFsRootsManager& manager, const ZrFsFilePath& path) : m_manager(manager), m_path(path) {}

  void operator()(const ZrDsId& id, const ZrFsFilePath& rootPath) override {
    const ZrFsRootsContext& context = m_manager.m_context;
    // Tested before anything is unsynced, because removeRoot below would end the syncing of a root
    // that is merely out of reach.
    if (!rootPath.isVolumeMounted(context.disks)) {
      // A folder seen to go with its volume is not gone: the root waits for
      // the volume, its mapping, records and files untouched.
      ZR_LOG(rootMovesLog(), ZR_LOG_INFO,
             L"[fs] delete \"" << m_path << L"\" of root " << id << L" at \"" << rootPath
                               << L"\". disk is unmounted, holding the root");
      context.watcher->removeSyncedFolder(rootPath);
      m_manager.addUnmountedRoot(id, rootPath);
      return;
    }
    ZR_LOG(rootMovesLog(), ZR_LOG_INFO,
           L"[fs] delete \"" << m_path << L"\" unsyncs root " << id << L" at \"" << rootPath << L"\"");
    // No object was loaded for the root, so an empty holder is passed. The two flags ask for the
    // files to be kept and for the removal to be done synchronously.
    ZrRootOrSharedFolder empty;
    m_manager.removeRoot(id, empty, rootPath, false, true);
  }

 private:
  ZrFsRootsManager& m_manager;
  const ZrFsFilePath m_path;
};

// Moves the roots at or below oldPath in the map, with the functor recording each one. The new
// exclusions are set after moveRoots has returned, when the map can give the enclosing roots of
// the new places. The result is true when moveRoots reported a move and neither path now lies
// within a root.
bool ZrFsRootMoves::handleMove(const ZrFsInfo& newRecord, const ZrFsFilePath& oldPath) {
  MoveFunctor functor(*m_manager.m_context.db, oldPath, m_manager);
  if (!m_manager.m_rootMap.moveRoots(oldPath, newRecord.getPath(), functor)) return false;
  for (const ZrFsFilePath& path : functor.m_newRoots) setNestedRootExclusion(path, true);
  return !m_manager.m_rootMap.isWithinRoot(oldPath) && !m_manager.m_rootMap.isWithinRoot(newRecord.getPath());
}

bool ZrFsRootMoves::handleDelete(const ZrFsFilePath& path) {
  // A path with no relative part names a whole volume. It is refused, so that a volume which
  // disappears is not handled as the deletion of the roots on it.
  if (path.isEmpty() || path.getRelativePath().empty()) return false;
  RemoveFunctor functor(m_manager, path);
  return m_manager.m_rootMap.removeRoots(path, functor) && !m_manager.m_rootMap.isWithinRoot(path);
}

// Adds the path to, or takes it from, the excluded folders of the root enclosing it. True means
// the list was changed; false covers no enclosing root, no session, an enclosing root that is not
// a ZrRootFolder, and a list already as asked.
bool ZrFsRootMoves::setNestedRootExclusion(const ZrFsFilePath& path, bool exclude) {
  const ZrFsRootsContext& context = m_manager.m_context;
  ZrDsId rootId;
  ZrFsFilePath rootPath;
  if (path.isEmpty() || !m_manager.m_rootMap.getEnclosingRoot(path, rootId, rootPath)) return false;
  ZrDatastoreSession* session = context.query->getSyncSession();
  std::unique_ptr<ZrDatastoreObject> object;
  if (session == nullptr || session->getObject(object, rootId) != ZrVolume::OK) return false;
  auto* root = dynamic_cast<ZrRootFolder*>(object.get());
  if (root == nullptr) return false;
  const std::wstring relative = relativeToEnclosingRoot(path, rootPath, context.disks);
  if (relative.empty()) return false;
  ZrWorkspaceMappings& mappings = root->getMappings();
  const std::vector<std::wstring> excluded = mappings.excludedPaths(false);
  const bool present = std::find(excluded.begin(), excluded.end(), relative) != excluded.end();
  // Both true means listed and wanted so, both false means absent and wanted so. Either way there
  // is nothing to change, and a needless save of the root is avoided.
  if (present == exclude) return false;
  mappings.setExcludedPath(relative, exclude);
  // What the save gives is not looked at: the exclusion is the root's own
  // business from here (its update refreshes the watcher).
  (void)session->saveObject(*root);
  return true;
}

// The quick steps, filtering events below the path and cancelling its scan, are done before
// returning; the watcher's exclusion, the mapping and the removal of objects follow in a task. A
// path that is itself a root is left alone.
void ZrFsRootMoves::excludeFolder(const ZrFsFilePath& path) {
  const ZrFsRootsContext& context = m_manager.m_context;
  if (path.isEmpty() || m_manager.m_rootMap.isRoot(path)) return;
  // The temporary filter covers the time until the posted task has put the lasting exclusion into
  // the watcher.
  if (std::shared_ptr<ZrFsMonitoredVolume> volume = context.watcher->findVolume(path, false)) {
    volume->getConsolidator().addTempFilter(path);
  }
  if (context.scanner != nullptr) context.scanner->cancelScan(path);
  ZrClosureTask::post(m_manager.m_taskGroup.get(), [this, path] { excludeSubfolderTask(path); });
}

// Order matters here: the watcher is told to exclude the folder and the mapping records it before
// the removal of its objects starts. If the watcher fails, that is logged and the other steps
// still run.
void ZrFsRootMoves::excludeSubfolderTask(const ZrFsFilePath& path) {
  const ZrFsRootsContext& context = m_manager.m_context;
  if (context.watcher->excludePath(path)) {
    ZR_LOG(rootMovesLog(), ZR_LOG_INFO, L"excluded \"" << path << L"\"");
  } else {
    ZR_LOG_LOC(rootMovesLog(), ZR_LOG_ERROR, L"failed excluding subfolder \"" << path << L"\" in watcher");
  }
  recordExcludedFolder(path);
  if (context.remover == nullptr || !context.remover->removeFiles(path, ZrDsId(), ZrFsBulkRemoval::kRemovalObjects)) {
    ZR_LOG(rootMovesLog(), ZR_LOG_INFO, L"no file to remove under excluded subfolder \"" << path << L"\"");
  }
}

void ZrFsRootMoves::excludedFolderMoved(const ZrFsFilePath& from, const ZrFsFilePath& to) {
  ZrClosureTask::post(m_manager.m_taskGroup.get(), [this, from, to] {
    ZR_LOG(rootMovesLog(), ZR_LOG_INFO, L"[fs] move of excluded \"" << from << L"\" keeps \"" << to << L"\" excluded");
    recordExcludedFolder(to);
  });
}

// Lists the path among the excluded folders of its enclosing root. Unlike setNestedRootExclusion
// it goes through ZrRootOrSharedFolder, so an enclosing shared folder is handled as well as a root
// folder.
void ZrFsRootMoves::recordExcludedFolder(const ZrFsFilePath& path) {
  const ZrFsRootsContext& context = m_manager.m_context;
  ZrDsId rootId;
  ZrFsFilePath rootPath;
  if (!m_manager.m_rootMap.getEnclosingRoot(path, rootId, rootPath)) return;
  ZrDatastoreSession* session = context.query->getSyncSession();
  ZrRootOrSharedFolder root;
  if (session == nullptr || !m_manager.findRootOrSharedFolder(rootId, *session, root)) return;
  const std::wstring relative = relativeToEnclosingRoot(path, rootPath, context.disks);
  if (relative.empty()) return;
  const std::vector<std::wstring> excluded = root.excludedPaths(true);
  // Already listed: no second entry and no save.
  if (std::find(excluded.begin(), excluded.end(), relative) != excluded.end()) return;
  // A successful findRootOrSharedFolder leaves one of the two kinds in the holder, so when there
  // is no root folder there is a reference to take the mappings from.
  ZrWorkspaceMappings* mappings =
      root.rootFolder() != nullptr ? &root.rootFolder()->getMappings() : &root.reference()->getMappings();
  mappings->setExcludedPath(relative, true);
  context.query->saveToLocalVolume(*root.object());
}

std::unique_ptr<ZrFsLocalExclusionSet> ZrFsRootMoves::getNestedRootPaths(const ZrFsFilePath& path) {
  return m_manager.m_rootMap.getRootsBelow(path);
}

bool ZrFsRootMoves::isSharedFolderPath(const ZrFsFilePath& path) {
  std::unique_ptr<ZrFsInfo> record;
  if (!m_manager.getFsInfoFromDb(path, record)) return false;
  // An object whose bucket differs from the workspace's belongs to a shared folder. A path without
  // a record gives false, the same answer as for a path in the workspace's own bucket.
  return record->getDsId().getValidBucketId() != m_manager.workspaceId().getValidBucketId();
}

// Walks up from the object through its parent memberships until it meets an id in the root map.
// For a file F in folder D in root R, F, D and R are tested in turn and R is returned. An empty id
// means no mapped ancestor was found, or the chain could not be read.
ZrDsId ZrFsRootMoves::findMonitoredRoot(const ZrDsId& id, bool includeSelf) {
  ZrDatastoreSession* session = m_manager.m_context.query->getSyncSession();
  if (session == nullptr) {
    ZR_LOG_LOC(rootMovesLog(), ZR_LOG_ERROR, L"ZrFsRootsManager::findMonitoredRoot. synchronous session is NULL");
    return ZrDsId();
  }
  ZrDsId current = id;
  for (int ancestor = 0;; ++ancestor) {
    // With includeSelf false the starting id is passed over, so a root asked about itself gives
    // the mapped root above it, if there is one.
    if ((ancestor > 0 || includeSelf) && m_manager.m_rootMap.contains(current)) return current;
    // Bounds the walk: after kMaxAncestors steps up it gives in, so a loop in the parent links
    // cannot keep it running.
    if (ancestor == kMaxAncestors) return ZrDsId();
    std::unique_ptr<ZrDatastoreObject> object;
    if (session->getObject(object, current) != ZrVolume::OK || object == nullptr) return ZrDsId();
    const ZrRefVectorMembership* parent = object->findMembership(ZrDsId(), kRootMovesParentVector, false);
    if (parent == nullptr) return ZrDsId();
    current = parent->getOwner();
  }
}
