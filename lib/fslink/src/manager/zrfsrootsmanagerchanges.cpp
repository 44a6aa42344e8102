#include "manager/zrfsrootsmanagerchanges.h"

#include <utility>

#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fspath/zrfslocalexclusionset.h"
#include "log/zrlog.h"
#include "rootmap/zrfsrootfoldermap.h"
#include "roots/zrfsrootsmanager.h"

namespace {

ZrLogger* rootChangesLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.sync.root");
  return s_log;
}

}  // namespace

ZrFsRootsManagerChanges::ZrFsRootsManagerChanges(ZrFsRootsManager& roots, ZrFsDb& db,
                                                 std::function<ZrDsId()> localWorkspaceId)
    : m_roots(roots), m_db(db), m_localWorkspaceId(std::move(localWorkspaceId)) {}

bool ZrFsRootsManagerChanges::rootAt(const ZrFsFilePath& path, ZrDsId& root) {
  if (!m_roots.getRootMap().isRoot(path)) return false;
  std::unique_ptr<ZrFsInfo> record;
  if (m_db.get(path, record) != 0 || record == nullptr) return false;
  if (!m_roots.getRootMap().contains(record->getDsId())) return false;
  root = record->getDsId();
  return true;
}

bool ZrFsRootsManagerChanges::handleDelete(const ZrFsFilePath& path) {
  ZrDsId root;
  if (!rootAt(path, root)) return false;
  ZR_LOG(rootChangesLog(), ZR_LOG_INFO,
         L"root " << root << L" at \"" << path << L"\" was deleted on disk; its datastore folder is kept");
  return true;
}

bool ZrFsRootsManagerChanges::handleMove(const ZrFsFilePath& to, const ZrFsInfo&, const ZrFsFilePath& from) {
  ZrDsId root;
  if (!rootAt(from, root)) return false;
  ZR_LOG(rootChangesLog(), ZR_LOG_INFO,
         L"root " << root << L" at \"" << from << L"\" was moved on disk to \"" << to
                  << L"\"; its datastore folder is kept");
  return true;
}

bool ZrFsRootsManagerChanges::isSharedFolderPath(const ZrFsFilePath& path) {
  ZrDsId root;
  if (!findMonitoredRoot(path, true, root)) return false;
  const ZrDsId workspace = m_localWorkspaceId ? m_localWorkspaceId() : ZrDsId();
  return root.getBucketId() != workspace.getBucketId();
}

bool ZrFsRootsManagerChanges::findMonitoredRoot(const ZrDsId& id, bool includeSelf, ZrDsId& root) {
  if (includeSelf && m_roots.getRootMap().contains(id)) {
    root = id;
    return true;
  }
  std::unique_ptr<ZrFsInfo> record;
  if (m_db.getByDsId(id, record) != 0 || record == nullptr) return false;
  return findMonitoredRoot(record->getPath(), false, root);
}

bool ZrFsRootsManagerChanges::findMonitoredRoot(const ZrFsFilePath& path, bool includeSelf, ZrDsId& root) {
  if (includeSelf && rootAt(path, root)) return true;
  ZrFsFilePath rootPath;
  return m_roots.getRootMap().getEnclosingRoot(path, root, rootPath);
}

std::shared_ptr<const ZrFsLocalExclusionSet> ZrFsRootsManagerChanges::getNestedRootPaths(const ZrFsFilePath& path) {
  std::unique_ptr<ZrFsLocalExclusionSet> below = m_roots.getRootMap().getRootsBelow(path);
  if (below == nullptr || below->empty()) return nullptr;
  return std::shared_ptr<const ZrFsLocalExclusionSet>(std::move(below));
}

void ZrFsRootsManagerChanges::unmapSharedFolder(const ZrDsId& id) {
  std::unique_ptr<ZrFsInfo> record;
  if (m_db.getByDsId(id, record) != 0 || record == nullptr) {
    ZR_LOG(rootChangesLog(), ZR_LOG_INFO, L"unmapping shared folder " << id << L": not in fsdb");
    return;
  }
  ZR_LOG(rootChangesLog(), ZR_LOG_INFO,
         L"unmapping nested shared folder " << id << L" at \"" << record->getPath() << L"\"");
  m_roots.stopMonitoringRoot(id, record->getPath());
}

bool ZrFsRootsManagerChanges::isWaitingForInitialSync() { return m_roots.isWaitingForInitialSync(); }

bool ZrFsRootsManagerChanges::isMonitoredRoot(const ZrDsId& id) { return m_roots.getRootMap().contains(id); }
