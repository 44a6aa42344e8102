#pragma once
// ZrUploadListener: what the file upload queue tells the component that
// uploads (the sync manager): a version of a group entered the queue or
// changed, an upload ended so the next file may be asked for, or a version
// must no longer be uploaded (an upload of it in progress is to be
// cancelled).
//
// Thread safety: the queue calls every operation with its own lock held, on
// whichever thread changed the queue; an implementation only hands the work
// to a thread of its own and returns, and never waits for the queue.

#include <cstdint>
#include <memory>
#include <string>

class ZrDsId;
class ZrFileGroup;

class ZrUploadListener {
 public:
  virtual ~ZrUploadListener() = default;

  // A version of the group (the callee's own copy) with this upload
  // priority entered the queue or changed.
  virtual void uploadRequested(std::unique_ptr<ZrFileGroup> group, const uint32_t priority) = 0;
  // An upload ended (completed, failed or rescheduled).
  virtual void continueUpload() = 0;
  // The version of the group must no longer be uploaded.
  virtual void cancelFileToUpload(const ZrDsId& groupDsId, const std::wstring& versionKey) = 0;
};
