#pragma once
// ZrWipeRequestHandler: one part of a remote wipe of this device (the local
// synced files, the local datastore replica ...). The wipe manager calls
// every registered handler in registration order, on its own wipe thread,
// and each wipe returns when its part is done. A handler may report its
// counts through the status updater it is handed.
//
// Thread safety: wipe is called by one wipe manager, one wipe at a time.

#include "dsid/zrdsid.h"

class ZrWipeStatusUpdater;

class ZrWipeRequestHandler {
 public:
  virtual ~ZrWipeRequestHandler() = default;
  // deviceDsId names the device being wiped.
  virtual void wipe(ZrDsId deviceDsId, ZrWipeStatusUpdater* wipeManager) = 0;
};
