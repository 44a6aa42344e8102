/*
 * Tries candidate names in turn until one is free both on the local disk and among the parent's
 * children in the datastore. The ids passed in decide which generator supplies the candidates, and
 * each candidate goes through the local checks before the datastore is asked. The new name is
 * written only on success, so a caller must look at the result before using it.
 */
#include "sync/zrfsconflictnames.h"

#include <memory>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfsfileutilities.h"
#include "fsutil/zrfslocalnames.h"
#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "query/zrfsquerymanager.h"
#include "sync/zrfssyncutil.h"
#include "sync/zrnamegenerator.h"
#include "util/zrsystemtext.h"

namespace {

ZrLogger* conflictNamesLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.namegen");
  return s_log;
}

}  // namespace

ZrFsConflictNames::ZrFsConflictNames(const ZrFsSyncContext& context) : m_context(context) {}

int ZrFsConflictNames::generateConflictName(const std::wstring& name, const ZrDsId& parentId,
                                            const ZrFsFilePath& parentPath, const ZrDsId& origin, std::wstring& newName,
                                            const ZrDsId& tolerate) {
  // Here -1 means there is no bucket to compare. Buckets 7, 7 and 7 select the workspace
  // generator, 7, 7 and 9 the user one; three times -1 are equal too and select the workspace
  // generator.
  const int32_t parentBucket = parentId.getPath().empty() ? -1 : parentId.getBucketId();
  const int32_t originBucket = !origin.getPath().empty() && origin.isValid() ? origin.getBucketId() : -1;
  const ZrDsId workspace = m_context.localWorkspaceId ? m_context.localWorkspaceId() : ZrDsId();
  const int32_t workspaceBucket = workspace.getPath().empty() ? -1 : workspace.getBucketId();
  ZrDatastoreSession* session = m_context.query->getFsSession();
  std::unique_ptr<ZrNameGenerator> generator;
  if (originBucket == workspaceBucket && originBucket == parentBucket) {
    generator = std::make_unique<ZrWorkspaceSuffixNameGenerator>(name, session);
  } else {
    generator = std::make_unique<ZrUserSuffixNameGenerator>(name, session);
  }
  if (!origin.getPath().empty()) generator->setOrigin(origin, parentBucket);

  for (int tried = 0; tried < kMaxCandidates; ++tried) {
    int result = kNameFound;
    const std::wstring candidate = generator->next();
    if (!ZrFsLocalNames::isSafeName(candidate)) continue;
    const ZrFsFilePath path(parentPath, candidate);
    ZrFileStat stat;
    const int status = ZrFsFileUtilities::statFsPath(path, stat, m_context.disks);
    if (status == 0) continue;
    // With the drive away the disk cannot answer, so the database does: a record at the path means
    // the name is taken. Otherwise the name may be used, but the distinct result tells the caller
    // that the disk was not asked.
    if (status == ZrFsFileUtilities::kDriveNotMounted) {
      std::unique_ptr<ZrFsInfo> record;
      if (m_context.db->get(path, record) == 0) continue;
      result = kNameFoundDriveNotMounted;
    } else if (status != zr::kErrorFileNotFound && status != zr::kErrorPathNotFound) {
      ZR_LOG_LOC(conflictNamesLog(), ZR_LOG_ERROR,
                 L"stat failed at \"" << path << L"\" with error " << status << L": " << zr::systemErrorText(status));
      // Such an error proves neither that the name is free nor that it is taken, so it is passed
      // over. It still uses up one of the kMaxCandidates tries.
      continue;
    }
    if (!parentId.getPath().empty()) {
      std::unique_ptr<ZrDatastoreObject> found;
      // Another object of that name, beside the one tolerated, holds it.
      if (m_context.util->findChildByName(parentId, found, candidate, tolerate)) continue;
    }
    newName = candidate;
    return result;
  }
  return kNoFreeName;
}
