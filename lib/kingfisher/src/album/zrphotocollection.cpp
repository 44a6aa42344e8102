#include "album/zrphotocollection.h"

#include <memory>

#include "collection/zrcollection.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvector.h"
#include "dsobject/zrresultset.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "session/zrdatastoresession.h"
#include "share/zrpermsetupdaterequest.h"
#include "share/zrsharelistaddrequest.h"
#include "share/zrsharelistrmvrequest.h"
#include "volume/zrvolume.h"

namespace {
namespace photocollection {

ZrLogger* photoCollectionLog() {
  static ZrLogger* const logger = zrGetLogger(L"client.photo_collection");
  return logger;
}

constexpr wchar_t kDefaultPerms[] = L"default_perms";
constexpr wchar_t kAddressTrim[] = L" \n\t\r";
constexpr uint32_t kRead = ZrPermissionsSet::kRead;
constexpr uint32_t kReadWrite = ZrPermissionsSet::kRead | ZrPermissionsSet::kWrite;

// Calls visit with each member of the collection's vector, in vector order,
// until it returns true. The walk holds the lock of the result set the
// collection is in; a vector that is not open has no members to walk.
template <class Visit>
void walkMembers(ZrCollection& collection, ZrRefVector& vector, Visit&& visit) {
  if (!vector.isOpen()) return;
  ZrResultSet* resultSet = collection.getResultSet();
  ZrRecursiveMutexLock guard(resultSet->lock());
  const ZrRefVector::iterator end = vector.end();
  for (ZrRefVector::iterator it = vector.begin(); it != end; ++it) {
    ZrDatastoreObject* member = *it;
    if (member != nullptr && visit(*member)) return;
  }
}

// A copy of the first member of the vector that is a Request for the
// recipient and "default_perms"; null when there is none.
template <class Request>
std::unique_ptr<ZrShareRequestBase> copyOfPendingRequest(ZrCollection& collection, ZrRefVector& vector,
                                                         const std::wstring& recipient) {
  std::unique_ptr<ZrShareRequestBase> copy;
  walkMembers(collection, vector, [&](ZrDatastoreObject& member) {
    auto* request = dynamic_cast<Request*>(&member);
    if (request == nullptr || request->getRecipName() != recipient || request->getPermsetKey() != kDefaultPerms) {
      return false;
    }
    std::unique_ptr<ZrDatastoreObject> clone = request->clone();
    if (auto* typed = dynamic_cast<ZrShareRequestBase*>(clone.get())) {
      clone.release();
      copy.reset(typed);
    }
    return true;
  });
  return copy;
}

// The changes merged into working, which starts from the collection's set
// of the key when it is still empty; empty changes change nothing.
void mergeChanges(const ZrPermissionsSet& changes, const ZrCollection& collection, const wchar_t* key,
                  ZrPermissionsSet& working) {
  if (changes.size() == 0) return;
  if (working.size() == 0 && collection.hasPermissionSet(key)) working = collection.getPermissionSet(key);
  working.mergeFrom(changes);
}

// A request needs a recipient and at least one target; without them nothing
// is saved.
bool isCompleteRequest(const wchar_t* operation, const std::wstring& recipient,
                       const std::vector<ZrPhotoCollection>& collections) {
  if (recipient.empty()) {
    ZR_LOG_LOC(photoCollectionLog(), ZR_LOG_ERROR, operation << L": no recipient address");
    return false;
  }
  for (const ZrPhotoCollection& pc : collections) {
    if (pc.collection() == nullptr) {
      ZR_LOG_LOC(photoCollectionLog(), ZR_LOG_ERROR, operation << L": null collection");
      return false;
    }
  }
  if (collections.empty()) {
    ZR_LOG_LOC(photoCollectionLog(), ZR_LOG_ERROR, operation << L": no collection");
    return false;
  }
  return true;
}

int32_t saveRequest(ZrDatastoreSession& session, ZrShareRequestBase& request) {
  const int32_t status = session.saveObject(request);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(photoCollectionLog(), ZR_LOG_ERROR, L"save failed with status " << status);
  }
  return status;
}

}  // namespace photocollection
}  // namespace

void ZrPhotoCollection::initDefaultPermissions() const {
  ZrPermissionsSet set;
  set.setPermission(m_membership, photocollection::kRead);
  set.setPermission(kComments, photocollection::kReadWrite);
  set.setPermission(kShareList, photocollection::kRead);
  set.setCollectionPermissions(photocollection::kRead);
  m_collection->getPermissionSets()[photocollection::kDefaultPerms] = set;
}

bool ZrPhotoCollection::isWritable(const std::wstring& entry) const {
  ZrPermissionsSet working;
  if (m_collection->hasPermissionSet(photocollection::kDefaultPerms)) {
    working = m_collection->getPermissionSet(photocollection::kDefaultPerms);
  }
  uint32_t mask = 0;
  photocollection::walkMembers(*m_collection, m_collection->getPendingAccessUpdatesVector(),
                               [&](ZrDatastoreObject& member) {
                                 auto* update = dynamic_cast<ZrPermSetUpdateRequest*>(&member);
                                 if (update == nullptr) return false;
                                 const auto carried = update->getPermissionSets().find(photocollection::kDefaultPerms);
                                 if (carried != update->getPermissionSets().end()) working = carried->second;
                                 return working.lookup(entry, mask);
                               });
  return working.lookup(entry, mask) && (mask & ZrPermissionsSet::kWrite) != 0;
}

void ZrPhotoCollection::setAnonymousPermissions(ZrDatastoreSession& session) const {
  ZrPermissionsSet anonymous;
  anonymous.setPermission(m_membership,
                          isWritable(m_membership) ? photocollection::kReadWrite : photocollection::kRead);
  anonymous.setPermission(kComments, isWritable(kComments) ? photocollection::kReadWrite : photocollection::kRead);
  anonymous.setPermission(kShareList, photocollection::kRead);
  m_collection->setReshare(true);
  updatePermissionSets(anonymous, ZrPermissionsSet(), ZrPermissionsSet(), session);
  static_cast<void>(session.saveObject(*m_collection));
}

void ZrPhotoCollection::updatePermissionSets(ZrPermissionsSet anonymousChanges, ZrPermissionsSet defaultChanges,
                                             ZrPermissionsSet publicChanges, ZrDatastoreSession& session) const {
  anonymousChanges.setCollectionPermissions(photocollection::kRead);
  defaultChanges.setCollectionPermissions(photocollection::kRead);
  publicChanges.setCollectionPermissions(photocollection::kRead);

  ZrPermissionsSet workingDefault;
  ZrPermissionsSet workingPublic;
  ZrPermissionsSet workingAnonymous;
  ZrDsId replaced;
  photocollection::walkMembers(*m_collection, m_collection->getPendingAccessUpdatesVector(),
                               [&](ZrDatastoreObject& member) {
                                 auto* update = dynamic_cast<ZrPermSetUpdateRequest*>(&member);
                                 if (update == nullptr) return false;
                                 const ZrPermSetUpdateRequest::PermissionSets& sets = update->getPermissionSets();
                                 if (const auto it = sets.find(photocollection::kDefaultPerms); it != sets.end())
                                   workingDefault = it->second;
                                 if (const auto it = sets.find(kPublicPermsKey); it != sets.end())
                                   workingPublic = it->second;
                                 if (const auto it = sets.find(kAnonymousPermsKey); it != sets.end())
                                   workingAnonymous = it->second;
                                 replaced = update->getDsId();
                                 return true;
                               });
  if (!replaced.isEmpty()) static_cast<void>(session.removeRecord(replaced));

  photocollection::mergeChanges(publicChanges, *m_collection, kPublicPermsKey, workingPublic);
  photocollection::mergeChanges(anonymousChanges, *m_collection, kAnonymousPermsKey, workingAnonymous);
  photocollection::mergeChanges(defaultChanges, *m_collection, photocollection::kDefaultPerms, workingDefault);

  ZrPermSetUpdateRequest request;
  request.setStatusCode(kRequestPending);
  request.addColPath(m_collection->getDsId());
  if (workingDefault.size() != 0) request.setPermissionsSet(photocollection::kDefaultPerms, workingDefault);
  if (workingPublic.size() != 0) request.setPermissionsSet(kPublicPermsKey, workingPublic);
  if (workingAnonymous.size() != 0) request.setPermissionsSet(kAnonymousPermsKey, workingAnonymous);
  static_cast<void>(session.saveObject(request));
}

void ZrPhotoCollection::cancelPendingShareRequests(const std::wstring& address, ZrDatastoreSession& session) const {
  ZrCollection& collection = *m_collection;
  std::unique_ptr<ZrShareRequestBase> share = photocollection::copyOfPendingRequest<ZrShareListAddRequest>(
      collection, collection.getPendingSharesVector(), address);
  std::unique_ptr<ZrShareRequestBase> unshare = photocollection::copyOfPendingRequest<ZrShareListRmvRequest>(
      collection, collection.getPendingUnsharesVector(), address);
  for (ZrShareRequestBase* request : {share.get(), unshare.get()}) {
    if (request == nullptr) continue;
    request->removeColPath(collection.getDsId());
    static_cast<void>(session.saveObject(*request));
  }
}

bool ZrPhotoCollection::isReshare(ZrDatastoreSession& session) const {
  const ZrDsId& working = session.getWorkingPath();
  if (working.isEmpty()) {
    ZR_LOG_LOC(photocollection::photoCollectionLog(), ZR_LOG_ERROR, L"isReshare: working directory not set in session");
  }
  return !m_collection->getDsId().isDescendantOf(working);
}

std::wstring ZrPhotoCollection::normalizedAddress(const std::wstring& address) {
  const size_t first = address.find_first_not_of(photocollection::kAddressTrim);
  if (first == std::wstring::npos) return std::wstring();
  const size_t last = address.find_last_not_of(photocollection::kAddressTrim);
  std::wstring trimmed = address.substr(first, last - first + 1);
  for (wchar_t& c : trimmed) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return trimmed;
}

int32_t ZrPhotoCollection::shareCollections(ZrDatastoreSession& session,
                                            const std::vector<ZrPhotoCollection>& collections,
                                            const std::wstring& address, const std::wstring& message) {
  const std::wstring recipient = normalizedAddress(address);
  if (!photocollection::isCompleteRequest(L"shareCollections", recipient, collections)) return ZrVolume::ERROR;
  ZrShareListAddRequest request;
  request.setStatusCode(kRequestPending);
  request.setSendEmail(true);
  request.setEmailMsg(message);
  request.setPermsetKey(photocollection::kDefaultPerms);
  request.setRecipName(recipient);
  for (const ZrPhotoCollection& pc : collections) {
    pc.cancelPendingShareRequests(recipient, session);
    request.addColPath(pc.collection()->getDsId());
  }
  return photocollection::saveRequest(session, request);
}

int32_t ZrPhotoCollection::unshareCollections(ZrDatastoreSession& session,
                                              const std::vector<ZrPhotoCollection>& collections,
                                              const std::wstring& address) {
  const std::wstring recipient = normalizedAddress(address);
  if (!photocollection::isCompleteRequest(L"unshareCollections", recipient, collections)) return ZrVolume::ERROR;
  ZrShareListRmvRequest request;
  request.setPermsetKey(photocollection::kDefaultPerms);
  request.setStatusCode(kRequestPending);
  request.setRecipName(recipient);
  for (const ZrPhotoCollection& pc : collections) {
    pc.cancelPendingShareRequests(recipient, session);
    request.addColPath(pc.collection()->getDsId());
  }
  return photocollection::saveRequest(session, request);
}

int32_t ZrPhotoCollection::sharePhotoCollections(const std::wstring& address, const std::wstring& message,
                                                 ZrDatastoreSession& session,
                                                 const std::vector<ZrCollection*>& collections) {
  std::vector<ZrPhotoCollection> pictures;
  for (ZrCollection* collection : collections) pictures.emplace_back(collection, kAlbumPictures);
  return shareCollections(session, pictures, address, message);
}

int32_t ZrPhotoCollection::unsharePhotoCollection(ZrCollection* collection, const std::wstring& address,
                                                  ZrDatastoreSession& session) {
  return unshareCollections(session, {ZrPhotoCollection(collection, kAlbumPictures)}, address);
}
