#pragma once
// ZR::ZrStatusListener: the host's listener for the client's status. The event
// lives only during the call.

namespace ZR {

class ZrStatusEvent;

class ZrStatusListener {
 public:
  ZrStatusListener() = default;
  ZrStatusListener(const ZrStatusListener&) = default;
  ZrStatusListener& operator=(const ZrStatusListener&) = default;
  virtual ~ZrStatusListener() = default;

  virtual void statusChanged(ZrStatusEvent* event) = 0;
};

}  // namespace ZR
