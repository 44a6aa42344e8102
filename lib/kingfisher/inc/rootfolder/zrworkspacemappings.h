#pragma once
// ZrWorkspaceMappings: where a synced folder lives on each of the user's
// computers (workspaces), kept inside the record of a root folder or of a
// shared-folder reference. Per workspace, by the text of its id: the local
// path as that computer wrote it ("map_ws"), a second path the sync engine
// keeps ("map_vp", stored as it is), and the special-folder aliases of the
// local path ("map_ap", one per line), through which another computer finds
// its own place for the folder. Besides the maps, the sub-folders the user
// excluded from syncing ("vec_sf", in the order added).
//
// Mapping a folder into a workspace also makes the owning object a member
// of the workspace's vector ("rootfolder" or "sharedfolder"), so the
// workspace lists it; unmapping marks that membership removed. Setting a
// path changes the maps alone.
//
// A local path handed out for acting on (getLocalPath, the iterator's
// aliasResolvedPath) has passed ZrLocalPathValidator: a mapping that names
// a relative path, "..", a system folder or a place outside the user's
// home and configured places is refused with a warning, as if absent. The
// iterator's next hands out every computer's path as stored, for showing.
//
// Record fields (flags 128), all optional: a missing or unreadable field
// loads as empty; saving rewrites an existing field and creates a missing
// one only when it has entries.
//
// Thread safety: none; the mappings belong to their owner's object, used by
// one thread at a time.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"

class ZrDatastoreObject;
class ZrRecordExchange;

class ZrWorkspaceMappings {
 public:
  using PathMap = std::map<std::wstring, std::wstring>;
  using PathList = std::vector<std::wstring>;

  // The workspace vectors an owner joins.
  static constexpr wchar_t kRootFolderVector[] = L"rootfolder";
  static constexpr wchar_t kSharedFolderVector[] = L"sharedfolder";

  // A cursor over the local paths, in workspace id order.
  class Iterator {
   public:
    explicit Iterator(const ZrWorkspaceMappings& mappings);
    // The next workspace and its local path as stored; false at the end.
    bool next(ZrDsId& workspace, std::wstring& localPath);
    // This computer's path for the workspace next returned last, from that
    // workspace's aliases; empty when it has none that resolve here (or
    // none that pass the path check).
    std::wstring aliasResolvedPath();

   private:
    const PathMap& m_aliases;
    PathMap::const_iterator m_position;
    PathMap::const_iterator m_end;
    ZrDsId m_workspace;
    std::wstring m_localPath;
    std::wstring m_aliasResolvedPath;
  };

  // The owner (not owned) takes the workspace memberships of vectorName.
  ZrWorkspaceMappings(ZrDatastoreObject* owner, std::wstring vectorName);
  ZrWorkspaceMappings(const ZrWorkspaceMappings&) = delete;
  ZrWorkspaceMappings& operator=(const ZrWorkspaceMappings&) = delete;
  ~ZrWorkspaceMappings();

  // "map_ws", "map_vp", "map_ap", "vec_sf".
  void exchange(ZrRecordExchange& ex);

  // The workspace's local path into out: true when it has one that passes
  // the path check; otherwise out is emptied and the result is false.
  bool getLocalPath(const ZrDsId& workspace, std::wstring& out) const;
  // The workspace's second path: true when it has one, else false with out
  // emptied.
  bool getVirtualPath(const ZrDsId& workspace, std::wstring& out) const;
  // Sets the local path and replaces its aliases (none when it lies under no
  // special folder). True.
  bool setLocalPath(const ZrDsId& workspace, const std::wstring& path);
  bool setVirtualPath(const ZrDsId& workspace, const std::wstring& path);
  // Makes the owner a member of the workspace's vector (in every case),
  // then, for a path that is not empty, maps the workspace to it with its
  // aliases. False, with the earlier path kept, when the workspace is
  // mapped already (setLocalPath replaces a path). An empty workspace id
  // changes nothing and gives false.
  bool addMapping(const ZrDsId& workspace, const std::wstring& path);
  // Marks the owner's membership in the workspace's vector removed (in every
  // case), then drops the workspace's paths. False when it had no local
  // path. An empty workspace id changes nothing (it would match the
  // memberships of every workspace) and gives false.
  bool removeMapping(const ZrDsId& workspace);
  // add: appends the path as it is. Otherwise removes the first entry equal
  // to the path, both compared with '\' read as '/' (exact case).
  void setExcludedPath(const std::wstring& path, bool add);
  // The excluded paths as stored, or in this system's native form: '/' as
  // the separator (a '\' that a Windows computer stored becomes '/'), the
  // case as stored; the sync engine munges the case by each volume's case
  // policy.
  PathList excludedPaths(bool native) const;

  // A new iterator at the first mapping; the caller owns it.
  std::unique_ptr<Iterator> iterator() const { return std::make_unique<Iterator>(*this); }
  size_t mappingCount() const { return m_localPaths.size(); }

  const std::wstring& getVectorName() const { return m_vectorName; }
  const PathMap& getLocalPaths() const { return m_localPaths; }
  const PathMap& getVirtualPaths() const { return m_virtualPaths; }
  const PathMap& getAliasPaths() const { return m_aliasPaths; }
  // The excluded list itself, which the application appends to directly.
  PathList& getExcludedList() { return m_excluded; }
  const PathList& getExcludedList() const { return m_excluded; }

 private:
  void setAliasesOf(const std::wstring& key, const std::wstring& path);

  ZrDatastoreObject* m_owner;
  std::wstring m_vectorName;
  PathMap m_localPaths;
  PathMap m_virtualPaths;
  PathMap m_aliasPaths;
  PathList m_excluded;
};
