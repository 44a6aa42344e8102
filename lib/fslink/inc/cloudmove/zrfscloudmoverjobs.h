#pragma once
// ZrFsCloudMoverJobs: the sync engine's handlers' way to the cloud mover
// (ZrFsCloudMoves): each execute runs one ZrFsCloudMover over a copy of the
// folder's record, and a move that stopped part way is handed to the sync
// retry manager to resume; moveSingleFileToCache announces the file's
// delete to the watcher first. The engine manager makes it with the
// mover's context.
//
// Thread safety: the "fs" pool; no state besides the context.

#include <string>
#include <utility>

#include "cloudmove/zrfscloudmover.h"
#include "engine/zrfscloudmoves.h"

class ZrFsCloudMoverJobs : public ZrFsCloudMoves {
 public:
  explicit ZrFsCloudMoverJobs(ZrFsCloudMoverContext context) : m_context(std::move(context)) {}

  int moveSingleFileToCache(const std::wstring& fileKey, const ZrFsFilePath& path, const ZrFileGroup& group) override;
  int copySingleFileToCache(const std::wstring& fileKey, const ZrFsFilePath& path, const ZrFileGroup& group) override;
  void execute(const ZrFsInfo& record) override;

  const ZrFsCloudMoverContext& context() const { return m_context; }

 private:
  const ZrFsCloudMoverContext m_context;
};
