#pragma once
// The two thread pools on which relay requests run.
//
// ZrVolumeServerThreadPool ("ZrVolumeServerThreadPool"): record, counter,
// change-id and query requests. Threads: the default pool's
// "remote_volume_threads" setting when it is not 0, else the default pool's
// thread count; each worker runs a ZrMySqlThreadInitializer first.
//
// ZrVolumeServerSearchThreadPool ("ZrVolumeServerSearchThreadPool"): search
// requests. Threads: the default pool's "search_volume_threads" setting when
// it is not 0, else kDefaultSearchThreads.
//
// Both give their workers 2 MiB stacks: relay tasks run saves and query
// opens, which go deep.
//
// Thread safety: instance() creates each pool once under a mutex and starts
// it; the pools are never destroyed (tasks may still be posted while the
// process exits). Everything else is ZrThreadTaskManager's.

#include "task/zrthreadtaskmanager.h"

class ZrVolumeServerThreadPool : public ZrThreadTaskManager {
 public:
  static constexpr wchar_t kName[] = L"ZrVolumeServerThreadPool";

  static ZrVolumeServerThreadPool* instance();

 private:
  ZrVolumeServerThreadPool();
};

class ZrVolumeServerSearchThreadPool : public ZrThreadTaskManager {
 public:
  static constexpr wchar_t kName[] = L"ZrVolumeServerSearchThreadPool";
  static constexpr int kDefaultSearchThreads = 20;

  static ZrVolumeServerSearchThreadPool* instance();

 private:
  ZrVolumeServerSearchThreadPool();
};
