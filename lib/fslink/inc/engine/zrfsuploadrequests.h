#pragma once
// ZrFsUploadRequests: how the sync engine's handlers hand a changed local
// file to the upload path, withdraw a file whose remote version replaces
// the queued one, and learn that the service refused a version for good.
// The engine's upload queue (ZrFsUploadQueue) implements it; tests give
// their own.
//
// Thread safety: any thread (the "fs" pool in practice).

#include <string>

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
  // Whether the service refused the upload of the id's version of key and
  // it is not tried again (since this process started).
  virtual bool isRefused(const ZrDsId& id, const std::wstring& key) = 0;
};
