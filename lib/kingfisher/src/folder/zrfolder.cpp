#include "folder/zrfolder.h"

#include "album/zrphotocollection.h"
#include "dsid/zrdsid.h"
#include "field/zrcloudfieldexchange.h"
#include "folder/zrfoldermembership.h"
#include "object/zrrecordaccess.h"

ZrFolder::ZrFolder() {
  getRefVector(kFileFolderVector);
  getRefVector(kGalleryVector);
  ZrPhotoCollection(this, kGalleryVector).initDefaultPermissions();
}

ZrFolder::~ZrFolder() = default;

void ZrFolder::exchange(ZrRecordExchange& ex) {
  ZrCollection::exchange(ex);
  constexpr uint8_t kFlags = ZrRecordAccess::kKeepFlags;
  if (ex.isLoading()) {
    uint32_t stored = 0;
    const bool found = ZrRecordAccess::getInt32(ex.record(), "folder_type", stored) == ZrRecordAccess::kFound;
    m_folderType = found ? validFolderType(stored) : kOrdinaryFolder;
  } else {
    ZrRecordAccess::setInt32IfNotDefault(ex.record(), "folder_type", static_cast<uint32_t>(m_folderType),
                                         kOrdinaryFolder, kFlags);
  }
  exchangeStringFieldWithDefault(ex, "gallery_dn", m_galleryName, kFlags);
  exchangeStringFieldWithDefault(ex, "share_desc", m_shareDescription, kFlags);
  ZrCloudFieldExchange::exchangeUInt64(ex, "date_deleted", m_dateDeleted, 0, kFlags);
  exchangeBoolFieldWithDefault(ex, "is_bundle", m_isBundle, false, kFlags);
  exchangeBoolFieldWithDefault(ex, "gallery_visible", m_galleryVisible, true, kFlags);
  exchangeBoolFieldWithDefault(ex, "gallery_organized", m_galleryOrganized, false, kFlags);
  exchangeStringFieldWithDefault(ex, "folder_tag", m_folderTag, kFlags);
  exchangeCommonFile(ex);
  exchangeChangeHistory(ex);
  exchangeWebLinkInfo(ex);
}

void ZrFolder::accept(ZrFileFolderVisitor& visitor) { visitor.visitFolder(*this); }

int32_t ZrFolder::validFolderType(int64_t value) {
  return value >= kOrdinaryFolder && value <= kLastFolderType ? static_cast<int32_t>(value) : kInvalidFolderType;
}

int32_t ZrFolder::addChild(ZrDatastoreObject& object) const {
  if (getDsId().isEmpty()) return kFolderWithoutId;
  addFileFolderMembership(object, getDsId());
  return 0;
}

int32_t ZrFolder::removeChild(ZrDatastoreObject& object) const {
  if (getDsId().isEmpty()) return kFolderWithoutId;
  object.removeMembership(getDsId(), kFileFolderVector);
  return 0;
}

void ZrFolder::reparent(ZrDatastoreObject& object, const ZrDsId& oldParent, const ZrDsId& newParent) {
  moveFileFolderMembership(object, oldParent, newParent);
}
