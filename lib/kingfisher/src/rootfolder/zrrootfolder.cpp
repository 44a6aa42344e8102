/*
 * Ties a root folder to its workspace mappings and tells whether it is one of a bucket's
 * well-known folders. The mappings get this object as their owner, so membership changes made
 * through them land on the folder itself, and exchange() hands them the same record after the
 * folder's own fields.
 */
#include "rootfolder/zrrootfolder.h"

#include "dsid/zrdsidmanager.h"
#include "object/zrrecordaccess.h"

ZrRootFolder::ZrRootFolder() : m_mappings(this, ZrWorkspaceMappings::kRootFolderVector) {
  setSyncPriority(kRootFolderSyncPriority);
}

ZrRootFolder::~ZrRootFolder() = default;

void ZrRootFolder::exchange(ZrRecordExchange& ex) {
  ZrFolder::exchange(ex);
  exchangeBoolFieldWithDefault(ex, "translated", m_translated, false, ZrRecordAccess::kKeepFlags);
  m_mappings.exchange(ex);
}

void ZrRootFolder::accept(ZrFileFolderVisitor& visitor) { visitor.visitRootFolder(*this); }

bool ZrRootFolder::isWellKnownFolder() const {
  const int32_t bucket = getBucketId();
  if (bucket < 0) return false;
  const ZrDsIdManager* ids = ZrDsIdManager::instance();
  ZrDsId wellKnown;
  // The type alone is not enough: the folder's id must also equal the one the id manager gives for
  // that type in this bucket.
  switch (getFolderType()) {
    case kRecycleBinFolder:
      ids->getRecycleBinFolderDsId(wellKnown, bucket);
      break;
    case kWebRootFolder:
      ids->getWebRootFolderDsId(wellKnown, bucket);
      break;
    case kWebCarryallFolder:
      ids->getWebCarryallFolderDsId(wellKnown, bucket);
      break;
    case kWebMobilePhotosFolder:
      ids->getWebMobilePhotosFolderDsId(wellKnown, bucket);
      break;
    default:
      return false;
  }
  return getDsId() == wellKnown;
}
