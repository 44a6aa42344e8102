#pragma once
// ZrFolder: one folder of the user's cloud store. A folder is a collection:
// its children (file groups and sub-folders) are the members of its vector
// "filefolder", the pictures its gallery shows also members of "gallery",
// and deleted children members of "graveyard" until they are restored (see
// folder/zrfoldermembership.h). A parent link is a membership the child
// holds, never a field of the parent. A new folder carries the default
// photo-collection permission set for "gallery" (ZrPhotoCollection).
//
// Record, after the collection's fields, each optional and written with the
// flags of the record's field (128): "folder_type" (unsigned 32-bit, 0;
// loaded through validFolderType, so a value outside 0 to 11 becomes -1,
// which is saved back as 0xFFFFFFFF), "gallery_dn", "share_desc" (texts),
// "date_deleted" (unsigned 64-bit seconds since 1970, 0 while not deleted),
// "is_bundle" (false), "gallery_visible" (true), "gallery_organized"
// (false), "folder_tag" (text: the label shown after the folder's name);
// then the common file part ("lfn", "hidden", "w_at"), the change history
// "c_h" and the public-link settings "wl".
//
// Thread safety: none; a folder belongs to one thread at a time, or to the
// result set it is in (see ZrCollection).

#include <cstdint>
#include <string>

#include "change/zrchangetrackableobject.h"
#include "collection/zrcollection.h"
#include "filegroup/zrfscommonfile.h"
#include "folder/zrfilefoldervisitorhost.h"
#include "folder/zrshareableviaweblink.h"

class ZrDsId;

class ZrFolder : public ZrCollection,
                 public ZrFsCommonFile,
                 public ZrChangeTrackableObject,
                 public ZrShareableViaWebLink,
                 public ZrFileFolderVisitorHost {
 public:
  // The vectors of a folder.
  static constexpr wchar_t kFileFolderVector[] = L"filefolder";
  static constexpr wchar_t kGalleryVector[] = L"gallery";
  static constexpr wchar_t kGraveyardVector[] = L"graveyard";

  // Kinds of folder ("folder_type"). 1 to 4 are root folders with a
  // well-known id in their owner's bucket; 5 to 10 root folders whose
  // default local place is one of the user's folders.
  enum FolderType : int32_t {
    kInvalidFolderType = -1,  // any other value read from a record
    kOrdinaryFolder = 0,
    kRecycleBinFolder = 1,
    kWebRootFolder = 2,
    kWebCarryallFolder = 3,
    kWebMobilePhotosFolder = 4,
    kDocumentsRootFolder = 5,
    kPicturesRootFolder = 6,
    kMusicRootFolder = 7,
    kVideosRootFolder = 8,
    kDesktopRootFolder = 9,
    kHomeRootFolder = 10,
    kLastFolderType = 11,  // valid, with no behaviour of its own
  };
  // What addChild and removeChild answer for a folder without an id.
  static constexpr int32_t kFolderWithoutId = 3;

  ZrFolder();
  ~ZrFolder() override;

  void exchange(ZrRecordExchange& ex) override;

  // The generic visit is the collection's; this one calls visitFolder.
  using ZrCollection::accept;
  void accept(ZrFileFolderVisitor& visitor) override;

  // The value itself for 0 to 11, else kInvalidFolderType.
  static int32_t validFolderType(int64_t value);

  // Makes the object a child of this folder (a single-entry membership of
  // rank 0 in its "filefolder"); only the object changes. 0, or
  // kFolderWithoutId with nothing changed.
  int32_t addChild(ZrDatastoreObject& object) const;
  // Marks the object's memberships in this folder's "filefolder" removed;
  // only the object changes. 0, or kFolderWithoutId with nothing changed.
  int32_t removeChild(ZrDatastoreObject& object) const;
  // Moves the object's "filefolder" membership from one parent to another
  // (moveFileFolderMembership).
  static void reparent(ZrDatastoreObject& object, const ZrDsId& oldParent, const ZrDsId& newParent);

  int32_t getFolderType() const { return m_folderType; }
  // Stores validFolderType(type).
  void setFolderType(int64_t type) { m_folderType = validFolderType(type); }
  const std::wstring& getGalleryName() const { return m_galleryName; }
  void setGalleryName(const std::wstring& name) { m_galleryName = name; }
  const std::wstring& getShareDescription() const { return m_shareDescription; }
  void setShareDescription(const std::wstring& description) { m_shareDescription = description; }
  uint64_t getDateDeleted() const { return m_dateDeleted; }
  void setDateDeleted(uint64_t seconds) { m_dateDeleted = seconds; }
  bool isBundle() const { return m_isBundle; }
  void setBundle(bool bundle) { m_isBundle = bundle; }
  bool isGalleryVisible() const { return m_galleryVisible; }
  void setGalleryVisible(bool visible) { m_galleryVisible = visible; }
  bool isGalleryOrganized() const { return m_galleryOrganized; }
  void setGalleryOrganized(bool organized) { m_galleryOrganized = organized; }
  const std::wstring& getFolderTag() const { return m_folderTag; }
  void setFolderTag(const std::wstring& tag) { m_folderTag = tag; }

 private:
  int32_t m_folderType = kOrdinaryFolder;
  std::wstring m_galleryName;
  std::wstring m_shareDescription;
  uint64_t m_dateDeleted = 0;
  bool m_isBundle = false;
  bool m_galleryVisible = true;
  bool m_galleryOrganized = false;
  std::wstring m_folderTag;
};
