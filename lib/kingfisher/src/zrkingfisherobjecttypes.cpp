#include "zrkingfisherobjecttypes.h"

#include <iterator>

#include "account/zrlarchbetastatus.h"
#include "account/zrsubscriptionstatus.h"
#include "account/zrweblinknotification.h"
#include "account/zrweblinkrecipient.h"
#include "album/zralbum.h"
#include "bulletin/zrbulletin.h"
#include "bulletin/zrbulletincommand.h"
#include "bulletin/zrbulletincontrol.h"
#include "folder/zrfolder.h"
#include "music/zrmusic.h"
#include "object/zrobjectfactory.h"
#include "photo/zrexifdata.h"
#include "photo/zrimg.h"
#include "photo/zrphoto.h"
#include "photo/zrphotoedits.h"
#include "previousmember/zrmetadatageneration.h"
#include "previousmember/zrpreviousmemberop.h"
#include "rootfolder/zrpendingrootfolder.h"
#include "rootfolder/zrrootfolder.h"
#include "sharedfolder/zrsharedfolderref.h"
#include "syncrequest/zrfoldersyncrequest.h"
#include "syncrequest/zrfoldersyncrequestbase.h"
#include "syncrequest/zrpublicfiles.h"
#include "syncrequest/zrsharedfolderautosyncrequest.h"
#include "syncrequest/zrsharedfoldersyncrequest.h"
#include "update/zrupdatestatus.h"
#include "workspace/zrworkspace.h"
#include "zrdatastoreobjecttypes.h"

namespace {

// Grouped by parent, in registration order within each parent.
const ZrObjectTypeRow kTypes[] = {
    // Parent ZrObject.
    zrConcreteType<ZrWebLinkRecipient>(L"ZrWebLinkRecipient", L"ZrObject"),
    zrConcreteType<ZrExifData>(L"ZrExifData", L"ZrObject"),
    zrConcreteType<ZrPhotoEditCrop>(L"ZrPhotoEditCrop", L"ZrObject"),
    zrConcreteType<ZrPhotoEditRedEye>(L"ZrPhotoEditRedEye", L"ZrObject"),
    zrConcreteType<ZrPhotoEditManualColor>(L"ZrPhotoEditManualColor", L"ZrObject"),
    zrConcreteType<ZrPhotoEditAutoColor>(L"ZrPhotoEditAutoColor", L"ZrObject"),
    zrConcreteType<ZrPhotoEditAutoLightness>(L"ZrPhotoEditAutoLightness", L"ZrObject"),
    zrConcreteType<ZrPhotoEditAutoLevels>(L"ZrPhotoEditAutoLevels", L"ZrObject"),
    zrConcreteType<ZrPhotoEditAutoContrast>(L"ZrPhotoEditAutoContrast", L"ZrObject"),
    zrConcreteType<ZrPhotoEditToGrayscale>(L"ZrPhotoEditToGrayscale", L"ZrObject"),
    zrConcreteType<ZrPhotoEditManualShadows>(L"ZrPhotoEditManualShadows", L"ZrObject"),
    zrConcreteType<ZrPhotoEditManualHighlights>(L"ZrPhotoEditManualHighlights", L"ZrObject"),
    zrConcreteType<ZrPhotoEditManualBrightness>(L"ZrPhotoEditManualBrightness", L"ZrObject"),
    zrConcreteType<ZrPhotoEditManualContrast>(L"ZrPhotoEditManualContrast", L"ZrObject"),
    zrConcreteType<ZrPhotoEditManualSaturation>(L"ZrPhotoEditManualSaturation", L"ZrObject"),
    zrConcreteType<ZrPhotoEditDeskew>(L"ZrPhotoEditDeskew", L"ZrObject"),
    zrConcreteType<ZrPhotoEditSharpen>(L"ZrPhotoEditSharpen", L"ZrObject"),
    // Parent ZrDatastoreObject.
    zrConcreteType<ZrBulletinControl>(L"ZrBulletinControl", L"ZrDatastoreObject"),
    zrConcreteType<ZrWebLinkNotification>(L"ZrWebLinkNotification", L"ZrDatastoreObject"),
    zrConcreteType<ZrLarchBetaStatus>(L"ZrLarchBetaStatus", L"ZrDatastoreObject"),
    zrConcreteType<ZrSubscriptionStatus>(L"ZrSubscriptionStatus", L"ZrDatastoreObject"),
    zrConcreteType<ZrMetadataGeneration>(L"ZrMetadataGeneration", L"ZrDatastoreObject"),
    zrConcreteType<ZrPendingRootFolder>(L"ZrPendingRootFolder", L"ZrDatastoreObject"),
    zrConcreteType<ZrSharedFolderRef>(L"ZrSharedFolderRef", L"ZrDatastoreObject"),
    zrConcreteType<ZrFolderSyncRequestBase>(L"ZrFolderSyncRequestBase", L"ZrDatastoreObject"),
    zrConcreteType<ZrUpdateStatus>(L"ZrUpdateStatus", L"ZrDatastoreObject"),
    // Parent ZrCollection.
    zrConcreteType<ZrWorkspace>(L"ZrWorkspace", L"ZrCollection"),
    zrConcreteType<ZrAlbum>(L"ZrAlbum", L"ZrCollection"),
    zrConcreteType<ZrFolder>(L"ZrFolder", L"ZrCollection"),
    zrConcreteType<ZrPublicFiles>(L"ZrPublicFiles", L"ZrCollection"),
    // Parent ZrFileGroup.
    zrConcreteType<ZrImg>(L"ZrImg", L"ZrFileGroup"),
    zrConcreteType<ZrMusic>(L"ZrMusic", L"ZrFileGroup"),
    // Parent ZrBulletinControl.
    zrConcreteType<ZrBulletin>(L"ZrBulletin", L"ZrBulletinControl"),
    zrConcreteType<ZrBulletinCommand>(L"ZrBulletinCommand", L"ZrBulletinControl"),
    // Parent ZrFolderSyncRequestBase.
    zrConcreteType<ZrFolderSyncRequest>(L"ZrFolderSyncRequest", L"ZrFolderSyncRequestBase"),
    zrConcreteType<ZrSharedFolderSyncRequest>(L"ZrSharedFolderSyncRequest", L"ZrFolderSyncRequestBase"),
    // Parent ZrSharedFolderSyncRequest.
    zrConcreteType<ZrSharedFolderAutoSyncRequest>(L"ZrSharedFolderAutoSyncRequest", L"ZrSharedFolderSyncRequest"),
    // Parent ZrImg.
    zrConcreteType<ZrPhoto>(L"ZrPhoto", L"ZrImg"),
    // Parent ZrMemberOp.
    zrConcreteType<ZrPreviousMemberOp>(L"ZrPreviousMemberOp", L"ZrMemberOp"),
    // Parent ZrFolder.
    zrConcreteType<ZrRootFolder>(L"ZrRootFolder", L"ZrFolder"),
};

}  // namespace

const ZrObjectTypeRow* zrKingfisherObjectTypes(size_t& count) {
  count = std::size(kTypes);
  return kTypes;
}

void zrRegisterKingfisherObjectTypes() {
  zrRegisterDatastoreObjectTypes();
  zrRegisterObjectTypes(kTypes);
}
