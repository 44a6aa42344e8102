#pragma once
// ZrVolumeRelayBucketTaskQueueManager: the fairness module's dispatcher of
// relay tasks to one pool (normal requests or searches). Tasks that a
// channel queue forwards wait in one ZrBucketQueue per bucket; the bucket
// queues that hold tasks form a ring, which dispatchTasks walks from where
// it stopped, taking one task per bucket per turn, and hands each to the
// manager's task group, as long as fewer than the limit are outstanding
// (handed over and not yet reported finished through taskDone). A task
// found cancelled when its turn comes is deleted and does not count.
//
// Metrics (in this order): the largest bucket queue seen (its bucket and
// size) and the outstanding tasks; the search manager's paths carry
// "/search" after "/fairness".
//
// ZrBucketQueue: the first-in, first-out queue of one bucket's blocks,
// named "Bucket Queue:" and the bucket number; a queue over its high-water
// mark is fatal (zrrelayfatal.h).
//
// Thread safety: everything but getMetrics runs on the fairness module's
// thread (or the thread that drives a module without one), so nothing here
// is locked; getMetrics may be called from any thread (the gauges are
// atomic). The task group is thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "metric/zrgaugemetric.h"
#include "metric/zrmetricprovider.h"
#include "task/zrtaskgroup.h"

class ZrLogger;
class ZrTaskManager;
class ZrVolumeRelayTaskMessageBlock;

class ZrBucketQueue {
 public:
  ZrBucketQueue(int32_t bucket, size_t highWaterBytes);
  ZrBucketQueue(const ZrBucketQueue&) = delete;
  ZrBucketQueue& operator=(const ZrBucketQueue&) = delete;
  ~ZrBucketQueue();

  // Appends the block; fatal when the queue is full.
  void addTask(std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block);
  // The head block; null when empty.
  std::unique_ptr<ZrVolumeRelayTaskMessageBlock> take();
  size_t size() const { return m_blocks.size(); }
  bool empty() const { return m_blocks.empty(); }
  int32_t getBucket() const { return m_bucket; }
  const std::wstring& getName() const { return m_name; }

 private:
  const int32_t m_bucket;
  const std::wstring m_name;
  const size_t m_highWaterBytes;
  size_t m_bytes = 0;
  std::deque<std::unique_ptr<ZrVolumeRelayTaskMessageBlock>> m_blocks;
};

class ZrVolumeRelayBucketTaskQueueManager : public ZrMetricProvider {
 public:
  enum class Kind { kNormal, kSearch };
  static constexpr wchar_t kNormalGroupName[] = L"BucketTaskGroup";
  static constexpr wchar_t kSearchGroupName[] = L"searchTaskGroup";

  // A manager handing at most limit tasks at once to a group of its own on
  // the pool (not serial, owning its tasks, started).
  ZrVolumeRelayBucketTaskQueueManager(Kind kind, ZrTaskManager* pool, uint32_t limit, size_t highWaterBytes);
  ZrVolumeRelayBucketTaskQueueManager(const ZrVolumeRelayBucketTaskQueueManager&) = delete;
  ZrVolumeRelayBucketTaskQueueManager& operator=(const ZrVolumeRelayBucketTaskQueueManager&) = delete;
  // Leaves the metric manager, then stops the group (queued tasks deleted).
  ~ZrVolumeRelayBucketTaskQueueManager() override;

  // Queues the block's task in its bucket's queue (made on first use).
  void addTask(std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block);
  // Hands tasks to the group, one per bucket per turn of the ring, while
  // fewer than the limit are outstanding.
  void dispatchTasks();
  // One task handed over has finished.
  void taskDone();

  std::vector<ZrMetric*> getMetrics() override;

  uint32_t getOutstanding() const { return m_outstanding; }
  uint32_t getLimit() const { return m_limit; }
  // Blocks waiting in the bucket queues.
  size_t waitingCount() const;
  ZrTaskGroup& getTaskGroup() { return m_group; }
  const ZrGaugeMetric& largestBucketIdGauge() const { return m_largestIdGauge; }
  const ZrGaugeMetric& largestBucketSizeGauge() const { return m_largestSizeGauge; }
  const ZrGaugeMetric& outstandingGauge() const { return m_outstandingGauge; }

 private:
  ZrLogger* const m_log;
  ZrTaskGroup m_group;
  const size_t m_highWaterBytes;
  std::unordered_map<int32_t, std::unique_ptr<ZrBucketQueue>> m_queues;
  // The bucket queues that hold blocks, each once, in the order they last
  // became non-empty; the cursor is where the next turn goes on.
  std::list<ZrBucketQueue*> m_ring;
  std::list<ZrBucketQueue*>::iterator m_cursor;
  uint32_t m_outstanding = 0;
  const uint32_t m_limit;
  ZrGaugeMetric m_largestIdGauge;
  ZrGaugeMetric m_largestSizeGauge;
  ZrGaugeMetric m_outstandingGauge;
  int32_t m_largestBucket = 0;
  uint64_t m_largestSize = 0;
};
