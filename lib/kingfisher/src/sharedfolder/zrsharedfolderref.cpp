/*
 * Represents a shared folder through a reference object that has an id of its own beside the
 * folder's id, the permissions and the workspace mappings. Built from a received share, it finds
 * the folder's id in the share's memberships and derives its own id from it. exchange() carries
 * the mappings, folder id and permissions, the last with separate steps for loading and saving.
 */
#include "sharedfolder/zrsharedfolderref.h"

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrrefvectormembership.h"
#include "field/zrcloudrecordfields.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "share/zrreceivedshareinfo.h"

namespace {
namespace sharedfolderref {

ZrLogger* datastoreObjectLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.datastore_object");
  return logger;
}

constexpr wchar_t kShareRecvInfoVector[] = L"share_recv_info";
constexpr char kPermissionsField[] = "permset";

}  // namespace sharedfolderref
}  // namespace

// Takes the owner of the first membership in the vector that is not marked removed. On failure out
// is reset, so no earlier id survives in it.
bool findShareRecvInfoPath(const ZrDatastoreObject& object, ZrDsId& out) {
  for (const auto& [key, membership] : object.getMemberships()) {
    if (!membership.isRemoved() && membership.getVectorName() == sharedfolderref::kShareRecvInfoVector) {
      out = membership.getOwner();
      return true;
    }
  }
  out = ZrDsId();
  return false;
}

ZrSharedFolderRef::ZrSharedFolderRef() : m_mappings(this, ZrWorkspaceMappings::kSharedFolderVector) {
  setSyncPriority(kSharedFolderRefSyncPriority);
}

ZrSharedFolderRef::ZrSharedFolderRef(const ZrReceivedShareInfo& shareInfo) : ZrSharedFolderRef() {
  ZrDsId folder;
  if (findShareRecvInfoPath(shareInfo, folder)) {
    m_sharedFolder = folder;
    ZrDsId own;
    ZrDsIdManager* ids = ZrDsIdManager::instance();
    // The own id joins the login's bucket with the bucket and unique part of the folder, so the
    // same login and folder give the same inputs each time.
    ids->getSharedFolderDsId(own, ids->getLoginBucketId(), folder.getBucketId(), folder.getUniquePart());
    setDsId(own);
    ZR_LOG(sharedfolderref::datastoreObjectLog(), ZR_LOG_DEBUG1, L"Setting shared folder ref to " << own.getPath());
  } else {
    ZR_LOG_LOC(sharedfolderref::datastoreObjectLog(), ZR_LOG_ERROR,
               L"Failed to find share info membership in ZrReceivedShareInfo.");
  }
  // Copied even when no membership was found; the object then has permissions but neither of the
  // ids set above.
  m_permissions = shareInfo.getPermissionsSet();
}

ZrSharedFolderRef::~ZrSharedFolderRef() = default;

void ZrSharedFolderRef::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  m_mappings.exchange(ex);
  zr_cloud_fields::exchangeOptionalPathField(ex, "sharedfolderdsid", m_sharedFolder, ZrRecordAccess::kKeepFlags);
  ZrRecord& record = ex.record();
  const char* const name = sharedfolderref::kPermissionsField;
  if (ex.isLoading()) {
    // Loading goes into a local set, so a read that fails or throws halfway leaves the default
    // permissions and not a partly filled set.
    ZrPermissionsSet loaded;
    const ZrRecordField field = record.lookupField(name);
    bool ok = false;
    if (field.isValid()) {
      try {
        ok = ZrRecordAccess::loadObject(field, loaded);
      } catch (const ZrException&) {
        ok = false;
      }
    }
    m_permissions = ok ? loaded : ZrPermissionsSet();
  } else if (record.lookupField(name).isValid() || !m_permissions.equals(ZrPermissionsSet())) {
    ZrRecordField field = record.getField(name);
    ZrRecordAccess::saveObject(field, m_permissions, ZrRecordAccess::kKeepFlags);
  }
}
