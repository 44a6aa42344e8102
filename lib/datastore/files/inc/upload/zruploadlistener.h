#pragma once
// ZrUploadListener: what the file upload queue tells the component that
// uploads (the sync manager): a version of a group entered the queue or
// changed, an upload ended so the next file may be asked for, or a version
// must no longer be uploaded (an upload of it in progress is to be
// cancelled).
//
// Thread safety: the queue calls every operation with no lock of its own
// held, one call at a time, in the order of the queue's changes, on the
// thread of a queue operation (not necessarily the one that made the
// change). An implementation may call the queue back (what that changes is
// told after the callback returns); it hands long work to a thread of its
// own, as every other notice waits for it.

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
