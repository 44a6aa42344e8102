#pragma once
// ZrCollection: the datastore object that owns reference vectors and
// permission sets: the base of folders, workspaces, contact groups, albums,
// quota pools and the public-files collection. What a collection "contains"
// lives in its members' memberships of its named vectors (ZrRefVector); the
// collection itself stores only its permission sets ("permset_map", by key
// such as "default_perms" or "sharefolder_perms") and three settings
// ("reshare", "noti", "cover_img").
//
// Every collection has the vectors through which sharing works, created in
// the constructor: "share_list" (the share list of "default_perms"),
// "comments", "share_recv_info", "pending_shares", "pending_unshares" and
// "pending_access_updates". Subclasses add theirs with getRefVector. Vector
// handles are owned by the collection and bound to it, so a collection is not
// copyable (clone it through its record instead).
//
// A new collection saves sync priority "sp" 3000 (a plain datastore object
// 2000). A record without "reshare" cannot be loaded; a "permset_map" that
// cannot be loaded leaves the collection without permission sets.
//
// Thread safety: none of its own; a collection belongs to one thread at a
// time, or is shared under the lock of the result set it is in, which its
// vectors take.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "acl/zrpermissionsset.h"
#include "collection/zrvisitorhost.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "text/zrunicode.h"

class ZrRefVector;

class ZrCollection : public ZrDatastoreObject, public virtual ZrVisitorHost {
 public:
  static constexpr uint32_t kCollectionSyncPriority = 3000;
  static constexpr const wchar_t* kDefaultPermsKey = L"default_perms";
  static constexpr const wchar_t* kShareFolderPermsKey = L"sharefolder_perms";

  // Keys order as their UTF-8 byte strings (UTF-16 code-unit order).
  using PermissionSets = std::map<std::wstring, ZrPermissionsSet, zr::Utf16Less>;
  using RefVectors = std::map<std::wstring, std::unique_ptr<ZrRefVector>>;

  ZrCollection();
  ZrCollection(const ZrCollection&) = delete;
  ZrCollection& operator=(const ZrCollection&) = delete;
  ~ZrCollection() override;

  void exchange(ZrRecordExchange& ex) override;
  // Hands the collection to visitor.visitCollection.
  void accept(ZrVisitor& visitor) override;

  // "share_list" for "default_perms", else "share_list_" and the key.
  static std::wstring shareListName(const std::wstring& permSetKey);

  // The collection's vector of that name, created bound to the collection
  // on first request; the collection keeps owning it.
  ZrRefVector& getRefVector(const std::wstring& name);
  const RefVectors& getRefVectors() const { return m_vectors; }
  ZrRefVector& getCommentsVector() { return *m_comments; }
  ZrRefVector& getReceivedSharesVector() { return *m_receivedShares; }
  ZrRefVector& getPendingSharesVector() { return *m_pendingShares; }
  ZrRefVector& getPendingUnsharesVector() { return *m_pendingUnshares; }
  ZrRefVector& getPendingAccessUpdatesVector() { return *m_pendingAccessUpdates; }

  bool hasPermissionSet(const std::wstring& key) const;
  // The set of the key. A missing key is logged and throws
  // ZrDatastoreException "perm set not found".
  ZrPermissionsSet& getPermissionSet(const std::wstring& key);
  const ZrPermissionsSet& getPermissionSet(const std::wstring& key) const;
  // All sets by key, to read or change.
  PermissionSets& getPermissionSets() { return m_permissionSets; }
  const PermissionSets& getPermissionSets() const { return m_permissionSets; }

  // Whether the "sharefolder_perms" set has an entry for entryKey (such as
  // "filefolder" or "graveyard") sharing a bit with mask (kRead, kWrite);
  // false when there is no such set or entry.
  bool hasSharedFolderPermission(const std::wstring& entryKey, uint32_t mask) const;

  // The first member of "pending_unshares", in vector order, that is a
  // share-remove request ("ZrShareListRmvRequest") for the recipient
  // ("recip_name") and the default permission set ("permset_key"); null
  // when there is none or the vector is not open.
  ZrDatastoreObject* findPendingUnshare(const std::wstring& recipient);

  bool getReshare() const { return m_reshare; }
  void setReshare(bool reshare) { m_reshare = reshare; }
  bool getNotify() const { return m_notify; }
  void setNotify(bool notify) { m_notify = notify; }
  const ZrDsId& getCoverImage() const { return m_coverImage; }
  void setCoverImage(const ZrDsId& coverImage) { m_coverImage = coverImage; }

 private:
  RefVectors m_vectors;
  ZrRefVector* m_comments = nullptr;
  ZrRefVector* m_pendingShares = nullptr;
  ZrRefVector* m_pendingUnshares = nullptr;
  ZrRefVector* m_receivedShares = nullptr;
  ZrRefVector* m_pendingAccessUpdates = nullptr;
  PermissionSets m_permissionSets;
  bool m_reshare = false;
  bool m_notify = false;
  ZrDsId m_coverImage;
};
