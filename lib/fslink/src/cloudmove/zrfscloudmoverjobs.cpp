#include "cloudmove/zrfscloudmoverjobs.h"

#include "filegroup/zrfilegroup.h"
#include "fsinfo/zrfsinfo.h"

int ZrFsCloudMoverJobs::moveSingleFileToCache(const std::wstring& fileKey, const ZrFsFilePath& path,
                                              const ZrFileGroup& group) {
  // The cache's move stores the version's new key in the group it is
  // given: the handler's group is the one it saves afterwards.
  return ZrFsCloudMover::moveSingleFileToCache(m_context, fileKey, path, true, const_cast<ZrFileGroup&>(group));
}

void ZrFsCloudMoverJobs::execute(const ZrFsInfo& record) {
  ZrFsInfo folder = record;
  ZrFsCloudMover mover(m_context, folder);
  (void)mover.execute();
}
