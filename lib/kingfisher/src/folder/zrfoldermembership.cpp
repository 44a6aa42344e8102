#include "folder/zrfoldermembership.h"

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "folder/zrfolder.h"
#include "log/zrlog.h"
#include "photo/zrimg.h"
#include "query/zrmembershipspec.h"

namespace {
namespace foldermembership {

ZrLogger* folderLog() {
  static ZrLogger* const logger = zrGetLogger(L"libclient.folder");
  return logger;
}

constexpr uint32_t kRank = 0;
constexpr bool kSingleEntry = true;

std::unique_ptr<ZrChildSpec> childSpec(const ZrDsId& folderId, const wchar_t* vector) {
  auto spec = std::make_unique<ZrChildSpec>(folderId, vector, false);
  spec->setSingleEntry(true);
  return spec;
}

// The folder whose vector holds the object (a membership not removed), or
// an empty id after the error line.
ZrDsId holdingFolder(ZrDatastoreObject& object, const wchar_t* vector) {
  const ZrRefVectorMembership* membership = object.findMembership(ZrDsId(), vector, false);
  if (membership == nullptr) {
    ZR_LOG_LOC(folderLog(), ZR_LOG_ERROR,
               L"cannot find any " << vector << L" membership. object dsid = " << object.getDsId().getPath());
    return ZrDsId();
  }
  return membership->getOwner();
}

}  // namespace foldermembership
}  // namespace

std::unique_ptr<ZrChildSpec> newFileFolderChildSpec(const ZrDsId& folderId) {
  return foldermembership::childSpec(folderId, ZrFolder::kFileFolderVector);
}

std::unique_ptr<ZrChildSpec> newGraveyardChildSpec(const ZrDsId& folderId) {
  return foldermembership::childSpec(folderId, ZrFolder::kGraveyardVector);
}

void addFileFolderMembership(ZrDatastoreObject& object, const ZrDsId& folderId) {
  object.addMembership(ZrFolder::kFileFolderVector, folderId, foldermembership::kRank, foldermembership::kSingleEntry);
}

void moveFileFolderMembership(ZrDatastoreObject& object, const ZrDsId& fromFolderId, const ZrDsId& toFolderId) {
  object.removeMembership(fromFolderId, ZrFolder::kFileFolderVector);
  addFileFolderMembership(object, toFolderId);
}

void detachFromParents(ZrDatastoreObject& object) {
  object.removeMembership(ZrDsId(), ZrFolder::kFileFolderVector);
  object.removeMembership(ZrDsId(), ZrFolder::kGalleryVector);
}

void moveToGraveyard(ZrDatastoreObject& object) {
  const ZrDsId parent = foldermembership::holdingFolder(object, ZrFolder::kFileFolderVector);
  if (parent.isEmpty()) return;
  object.removeMembership(parent, ZrFolder::kFileFolderVector);
  object.removeMembership(parent, ZrFolder::kGalleryVector);
  object.addMembership(ZrFolder::kGraveyardVector, parent, foldermembership::kRank, foldermembership::kSingleEntry);
}

void restoreFromGraveyard(ZrDatastoreObject& object) {
  const ZrDsId parent = foldermembership::holdingFolder(object, ZrFolder::kGraveyardVector);
  if (parent.isEmpty()) return;
  object.removeMembership(parent, ZrFolder::kGraveyardVector);
  addFileFolderMembership(object, parent);
  if (dynamic_cast<ZrImg*>(&object) != nullptr) {
    object.addMembership(ZrFolder::kGalleryVector, parent, foldermembership::kRank, foldermembership::kSingleEntry);
  }
}
