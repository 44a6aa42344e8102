#pragma once
// ZR::ZrFsSyncStatusListener: the host's listener for the status events of
// one root folder's operations. Called on the notification policy's thread.

namespace ZR {

class ZrFsSyncStatusEvent;

class ZrFsSyncStatusListener {
 public:
  ZrFsSyncStatusListener() = default;
  ZrFsSyncStatusListener(const ZrFsSyncStatusListener&) = default;
  ZrFsSyncStatusListener& operator=(const ZrFsSyncStatusListener&) = default;
  virtual ~ZrFsSyncStatusListener() = default;

  // The DsId text of the root folder whose events it wants.
  virtual const wchar_t* getPath() = 0;
  virtual void handleStatusEvent(ZrFsSyncStatusEvent* event) = 0;
};

}  // namespace ZR
