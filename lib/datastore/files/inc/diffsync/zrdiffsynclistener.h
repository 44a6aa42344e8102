#pragma once
// ZrDiffSyncListener: waits for the end of one version's differential
// upload (ZrDiffSyncManager::requestDiffSync). diffSyncComplete runs on the
// listener's own serial task group: success true when the service patched
// the version, false when the version is to be uploaded whole.
//
// Thread safety: the callback runs on the listener's group; the owner keeps
// the listener alive until it has been told.

#include <string>

#include "response/zrresponselistener.h"

class ZrDsId;
class ZrTaskManager;

class ZrDiffSyncListener : public ZrResponseListener {
 public:
  explicit ZrDiffSyncListener(ZrTaskManager* manager) : ZrResponseListener(manager) {}
  virtual void diffSyncComplete(bool success, const ZrDsId& targetPath, const std::wstring& versionKey) = 0;
};
