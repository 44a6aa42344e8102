#pragma once
// ZrVRSResultTaskManager ("ZrVRSResultTaskManager"): the pool of the relay
// server's answer work. Each relay channel keeps a serial task group on it,
// on which the answers of its record operations and its volume-validation
// tasks run one at a time. Threads: as many as the default pool has when
// the pool is made.
//
// Thread safety: instance() creates the pool once under a mutex and starts
// it; never destroyed. Everything else is ZrThreadTaskManager's.

#include "task/zrthreadtaskmanager.h"

class ZrVRSResultTaskManager : public ZrThreadTaskManager {
 public:
  static constexpr wchar_t kName[] = L"ZrVRSResultTaskManager";

  static ZrVRSResultTaskManager* instance();

 private:
  ZrVRSResultTaskManager();
};
