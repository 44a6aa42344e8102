/*
 * Keeps, per workspace, a folder's local path, its virtual path and an alias form of the local
 * path, plus one list of excluded paths. The three maps share workspace.getPath() as key, and
 * changes to a local path take the alias entry along. addMapping() and removeMapping() also change
 * the owner's membership in m_vectorName, whereas setLocalPath() and setVirtualPath() touch the
 * maps alone. Local paths are checked when getLocalPath() reads them, not when they are stored.
 */
#include "rootfolder/zrworkspacemappings.h"

#include <algorithm>

#include "dsobject/zrdatastoreobject.h"
#include "field/zrcloudrecordfields.h"
#include "folder/zrlocalpathvalidator.h"
#include "folder/zrspecialfolders.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"

namespace {
namespace workspacemappings {

ZrLogger* mappingsLog() {
  static ZrLogger* const logger = zrGetLogger(L"libclient.folder");
  return logger;
}

constexpr uint32_t kWorkspaceRank = 0;
constexpr bool kSingleEntry = false;

// The path with every '\' read as '/'.
std::wstring withSlashes(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return path;
}

bool lookup(const ZrWorkspaceMappings::PathMap& map, const ZrDsId& workspace, std::wstring& out) {
  const auto it = map.find(workspace.getPath());
  if (it == map.end()) {
    // Cleared so that a caller who ignores the result does not go on with an old path.
    out.clear();
    return false;
  }
  out = it->second;
  return true;
}

}  // namespace workspacemappings
}  // namespace

// The positions point into the mappings' own map, so the mappings must outlive the iterator.
ZrWorkspaceMappings::Iterator::Iterator(const ZrWorkspaceMappings& mappings)
    : m_aliases(mappings.m_aliasPaths), m_position(mappings.m_localPaths.begin()), m_end(mappings.m_localPaths.end()) {}

// Copies the entry into members and steps on, so that aliasResolvedPath() can later answer for the
// workspace just returned. At the end the two arguments are left as they were.
bool ZrWorkspaceMappings::Iterator::next(ZrDsId& workspace, std::wstring& localPath) {
  m_aliasResolvedPath.clear();
  if (m_position == m_end) return false;
  m_workspace = ZrDsId(m_position->first);
  m_localPath = m_position->second;
  ++m_position;
  workspace = m_workspace;
  localPath = m_localPath;
  return true;
}

// Empty when the current workspace has no alias entry or its aliases cannot be resolved.
std::wstring ZrWorkspaceMappings::Iterator::aliasResolvedPath() {
  m_aliasResolvedPath.clear();
  const auto it = m_aliases.find(m_workspace.getPath());
  if (it == m_aliases.end()) return m_aliasResolvedPath;
  std::wstring resolved;
  if (resolveSpecialFolderAliases(it->second, resolved)) m_aliasResolvedPath = resolved;
  return m_aliasResolvedPath;
}

ZrWorkspaceMappings::ZrWorkspaceMappings(ZrDatastoreObject* owner, std::wstring vectorName)
    : m_owner(owner), m_vectorName(std::move(vectorName)) {}

ZrWorkspaceMappings::~ZrWorkspaceMappings() = default;

void ZrWorkspaceMappings::exchange(ZrRecordExchange& ex) {
  constexpr uint8_t kFlags = ZrRecordAccess::kKeepFlags;
  zr_cloud_fields::exchangeTextMapFieldWithDefault(ex, "map_ws", m_localPaths, kFlags);
  zr_cloud_fields::exchangeTextMapFieldWithDefault(ex, "map_vp", m_virtualPaths, kFlags);
  zr_cloud_fields::exchangeTextMapFieldWithDefault(ex, "map_ap", m_aliasPaths, kFlags);
  zr_cloud_fields::exchangeTextListFieldWithDefault(ex, "vec_sf", m_excluded, kFlags);
}

bool ZrWorkspaceMappings::getLocalPath(const ZrDsId& workspace, std::wstring& out) const {
  if (!workspacemappings::lookup(m_localPaths, workspace, out)) return false;
  const ZrLocalPathValidator::Verdict verdict = ZrLocalPathValidator::check(out);
  if (verdict == ZrLocalPathValidator::Verdict::kAllowed) return true;
  ZR_LOG(workspacemappings::mappingsLog(), ZR_LOG_WARNING,
         L"mapping of " << (m_owner != nullptr ? m_owner->getDsId().getPath() : std::wstring()) << L" for workspace "
                        << workspace.getPath() << L" to " << out << L" refused: "
                        << ZrLocalPathValidator::describe(verdict));
  // A refused path is handed out no more than a missing one: both give false and an empty string,
  // and only the log tells them apart.
  out.clear();
  return false;
}

bool ZrWorkspaceMappings::getVirtualPath(const ZrDsId& workspace, std::wstring& out) const {
  return workspacemappings::lookup(m_virtualPaths, workspace, out);
}

void ZrWorkspaceMappings::setAliasesOf(const std::wstring& key, const std::wstring& path) {
  // Erasing comes first for the case where the new path has no alias form; the aliases of the old
  // path would otherwise stay and resolve to the wrong folder.
  m_aliasPaths.erase(key);
  std::wstring aliases;
  if (specialFolderAliases(path, aliases)) m_aliasPaths[key] = aliases;
}

bool ZrWorkspaceMappings::setLocalPath(const ZrDsId& workspace, const std::wstring& path) {
  m_localPaths[workspace.getPath()] = path;
  setAliasesOf(workspace.getPath(), path);
  return true;
}

bool ZrWorkspaceMappings::setVirtualPath(const ZrDsId& workspace, const std::wstring& path) {
  m_virtualPaths[workspace.getPath()] = path;
  return true;
}

bool ZrWorkspaceMappings::addMapping(const ZrDsId& workspace, const std::wstring& path) {
  // An empty id names no workspace: a membership of it would list the
  // folder nowhere.
  if (workspace.isEmpty()) return false;
  // The membership is added before the path is looked at. An empty path therefore lists the folder
  // for the workspace without placing it on disk, and a workspace that is already mapped keeps its
  // old path and gets false, yet its membership has been added.
  if (m_owner != nullptr) {
    m_owner->addMembership(m_vectorName, workspace, workspacemappings::kWorkspaceRank, workspacemappings::kSingleEntry);
  }
  if (path.empty()) return true;
  const std::wstring& key = workspace.getPath();
  if (m_localPaths.count(key) != 0) return false;
  m_localPaths[key] = path;
  setAliasesOf(key, path);
  return true;
}

bool ZrWorkspaceMappings::removeMapping(const ZrDsId& workspace) {
  // An empty owner matches every workspace: the folder would leave the
  // lists of all the user's computers, not of one.
  if (workspace.isEmpty()) return false;
  // removeMembership() takes the workspace first, the reverse of addMembership(). The membership
  // goes even if no local path is stored; the result only tells whether a local path was erased.
  if (m_owner != nullptr) m_owner->removeMembership(workspace, m_vectorName);
  const std::wstring& key = workspace.getPath();
  if (m_localPaths.erase(key) == 0) return false;
  m_aliasPaths.erase(key);
  m_virtualPaths.erase(key);
  return true;
}

// Adding keeps the spelling and does not look for duplicates. Removing compares with slashes
// unified, so a stored a\b is found by a/b, and takes out the first match only; a path added twice
// needs two removals.
void ZrWorkspaceMappings::setExcludedPath(const std::wstring& path, bool add) {
  if (add) {
    m_excluded.push_back(path);
    return;
  }
  const std::wstring wanted = workspacemappings::withSlashes(path);
  const auto it = std::find_if(m_excluded.begin(), m_excluded.end(), [&wanted](const std::wstring& entry) {
    return workspacemappings::withSlashes(entry) == wanted;
  });
  if (it != m_excluded.end()) m_excluded.erase(it);
}

ZrWorkspaceMappings::PathList ZrWorkspaceMappings::excludedPaths(bool native) const {
  // Without native the entries come back as they were added; with it each '\' becomes '/', in a
  // copy that leaves the stored list alone.
  if (!native) return m_excluded;
  PathList paths;
  paths.reserve(m_excluded.size());
  for (const std::wstring& entry : m_excluded) paths.push_back(workspacemappings::withSlashes(entry));
  return paths;
}
