#pragma once
// ZrFileTransferInfoProvider: where a status event gets the lists of active
// transfers when a reader first asks for them. Implemented by the sync
// status manager, which lives for the process.
//
// Thread-safety: called on the thread of whichever listener first reads a
// status event; an implementation takes its own lock.

#include <vector>

#include "event/zrdiffuploadstatusentry.h"
#include "event/zrtransferstatusentry.h"

class ZrFileTransferInfoProvider {
 public:
  // Each fills entries (given empty) with a snapshot of its list.
  virtual void getActiveDownloads(std::vector<ZrTransferStatusEntry>& entries) = 0;
  virtual void getActiveUploads(std::vector<ZrTransferStatusEntry>& entries) = 0;
  virtual void getDiffUploadStatuses(std::vector<ZrDiffUploadStatusEntry>& entries) = 0;
  virtual ~ZrFileTransferInfoProvider() = default;
};
