#pragma once
// ZrMySqlThreadInitializer: the per-thread start hook of the relay server's
// request pool. Each worker of ZrVolumeServerThreadPool runs it once before
// it serves tasks; it does nothing (the databases of this build need no
// per-thread set-up), and stands where a database client library that does
// would hook in.
//
// Thread safety: runs on each new worker thread; holds no state.

#include "task/zrthreadtaskmanager.h"

class ZrMySqlThreadInitializer : public ZrTaskThreadInitializer {
 public:
  void initializeThread() override {}
};
