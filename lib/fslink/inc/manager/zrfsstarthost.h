#pragma once
// ZrFsStartHost: what the engine's start needs of the client above it: the
// remote wipe manager's first look at pending wipe requests (bounded) and
// whether a wipe runs, and the sync manager's manual start. The client's
// start-up (the SDK module, the service's tests) implements it over the
// process's wipe manager and sync manager.
//
// Thread safety: called from the engine manager's start steps on the
// default and "fs" pools.

#include <chrono>

class ZrFsStartHost {
 public:
  virtual ~ZrFsStartHost() = default;

  // Waits at most limit for the wipe manager's first check; false when the
  // limit passed.
  virtual bool waitForInitialWipeCheck(std::chrono::milliseconds limit) = 0;
  virtual bool isWiping() = 0;
  // ZrSyncManager::manualStart.
  virtual void manualStart() = 0;
};
