#pragma once
// ZR::ZrSyncErrorListener: the host's listener for sync problems the user must
// hear of: an edit of a read-only file and an owner over quota.

namespace ZR {

class ZrSyncErrorListener {
 public:
  ZrSyncErrorListener() = default;
  ZrSyncErrorListener(const ZrSyncErrorListener&) = default;
  ZrSyncErrorListener& operator=(const ZrSyncErrorListener&) = default;
  virtual ~ZrSyncErrorListener() = default;

  virtual void readOnlyFileChanged(const wchar_t* path) = 0;
  virtual void ownerOverQuota(int ownerId, const wchar_t* name, bool flag) = 0;
};

}  // namespace ZR
