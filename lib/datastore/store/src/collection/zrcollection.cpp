/*
 * Implements a collection: its permission sets, its cover image and the named reference vectors
 * through which it reaches its members. Vectors are created on first request by getRefVector and
 * owned by m_vectors, while the constructor keeps plain pointers to the ones it needs often.
 * Permission sets are looked up by key, and the vector that belongs to a permission set gets its
 * name from shareListName. exchange loads or saves the collection's own fields after those of the
 * base class.
 */
#include "collection/zrcollection.h"

#include <string>

#include "dsobject/zrobjectmap.h"
#include "dsobject/zrrefvector.h"
#include "dsobject/zrresultset.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"

namespace {

ZrLogger* collectionLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.collection");
  return log;
}

const wchar_t kShareList[] = L"share_list";
const wchar_t kShareRemoveRequestType[] = L"ZrShareListRmvRequest";

}  // namespace

ZrCollection::ZrCollection() {
  getRefVector(shareListName(kDefaultPermsKey));
  // These pointers stay valid while m_vectors grows, because the map holds each vector through a
  // unique_ptr. Removing an entry from the map would leave its pointer dangling.
  m_comments = &getRefVector(L"comments");
  m_receivedShares = &getRefVector(L"share_recv_info");
  m_pendingShares = &getRefVector(L"pending_shares");
  m_pendingUnshares = &getRefVector(L"pending_unshares");
  m_pendingAccessUpdates = &getRefVector(L"pending_access_updates");
  setSyncPriority(kCollectionSyncPriority);
}

ZrCollection::~ZrCollection() {
  // The vectors go first: their state ends with the collection they are bound to.
  m_vectors.clear();
}

void ZrCollection::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  // A failed load leaves the collection without permission sets; it is no error.
  if (ex.isLoading()) {
    zrLoadObjectMap(ex.record(), "permset_map", m_permissionSets);
  } else {
    zrSaveObjectMap(ex.record(), "permset_map", m_permissionSets);
  }
  exchangeBoolField(ex, "reshare", m_reshare);
  exchangeBoolFieldWithDefault(ex, "noti", m_notify, false, ZrRecordAccess::kKeepFlags);
  if (ex.isLoading()) {
    ZrPath coverImage;
    if (ZrRecordAccess::getPath(ex.record(), "cover_img", coverImage) == ZrRecordAccess::kFound) {
      m_coverImage = ZrDsId(coverImage);
    } else {
      // Reset when the field cannot be read, so that loading into a used object does not keep the
      // earlier image.
      m_coverImage = ZrDsId();
    }
  } else if (ex.record().lookupField("cover_img").isValid() || !m_coverImage.isEmpty()) {
    // An empty id is written only over a field that already exists: removing the image must
    // replace the stored path, but a record that never had one gains no field.
    ZrRecordAccess::setPath(ex.record(), "cover_img", m_coverImage, ZrRecordAccess::kKeepFlags);
  }
}

void ZrCollection::accept(ZrVisitor& visitor) { visitor.visitCollection(*this); }

// The default key gives plain "share_list"; a key "abc" gives "share_list_abc".
std::wstring ZrCollection::shareListName(const std::wstring& permSetKey) {
  if (permSetKey == kDefaultPermsKey) return kShareList;
  return std::wstring(kShareList) + L"_" + permSetKey;
}

// Asking for an unknown name creates the vector, so this is no test for existence.
ZrRefVector& ZrCollection::getRefVector(const std::wstring& name) {
  auto it = m_vectors.find(name);
  if (it == m_vectors.end()) {
    it = m_vectors.emplace(name, std::make_unique<ZrRefVector>(this, name)).first;
  }
  return *it->second;
}

bool ZrCollection::hasPermissionSet(const std::wstring& key) const { return m_permissionSets.count(key) != 0; }

ZrPermissionsSet& ZrCollection::getPermissionSet(const std::wstring& key) {
  // The cast is sound because this overload is called on a non-const collection.
  return const_cast<ZrPermissionsSet&>(static_cast<const ZrCollection&>(*this).getPermissionSet(key));
}

// Throws for an unknown key; call hasPermissionSet first where the key may be absent.
const ZrPermissionsSet& ZrCollection::getPermissionSet(const std::wstring& key) const {
  const auto it = m_permissionSets.find(key);
  if (it == m_permissionSets.end()) {
    ZR_LOG_LOC(collectionLog(), ZR_LOG_ERROR, L"perm set not found with key " << key);
    throw ZrDatastoreException(L"perm set not found");
  }
  return it->second;
}

bool ZrCollection::hasSharedFolderPermission(const std::wstring& entryKey, uint32_t mask) const {
  const auto set = m_permissionSets.find(kShareFolderPermsKey);
  if (set == m_permissionSets.end()) return false;
  uint32_t value = 0;
  if (!set->second.lookup(entryKey, value)) return false;
  // One shared bit is enough: with mask 6, a value of 4 passes and a value of 1 does not. A mask
  // of 0 is refused for any value.
  return (value & mask) != 0;
}

// Returns null if the vector is not open, so null does not prove that no request is stored.
ZrDatastoreObject* ZrCollection::findPendingUnshare(const std::wstring& recipient) {
  ZrRefVector& vector = *m_pendingUnshares;
  if (!vector.isOpen()) return nullptr;
  // isOpen found a result set; hold its lock for the whole walk, so that the
  // members looked at stay in it.
  ZrResultSet* resultSet = getResultSet();
  ZrRecursiveMutexLock guard(resultSet->lock());
  const ZrRefVector::iterator end = vector.end();
  for (ZrRefVector::iterator it = vector.begin(); it != end; ++it) {
    ZrDatastoreObject* member = *it;
    if (member == nullptr) continue;
    // The member's record carries its type and fields even when this build
    // knows the member only as a plain datastore object.
    const ZrRecord& record = member->getRecord();
    if (!record.getObjectType().isA(kShareRemoveRequestType)) continue;
    std::wstring recipientName;
    std::wstring permSetKey;
    if (ZrRecordAccess::getString(record, "recip_name", recipientName) != ZrRecordAccess::kFound) continue;
    if (ZrRecordAccess::getString(record, "permset_key", permSetKey) != ZrRecordAccess::kFound) continue;
    // Requests for other permission sets are passed over, even when the recipient matches.
    if (recipientName == recipient && permSetKey == kDefaultPermsKey) return member;
  }
  return nullptr;
}
