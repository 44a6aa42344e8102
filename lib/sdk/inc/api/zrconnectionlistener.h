#pragma once
// ZR::ZrConnectionListener: the host's listener for the client's connection
// status codes (0 connected, 1 disconnected, 2 authentication required, 100
// and above errors).

namespace ZR {

class ZrConnectionListener {
 public:
  ZrConnectionListener() = default;
  ZrConnectionListener(const ZrConnectionListener&) = default;
  ZrConnectionListener& operator=(const ZrConnectionListener&) = default;
  virtual ~ZrConnectionListener() = default;

  virtual void connectionStatusChanged(int status) = 0;
};

}  // namespace ZR
