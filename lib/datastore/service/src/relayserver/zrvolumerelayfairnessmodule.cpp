/*
 * Keeps one channel from crowding out the others by letting each have a single task at a time in
 * the bucket managers. Callers put blocks into m_queue under m_queueLock; handleInput, run by the
 * module's own thread if it has one, sorts them into close, finished and new-task events and then
 * lets both managers dispatch. A new task goes through its channel's queue to the normal or the
 * search manager, and a finished event moves the channel's next task up. Channel queues and
 * managers have no lock and belong to handleInput.
 */
#include "relayserver/zrvolumerelayfairnessmodule.h"

#include <utility>

#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "platform/zrthread.h"
#include "relayserver/zrrelayfatal.h"
#include "relayserver/zrvolumerelaytaskmessageblock.h"
#include "relayserver/zrvolumeserverthreadpool.h"

namespace {

ZrLogger* channelQueueLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.channelqueue");
  return s_log;
}

// A queue takes a block while its byte count plus this stays within its
// high-water mark.
constexpr size_t kPutReserveBytes = 10000;

constexpr wchar_t kThreadName[] = L"ZrVolRelayFair";

}  // namespace

// ---- ZrChannelQueue ----

ZrChannelQueue::ZrChannelQueue(ZrVolumeRelayBucketTaskQueueManager& manager, size_t highWaterBytes)
    : m_manager(manager), m_name(L"empty"), m_highWaterBytes(highWaterBytes) {}

// The blocks still waiting delete their tasks.
ZrChannelQueue::~ZrChannelQueue() = default;

void ZrChannelQueue::addTask(std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block) {
  // Ready means that none of the channel's tasks is with the manager. Of three tasks A, B and C
  // added to a ready queue, A goes straight on and B and C wait here; handleFinished later passes
  // on B, then C.
  if (m_ready) {
    m_lastBucket = block->getTask()->getBucket();
    m_manager.addTask(std::move(block));
    m_ready = false;
    return;
  }
  if (m_bytes + kPutReserveBytes > m_highWaterBytes) {
    ZR_RELAY_FATAL(channelQueueLog(), L"Channel Queue Full:" << m_name);
  }
  m_bytes += ZrVolumeRelayTaskMessageBlock::kBlockBytes;
  m_blocks.push_back(std::move(block));
}

std::unique_ptr<ZrVolumeRelayTaskMessageBlock> ZrChannelQueue::take() {
  if (m_blocks.empty()) return nullptr;
  std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block = std::move(m_blocks.front());
  m_blocks.pop_front();
  m_bytes -= ZrVolumeRelayTaskMessageBlock::kBlockBytes;
  return block;
}

// ---- ZrVolumeRelayFairnessModule ----

ZrVolumeRelayFairnessModule* ZrVolumeRelayFairnessModule::instance() {
  static ZrMutex creationLock;
  static ZrVolumeRelayFairnessModule* module = nullptr;
  // The lock makes concurrent first calls agree on one module. It is never deleted here.
  ZrMutexLock guard(creationLock);
  if (module == nullptr) module = new ZrVolumeRelayFairnessModule(Options());
  return module;
}

ZrVolumeRelayFairnessModule::ZrVolumeRelayFairnessModule(const Options& options)
    : m_log(zrGetLogger(L"ZrVolumeRelayFairnessModule")),
      m_highWaterBytes(options.highWaterBytes),
      m_tasksHeld(L"gauge:/fairness/tasks_held"),
      m_largestId(L"gauge:/fairness/largest_channel_queue/id"),
      m_largestSizeGauge(L"gauge:/fairness/largest_channel_queue/size"),
      m_lastBucket(L"gauge:/fairness/largest_channel_queue/last_bucket_processed") {
  ZrTaskManager* normalPool = options.normalPool;
  uint32_t normalLimit = options.normalLimit;
  // The thread count replaces a zero limit only when the pool is the default one. A caller passing
  // its own normal pool must also pass a limit, since with 0 dispatchTasks hands out nothing.
  if (normalPool == nullptr) {
    ZrVolumeServerThreadPool* pool = ZrVolumeServerThreadPool::instance();
    normalPool = pool;
    if (normalLimit == 0) normalLimit = static_cast<uint32_t>(pool->getNumThreads());
  }
  ZrTaskManager* searchPool =
      options.searchPool != nullptr ? options.searchPool : ZrVolumeServerSearchThreadPool::instance();
  m_normal = std::make_unique<ZrVolumeRelayBucketTaskQueueManager>(ZrVolumeRelayBucketTaskQueueManager::Kind::kNormal,
                                                                   normalPool, normalLimit, m_highWaterBytes);
  m_search = std::make_unique<ZrVolumeRelayBucketTaskQueueManager>(ZrVolumeRelayBucketTaskQueueManager::Kind::kSearch,
                                                                   searchPool, options.searchLimit, m_highWaterBytes);
  // Started last, because svc uses both managers. Without its own thread, the queue is drained
  // only when handleInput is called.
  if (options.ownThread) m_thread = std::thread([this] { svc(); });
}

ZrVolumeRelayFairnessModule::~ZrVolumeRelayFairnessModule() {
  leaveManager();
  {
    ZrMutexLock lock(m_queueLock);
    // Set under the lock, so svc cannot miss the wake-up between testing the flag and starting to
    // wait. Blocks still queued are not handled any more.
    m_stopping = true;
    m_wake.notify_all();
  }
  if (m_thread.joinable()) m_thread.join();
  // The channel queues go before the managers their tasks would report to.
  m_channels.clear();
}

int ZrVolumeRelayFairnessModule::put(std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block) {
  {
    ZrMutexLock lock(m_queueLock);
    // Sum and push share one lock, so concurrent callers cannot both use the last room. The lock
    // is released before the fatal branch below runs.
    if (m_queueBytes + kPutReserveBytes <= m_highWaterBytes) {
      m_queueBytes += ZrVolumeRelayTaskMessageBlock::kBlockBytes;
      m_queue.push_back(std::move(block));
      m_wake.notify_one();
      return 0;
    }
  }
  ZR_RELAY_FATAL(m_log, L"Fairness Module Queue Full");
}

void ZrVolumeRelayFairnessModule::svc() {
  zr::setCurrentThreadName(kThreadName);
  for (;;) {
    {
      ZrMutexLock lock(m_queueLock);
      while (m_queue.empty() && !m_stopping) m_wake.wait(lock.unique());
      if (m_stopping) return;
    }
    handleInput();
  }
}

void ZrVolumeRelayFairnessModule::handleInput() {
  // Draining comes first, so that slots freed by finished tasks and newly arrived buckets already
  // count when the managers choose.
  drainQueue();
  m_normal->dispatchTasks();
  m_search->dispatchTasks();
}

void ZrVolumeRelayFairnessModule::drainQueue() {
  for (;;) {
    std::deque<std::unique_ptr<ZrVolumeRelayTaskMessageBlock>> blocks;
    {
      ZrMutexLock lock(m_queueLock);
      if (m_queue.empty()) return;
      // Taking the whole queue at once lets put go on while the blocks are handled. The outer loop
      // then looks again and ends only when nothing new has arrived.
      blocks.swap(m_queue);
      m_queueBytes = 0;
    }
    for (std::unique_ptr<ZrVolumeRelayTaskMessageBlock>& block : blocks) {
      if (block->isClose()) {
        handleClose(block->getChannelKey());
      } else if (block->isFinished()) {
        handleFinished(block->getChannelKey());
      } else if (block->getTask() != nullptr) {
        handleNewTask(std::move(block));
      }
    }
  }
}

ZrVolumeRelayBucketTaskQueueManager& ZrVolumeRelayFairnessModule::managerFor(const ZrRelayChannelKey& key) {
  return key.isSearch() ? *m_search : *m_normal;
}

void ZrVolumeRelayFairnessModule::handleClose(const ZrRelayChannelKey& key) {
  if (key == m_largestKey) {
    m_largestId.set(0);
    m_largestSizeGauge.set(0);
    m_lastBucket.set(0);
    m_largestKey = ZrRelayChannelKey();
    m_largestSize = 0;
  }
  auto found = m_channels.find(key);
  if (found == m_channels.end()) return;
  // A queue that is not ready has one task with its manager, which m_tasksHeld counts besides the
  // waiting ones. Closing such a channel with two waiting tasks lowers the gauge by 3.
  if (!found->second->isReady()) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Cancelling outstanding task initiated from fairness module");
    (void)m_tasksHeld.decr(1);
  }
  // Read before the erase, which destroys the queue and its waiting blocks.
  const size_t waiting = found->second->size();
  m_channels.erase(found);
  if (waiting > 0) (void)m_tasksHeld.decr(static_cast<int64_t>(waiting));
}

void ZrVolumeRelayFairnessModule::handleFinished(const ZrRelayChannelKey& key) {
  if (m_tasksHeld.getValue() > 0) (void)m_tasksHeld.decr(1);
  if (key == m_largestKey && m_largestSizeGauge.getValue() > 1) {
    (void)m_largestSizeGauge.decr(1);
    if (m_largestSize > 0) --m_largestSize;
  }
  auto found = m_channels.find(key);
  // The channel was closed while its task was out. The manager must still get its slot back, so it
  // is chosen from the key alone.
  if (found == m_channels.end()) {
    if (key.isSearch()) ZR_LOG(m_log, ZR_LOG_INFO, L"removing search task");
    managerFor(key).taskDone();
    return;
  }
  ZrChannelQueue& queue = *found->second;
  queue.setReady(true);
  queue.getManager().taskDone();
  // The next task skips the queue's addTask, so its bucket and the ready flag are set by hand. It
  // still has to wait for its bucket's turn in the manager.
  if (std::unique_ptr<ZrVolumeRelayTaskMessageBlock> next = queue.take()) {
    queue.setLastBucket(next->getTask()->getBucket());
    queue.getManager().addTask(std::move(next));
    queue.setReady(false);
  }
}

void ZrVolumeRelayFairnessModule::handleNewTask(std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block) {
  m_tasksHeld.incr();
  // A copy, because the key is still needed after the block has been moved into the queue.
  const ZrRelayChannelKey key = block->getTask()->getChannelKey();
  auto found = m_channels.find(key);
  if (found != m_channels.end()) {
    ZrChannelQueue& queue = *found->second;
    queue.addTask(std::move(block));
    // size() counts only waiting blocks, not the task already passed to the manager.
    if (queue.size() > m_largestSize) {
      m_largestKey = key;
      m_largestSize = queue.size();
      m_largestSizeGauge.set(static_cast<int64_t>(m_largestSize));
      m_largestId.set(static_cast<int64_t>(key.gaugeValue()));
      m_lastBucket.set(queue.getLastBucket());
    }
    return;
  }
  if (key.isSearch()) ZR_LOG(m_log, ZR_LOG_INFO, L"adding search task");
  auto queue = std::make_unique<ZrChannelQueue>(managerFor(key), m_highWaterBytes);
  // The reference stays valid after the move below, since the map takes over the same object.
  ZrChannelQueue& added = *queue;
  m_channels.emplace(key, std::move(queue));
  added.addTask(std::move(block));
}

std::vector<ZrMetric*> ZrVolumeRelayFairnessModule::getMetrics() {
  return {&m_tasksHeld, &m_largestId, &m_largestSizeGauge, &m_lastBucket};
}

int64_t ZrVolumeRelayFairnessModule::waitingInChannel(const ZrRelayChannelKey& key) const {
  auto found = m_channels.find(key);
  // -1 tells an unknown channel from a known one with nothing waiting, which gives 0.
  return found == m_channels.end() ? -1 : static_cast<int64_t>(found->second->size());
}
