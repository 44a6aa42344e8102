/*
 * Shares a limited number of task slots fairly among buckets. Each bucket has its own queue, and
 * the queues with waiting blocks form a ring; dispatchTasks walks it and passes tasks to the task
 * group until m_limit are outstanding, and taskDone frees a slot. A freed slot is filled only by
 * the next dispatchTasks call. There is no lock here, so calls must not overlap.
 */
#include "relayserver/zrvolumerelaybuckettaskqueuemanager.h"

#include <utility>

#include "log/zrlog.h"
#include "relayserver/zrrelayfatal.h"
#include "relayserver/zrvolumerelaytask.h"
#include "relayserver/zrvolumerelaytaskmessageblock.h"

namespace {

ZrLogger* bucketQueueLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.bucketqueue");
  return s_log;
}

// A queue takes a block while its byte count plus this stays within its
// high-water mark.
constexpr size_t kAddReserveBytes = 10000;

std::wstring gaugePath(ZrVolumeRelayBucketTaskQueueManager::Kind kind, const wchar_t* leaf) {
  const bool search = kind == ZrVolumeRelayBucketTaskQueueManager::Kind::kSearch;
  return std::wstring(L"gauge:/fairness/") + (search ? L"search/" : L"") + leaf;
}

}  // namespace

// ---- ZrBucketQueue ----

ZrBucketQueue::ZrBucketQueue(int32_t bucket, size_t highWaterBytes)
    : m_bucket(bucket), m_name(L"Bucket Queue:" + std::to_wstring(bucket)), m_highWaterBytes(highWaterBytes) {}

ZrBucketQueue::~ZrBucketQueue() = default;

void ZrBucketQueue::addTask(std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block) {
  // With a mark of 100000, a block is still taken at 90000 bytes held but not at 90001. Each block
  // counts as kBlockBytes, whatever its task holds.
  if (m_bytes + kAddReserveBytes > m_highWaterBytes) {
    ZR_RELAY_FATAL(bucketQueueLog(), L"Bucket Queue Full:" << m_name);
  }
  m_bytes += ZrVolumeRelayTaskMessageBlock::kBlockBytes;
  m_blocks.push_back(std::move(block));
}

std::unique_ptr<ZrVolumeRelayTaskMessageBlock> ZrBucketQueue::take() {
  if (m_blocks.empty()) return nullptr;
  std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block = std::move(m_blocks.front());
  m_blocks.pop_front();
  m_bytes -= ZrVolumeRelayTaskMessageBlock::kBlockBytes;
  return block;
}

// ---- ZrVolumeRelayBucketTaskQueueManager ----

ZrVolumeRelayBucketTaskQueueManager::ZrVolumeRelayBucketTaskQueueManager(Kind kind, ZrTaskManager* pool, uint32_t limit,
                                                                         size_t highWaterBytes)
    : m_log(zrGetLogger(L"datastore.volrelaybucketmanager")),
      m_group(pool, false),
      m_highWaterBytes(highWaterBytes),
      m_cursor(m_ring.end()),
      m_limit(limit),
      m_largestIdGauge(gaugePath(kind, L"largest_bucket_queue/id")),
      m_largestSizeGauge(gaugePath(kind, L"largest_bucket_queue/size")),
      m_outstandingGauge(gaugePath(kind, L"bucket/outstanding_tasks")) {
  m_group.setName(kind == Kind::kSearch ? kSearchGroupName : kNormalGroupName);
  m_group.start();
}

ZrVolumeRelayBucketTaskQueueManager::~ZrVolumeRelayBucketTaskQueueManager() {
  leaveManager();
  m_group.stop();
}

void ZrVolumeRelayBucketTaskQueueManager::addTask(std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block) {
  const int32_t bucket = block->getTask()->getBucket();
  std::unique_ptr<ZrBucketQueue>& slot = m_queues[bucket];
  if (!slot) slot = std::make_unique<ZrBucketQueue>(bucket, m_highWaterBytes);
  ZrBucketQueue& queue = *slot;
  // Tested before the block goes in: a queue joins the ring only on turning from empty to filled,
  // so it is there at most once. The queue itself stays in m_queues when it runs empty.
  if (queue.empty()) m_ring.push_back(&queue);
  queue.addTask(std::move(block));
  // Another bucket becomes the largest only here, when an add makes its queue longer than the
  // recorded size; dispatching merely lowers that size.
  if (queue.size() > m_largestSize) {
    m_largestBucket = bucket;
    m_largestSize = queue.size();
    // The step through uint32_t keeps the gauge from going negative: bucket -1 is shown as
    // 4294967295.
    m_largestIdGauge.set(static_cast<int64_t>(static_cast<uint32_t>(bucket)));
    m_largestSizeGauge.set(static_cast<int64_t>(m_largestSize));
  }
}

void ZrVolumeRelayBucketTaskQueueManager::dispatchTasks() {
  // Example with a limit of 2, three tasks for bucket 7 and one for bucket 9: the first round
  // passes on one of each and 9 leaves the ring. After one taskDone, the next call wraps round to
  // 7 and passes on its second task.
  while (m_outstanding < m_limit && !m_ring.empty()) {
    if (m_cursor == m_ring.end()) m_cursor = m_ring.begin();
    ZrBucketQueue* queue = *m_cursor;
    std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block = queue->take();
    // Every bucket gives at most one task per turn of the ring.
    if (queue->empty()) {
      m_cursor = m_ring.erase(m_cursor);
    } else {
      ++m_cursor;
    }
    if (!block) continue;
    std::unique_ptr<ZrVolumeRelayTask> task = block->releaseTask();
    if (!task) continue;
    // Read now, because the task is gone by the time the largest size is adjusted below.
    const int32_t bucket = task->getBucket();
    // A cancelled task is deleted without using a slot, so the loop goes on to the next bucket.
    if (task->isCancelled()) {
      task.reset();
    } else {
      m_group.addTask(std::move(task));
      ++m_outstanding;
      m_outstandingGauge.incr();
    }
    if (bucket == m_largestBucket && m_largestSize > 0) {
      --m_largestSize;
      (void)m_largestSizeGauge.decr(1);
    }
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG3, L"finished iterating, threads:" << m_limit << L" outstanding tasks:" << m_outstanding);
}

void ZrVolumeRelayBucketTaskQueueManager::taskDone() {
  if (m_outstanding > 0) --m_outstanding;
  (void)m_outstandingGauge.decr(1);
}

std::vector<ZrMetric*> ZrVolumeRelayBucketTaskQueueManager::getMetrics() {
  return {&m_largestIdGauge, &m_largestSizeGauge, &m_outstandingGauge};
}

size_t ZrVolumeRelayBucketTaskQueueManager::waitingCount() const {
  size_t count = 0;
  // Queues outside the ring are empty, so the ring alone gives the full count.
  for (const ZrBucketQueue* queue : m_ring) count += queue->size();
  return count;
}
