#pragma once
// ZrSharedFolderRef: the recipient's record of a folder another user shares
// with this user. The folder stays in the sharer's bucket; the reference, in
// the recipient's own bucket, names it ("sharedfolderdsid"), carries the
// permissions the share grants ("permset") and keeps the recipient's
// per-computer mappings (ZrWorkspaceMappings, vector "sharedfolder").
//
// A reference built from the share's ZrReceivedShareInfo gets the id
// ZrDsIdManager::getSharedFolderDsId gives for the logged-in user's bucket
// and the shared folder ("/zr/<user>/shr_<folder bucket>_<unique part>"),
// which depends only on the recipient and the folder, so every computer of
// the recipient builds the same one. A new reference saves sync priority
// "sp" 4000.
//
// Record, after the datastore object's fields: the mappings' "map_ws",
// "map_vp", "map_ap", "vec_sf", then "sharedfolderdsid" (optional path,
// empty) and "permset" (optional: a missing or unreadable set loads as the
// empty set).
//
// Thread safety: none; a reference belongs to one thread at a time.

#include <cstdint>
#include <memory>

#include "acl/zrpermissionsset.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "rootfolder/zrworkspacemappings.h"

class ZrReceivedShareInfo;

// The collection of the object's first membership (not removed) in a vector
// "share_recv_info" (the shared folder a received-share info is about), in
// stored order: true with it in out; false, out emptied, when there is none.
bool findShareRecvInfoPath(const ZrDatastoreObject& object, ZrDsId& out);

class ZrSharedFolderRef : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kSharedFolderRefSyncPriority = 4000;

  ZrSharedFolderRef();
  // The reference of a received share (see above). A share info without a
  // "share_recv_info" membership gives a reference without ids, after an
  // error line.
  explicit ZrSharedFolderRef(const ZrReceivedShareInfo& shareInfo);
  ~ZrSharedFolderRef() override;

  void exchange(ZrRecordExchange& ex) override;

  // A new iterator at the first mapping; the caller owns it.
  std::unique_ptr<ZrWorkspaceMappings::Iterator> mappingIterator() const { return m_mappings.iterator(); }
  ZrWorkspaceMappings::PathList excludedPaths(bool native) const { return m_mappings.excludedPaths(native); }

  ZrWorkspaceMappings& getMappings() { return m_mappings; }
  const ZrWorkspaceMappings& getMappings() const { return m_mappings; }
  const ZrDsId& getSharedFolderDsId() const { return m_sharedFolder; }
  void setSharedFolderDsId(const ZrDsId& folder) { m_sharedFolder = folder; }
  const ZrPermissionsSet& getPermissionsSet() const { return m_permissions; }
  void setPermissionsSet(const ZrPermissionsSet& set) { m_permissions = set; }

 private:
  ZrWorkspaceMappings m_mappings;
  ZrDsId m_sharedFolder;
  ZrPermissionsSet m_permissions;
};
