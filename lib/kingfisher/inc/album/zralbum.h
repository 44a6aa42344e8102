#pragma once
// ZrAlbum: a photo album of the user's cloud store, a collection whose
// members are photos. Its pictures are the members of its vector "files";
// albums inside it are members of "collections". A new album carries the
// default photo-collection permission set for "files" (ZrPhotoCollection).
//
// Record, after the collection's fields: "sort_rank" and "album_type"
// (required signed 32-bit numbers, -1 and 6 in a new album: a record
// without one does not load), "cover_photo_dsid" (optional path, empty),
// "read_only", "group_album" and "unannounced_photos" (optional, false).
//
// Thread safety: none; an album belongs to one thread at a time, or to the
// result set it is in (see ZrCollection).

#include <cstdint>

#include "collection/zrcollection.h"
#include "dsid/zrdsid.h"

class ZrAlbum : public ZrCollection {
 public:
  static constexpr wchar_t kFilesVector[] = L"files";
  static constexpr wchar_t kCollectionsVector[] = L"collections";
  static constexpr int32_t kNewSortRank = -1;
  // The kind of album the photo service gives an album the user makes.
  static constexpr int32_t kNewAlbumType = 6;

  ZrAlbum();
  ~ZrAlbum() override;

  void exchange(ZrRecordExchange& ex) override;

  int32_t getSortRank() const { return m_sortRank; }
  void setSortRank(int32_t rank) { m_sortRank = rank; }
  int32_t getAlbumType() const { return m_albumType; }
  void setAlbumType(int32_t type) { m_albumType = type; }
  const ZrDsId& getCoverPhotoDsId() const { return m_coverPhoto; }
  void setCoverPhotoDsId(const ZrDsId& photo) { m_coverPhoto = photo; }
  bool isReadOnly() const { return m_readOnly; }
  void setReadOnly(bool readOnly) { m_readOnly = readOnly; }
  bool isGroupAlbum() const { return m_groupAlbum; }
  void setGroupAlbum(bool group) { m_groupAlbum = group; }
  bool hasUnannouncedPhotos() const { return m_unannouncedPhotos; }
  void setUnannouncedPhotos(bool unannounced) { m_unannouncedPhotos = unannounced; }

 private:
  int32_t m_sortRank = kNewSortRank;
  int32_t m_albumType = kNewAlbumType;
  ZrDsId m_coverPhoto;
  bool m_readOnly = false;
  bool m_groupAlbum = false;
  bool m_unannouncedPhotos = false;
};
