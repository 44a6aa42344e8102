#pragma once
// ZrFsUploadRequests: how the sync engine's handlers hand a changed local
// file to the upload path, and withdraw a file whose remote version
// replaces the queued one. The engine's upload queue (ZrFsUploadQueue)
// implements it; tests give their own.
//
// Thread safety: any thread (the "fs" pool in practice).

class ZrDsId;
class ZrFsFilePath;
class ZrFsInfo;

class ZrFsUploadRequests {
 public:
  virtual ~ZrFsUploadRequests() = default;

  // The file of record (as just saved) at path changed; neither is taken.
  virtual void enqueue(const ZrFsInfo& record, const ZrFsFilePath& path) = 0;
  // Drops the pending upload of the id; true when there was one.
  virtual bool remove(const ZrDsId& id) = 0;
};
