#include "album/zralbum.h"

#include "album/zrphotocollection.h"
#include "field/zrcloudrecordfields.h"
#include "object/zrrecordaccess.h"

ZrAlbum::ZrAlbum() {
  getRefVector(kFilesVector);
  getRefVector(kCollectionsVector);
  ZrPhotoCollection(this, kFilesVector).initDefaultPermissions();
}

ZrAlbum::~ZrAlbum() = default;

void ZrAlbum::exchange(ZrRecordExchange& ex) {
  ZrCollection::exchange(ex);
  constexpr uint8_t kFlags = ZrRecordAccess::kKeepFlags;
  exchangeSignedInt32Field(ex, "sort_rank", m_sortRank);
  exchangeSignedInt32Field(ex, "album_type", m_albumType);
  zr_cloud_fields::exchangeOptionalPathField(ex, "cover_photo_dsid", m_coverPhoto, kFlags);
  exchangeBoolFieldWithDefault(ex, "read_only", m_readOnly, false, kFlags);
  exchangeBoolFieldWithDefault(ex, "group_album", m_groupAlbum, false, kFlags);
  exchangeBoolFieldWithDefault(ex, "unannounced_photos", m_unannouncedPhotos, false, kFlags);
}
