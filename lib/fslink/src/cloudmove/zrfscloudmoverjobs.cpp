#include "cloudmove/zrfscloudmoverjobs.h"

#include "engine/zrfssyncretries.h"
#include "filegroup/zrfilegroup.h"
#include "fsinfo/zrfsinfo.h"

int ZrFsCloudMoverJobs::moveSingleFileToCache(const std::wstring& fileKey, const ZrFsFilePath& path,
                                              const ZrFileGroup& group) {
  // The cache's move stores the version's new key in the group it is
  // given: the handler's group is the one it saves afterwards.
  return ZrFsCloudMover::moveSingleFileToCache(m_context, fileKey, path, true, const_cast<ZrFileGroup&>(group));
}

int ZrFsCloudMoverJobs::copySingleFileToCache(const std::wstring& fileKey, const ZrFsFilePath& path,
                                              const ZrFileGroup& group) {
  return ZrFsCloudMover::copySingleFileToCache(m_context, fileKey, path, const_cast<ZrFileGroup&>(group));
}

void ZrFsCloudMoverJobs::execute(const ZrFsInfo& record) {
  ZrFsInfo folder = record;
  ZrFsCloudMover::Status status = ZrFsCloudMover::OK;
  {
    ZrFsCloudMover mover(m_context, folder);
    status = mover.execute();
  }
  // A move that stopped part way (a file the cache refused, a cleanup that
  // failed) keeps its mark and resumes when the folder's update is replayed.
  // A locked folder has its retry already; an unmounted volume is replayed
  // when it returns.
  if (status == ZrFsCloudMover::OK || status == ZrFsCloudMover::SRC_LOCKED ||
      status == ZrFsCloudMover::UNMOUNTED_DRIVE || m_context.retries == nullptr) {
    return;
  }
  if ((folder.getRecoFlags() & ZrFsInfo::kMoveToCache) != 0) m_context.retries->retryUpdate(folder);
}
