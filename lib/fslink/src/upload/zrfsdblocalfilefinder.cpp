/*
 * Looks up a file group's record in the database and turns it into a full local path and file key,
 * refusing stubs, non-files and, on request, files below the temporary area.
 */
#include "upload/zrfsdblocalfilefinder.h"

#include <memory>

#include "db/zrdatabasestatus.h"
#include "dsid/zrdsid.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"

bool ZrFsDbLocalFileFinder::findLocalPath(const ZrDsId& groupId, std::wstring& path, std::wstring& fileKey,
                                          bool includeTemporaryAreas) {
  std::unique_ptr<ZrFsInfo> record;
  if (m_db.getFsInfoByDsId(groupId, record) != DBS_SUCCESS || !record) return false;
  if (!record->isFile() || record->isStub()) return false;
  const ZrFsFilePath& local = record->getPath();
  if (!local.isValid() || local.isEmpty()) return false;
  if (!includeTemporaryAreas && !m_temporaryArea.isEmpty() && m_temporaryArea.isPathPrefixOf(local)) return false;
  std::wstring full;
  if (!local.getMungedPath(full, m_disks) || full.empty()) return false;
  // Both outputs are set only after the last check, so a false return leaves them untouched.
  path = full;
  fileKey = record->getFileKey();
  return true;
}
