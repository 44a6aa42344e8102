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

bool ZrFsRootsManagerChanges::handleDelete(const ZrFsFilePath& path) { return m_roots.handleDelete(path); }

bool ZrFsRootsManagerChanges::handleMove(const ZrFsFilePath& to, const ZrFsInfo& info, const ZrFsFilePath& from) {
  ZrFsInfo moved = info;
  moved.setPath(to);
  return m_roots.handleMove(moved, from);
}

bool ZrFsRootsManagerChanges::isSharedFolderPath(const ZrFsFilePath& path) { return m_roots.isSharedFolderPath(path); }

bool ZrFsRootsManagerChanges::findMonitoredRoot(const ZrDsId& id, bool includeSelf, ZrDsId& root) {
  const ZrDsId found = m_roots.findMonitoredRoot(id, includeSelf);
  if (found.getPath().empty()) return false;
  root = found;
  return true;
}

bool ZrFsRootsManagerChanges::findMonitoredRoot(const ZrFsFilePath& path, bool includeSelf, ZrDsId& root) {
  if (includeSelf && rootAt(path, root)) return true;
  ZrFsFilePath rootPath;
  return m_roots.getRootMap().getEnclosingRoot(path, root, rootPath);
}

std::shared_ptr<const ZrFsLocalExclusionSet> ZrFsRootsManagerChanges::getNestedRootPaths(const ZrFsFilePath& path) {
  std::unique_ptr<ZrFsLocalExclusionSet> below = m_roots.getNestedRootPaths(path);
  if (below == nullptr || below->empty()) return nullptr;
  return std::shared_ptr<const ZrFsLocalExclusionSet>(std::move(below));
}

void ZrFsRootsManagerChanges::unmapSharedFolder(const ZrDsId& id) {
  ZR_LOG(rootChangesLog(), ZR_LOG_INFO, L"unmapping nested shared folder " << id);
  m_roots.unmapSharedFolder(id);
}

bool ZrFsRootsManagerChanges::isWaitingForInitialSync() { return m_roots.isWaitingForInitialSync(); }

bool ZrFsRootsManagerChanges::isMonitoredRoot(const ZrDsId& id) { return m_roots.getRootMap().contains(id); }
