#pragma once
// ZR::ZrFsSyncStatusEvent: one status of a root operation (stop syncing,
// delete) given to ZrFsSyncStatusListener; lives only during the call.

namespace ZR {

class ZrFsSyncStatusEvent {
 public:
  ZrFsSyncStatusEvent() = default;
  ZrFsSyncStatusEvent(const ZrFsSyncStatusEvent&) = default;
  ZrFsSyncStatusEvent& operator=(const ZrFsSyncStatusEvent&) = default;
  virtual ~ZrFsSyncStatusEvent() = default;

  virtual const wchar_t* getPath() = 0;
  virtual int getStatus() = 0;
};

}  // namespace ZR
