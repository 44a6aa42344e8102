#include "relayserver/zrvolumeserverthreadpool.h"

#include "config/zrlistenersingleton.h"
#include "relayserver/zrmysqlthreadinitializer.h"

namespace {

// Relay tasks run saves (which merge a record into the stored one) and
// query opens on these stacks; that goes deeper than the pools' default
// stack allows under the sanitizers.
constexpr size_t kRelayStackBytes = 2 * 1024 * 1024;

}  // namespace

ZrVolumeServerThreadPool* ZrVolumeServerThreadPool::instance() {
  static ZrListenerSingleton<ZrVolumeServerThreadPool> pool;
  return pool.get([] { return new ZrVolumeServerThreadPool(); });
}

ZrVolumeServerThreadPool::ZrVolumeServerThreadPool()
    : ZrThreadTaskManager(kName, true, new ZrMySqlThreadInitializer()) {
  setNumThreads(ZrThreadTaskManager::getDefault()->getNumRemoteVolumeThreads());
  setStackBytes(kRelayStackBytes);
  start();
}

ZrVolumeServerSearchThreadPool* ZrVolumeServerSearchThreadPool::instance() {
  static ZrListenerSingleton<ZrVolumeServerSearchThreadPool> pool;
  return pool.get([] { return new ZrVolumeServerSearchThreadPool(); });
}

ZrVolumeServerSearchThreadPool::ZrVolumeServerSearchThreadPool() : ZrThreadTaskManager(kName, true) {
  const int configured = ZrThreadTaskManager::getDefault()->getNumSearchVolumeThreads();
  setNumThreads(configured != 0 ? configured : kDefaultSearchThreads);
  setStackBytes(kRelayStackBytes);
  start();
}
