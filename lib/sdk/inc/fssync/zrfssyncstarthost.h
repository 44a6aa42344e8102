#pragma once
// ZRIMPL::ZrFsSyncStartHost: what the sync engine's start needs of the
// client, over the process's remote-wipe manager (its first look at pending
// wipe requests, and whether a wipe runs) and sync manager (its manual
// start). The client's datastore gives one to the engine it creates.
//
// Thread safety: called from the engine's start steps on its pools; the
// managers guard themselves.

#include <chrono>

#include "manager/zrfsstarthost.h"

namespace ZRIMPL {

class ZrFsSyncStartHost : public ZrFsStartHost {
 public:
  bool waitForInitialWipeCheck(std::chrono::milliseconds limit) override;
  bool isWiping() override;
  void manualStart() override;
};

}  // namespace ZRIMPL
