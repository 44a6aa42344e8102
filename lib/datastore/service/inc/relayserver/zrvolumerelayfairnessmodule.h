#pragma once
// ZrVolumeRelayFairnessModule: the order in which the relay tasks of all
// channels in fair mode reach the pools. Fair schedulers put new tasks and
// channel closes, and finished tasks put their reports, as blocks into the
// module's queue (put, any thread); the module's own thread drains that
// queue and then lets its two bucket managers (normal requests on
// ZrVolumeServerThreadPool, searches on ZrVolumeServerSearchThreadPool)
// dispatch (handleInput).
//
// Per channel key one ZrChannelQueue: at most one task of a key is in
// flight; the others wait in arrival order and the next goes on when the
// key's finished report is drained. A forwarded task waits in its bucket's
// queue of the key's bucket manager, which serves buckets round-robin and
// keeps at most its limit of tasks outstanding (see
// zrvolumerelaybuckettaskqueuemanager.h). A close deletes the key's waiting
// tasks; tasks already forwarded still run (they find their channel gone)
// and report finished, which gives their slot back.
//
// Metrics (in this order): "gauge:/fairness/tasks_held" (tasks received and
// not yet finished or dropped) and the largest channel queue seen: its key
// ("id": second part times 2^32 plus the first), its size and the bucket of
// its last forwarded task. Logger "ZrVolumeRelayFairnessModule".
//
// A module may run without a thread of its own (tests): the owner then
// calls handleInput itself after its puts.
//
// Thread safety: put and getMetrics may be called from any thread; the
// queue is guarded by its lock, and put wakes the module's thread through a
// condition. Everything else (the channel map, the channel queues, the
// bucket managers and the largest-channel record) belongs to the thread
// that runs handleInput, one at a time, and needs no lock.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metric/zrgaugemetric.h"
#include "metric/zrmetricprovider.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "relayserver/zrvolumerelaybuckettaskqueuemanager.h"
#include "relayserver/zrvolumerelaytask.h"

class ZrLogger;
class ZrTaskManager;
class ZrVolumeRelayTaskMessageBlock;

// One channel key's waiting blocks (see above), named "empty". Its
// destructor deletes the tasks still waiting. A queue over its high-water
// mark is fatal.
class ZrChannelQueue {
 public:
  ZrChannelQueue(ZrVolumeRelayBucketTaskQueueManager& manager, size_t highWaterBytes);
  ZrChannelQueue(const ZrChannelQueue&) = delete;
  ZrChannelQueue& operator=(const ZrChannelQueue&) = delete;
  ~ZrChannelQueue();

  // Forwards the block to the bucket manager when the key has no task in
  // flight (ready), else queues it.
  void addTask(std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block);
  // The head block; null when empty.
  std::unique_ptr<ZrVolumeRelayTaskMessageBlock> take();

  size_t size() const { return m_blocks.size(); }
  bool empty() const { return m_blocks.empty(); }
  bool isReady() const { return m_ready; }
  void setReady(bool ready) { m_ready = ready; }
  int32_t getLastBucket() const { return m_lastBucket; }
  void setLastBucket(int32_t bucket) { m_lastBucket = bucket; }
  ZrVolumeRelayBucketTaskQueueManager& getManager() { return m_manager; }
  const std::wstring& getName() const { return m_name; }

 private:
  ZrVolumeRelayBucketTaskQueueManager& m_manager;
  const std::wstring m_name;
  const size_t m_highWaterBytes;
  size_t m_bytes = 0;
  bool m_ready = true;
  int32_t m_lastBucket = 0;
  std::deque<std::unique_ptr<ZrVolumeRelayTaskMessageBlock>> m_blocks;
};

class ZrVolumeRelayFairnessModule : public ZrMetricProvider {
 public:
  // High-water mark of every queue of the module, in bytes.
  static constexpr size_t kHighWaterBytes = 10000000;
  // The search manager's limit.
  static constexpr uint32_t kSearchLimit = 20;

  struct Options {
    // Null: ZrVolumeServerThreadPool, and its thread count as the limit
    // when normalLimit is 0.
    ZrTaskManager* normalPool = nullptr;
    uint32_t normalLimit = 0;
    // Null: ZrVolumeServerSearchThreadPool.
    ZrTaskManager* searchPool = nullptr;
    uint32_t searchLimit = kSearchLimit;
    size_t highWaterBytes = kHighWaterBytes;
    // Whether the module starts a thread of its own that runs handleInput
    // after every put.
    bool ownThread = true;
  };

  // The process's module, created on first use (with its thread); never
  // destroyed.
  static ZrVolumeRelayFairnessModule* instance();

  explicit ZrVolumeRelayFairnessModule(const Options& options);
  ZrVolumeRelayFairnessModule(const ZrVolumeRelayFairnessModule&) = delete;
  ZrVolumeRelayFairnessModule& operator=(const ZrVolumeRelayFairnessModule&) = delete;
  // Ends the thread (blocks still queued are deleted with their tasks).
  ~ZrVolumeRelayFairnessModule() override;

  // Appends the block and wakes the module's thread; 0. Fatal when the
  // queue is full.
  int put(std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block) ZR_EXCLUDES(m_queueLock);
  // Drains the queue (handling each block in order), then dispatches by the
  // normal and then by the search manager.
  void handleInput() ZR_EXCLUDES(m_queueLock);

  std::vector<ZrMetric*> getMetrics() override;

  // ---- What the module holds (its thread, or a test driving it) ----
  ZrVolumeRelayBucketTaskQueueManager& normalManager() { return *m_normal; }
  ZrVolumeRelayBucketTaskQueueManager& searchManager() { return *m_search; }
  // Blocks waiting in the key's channel queue; -1 when the key has none.
  int64_t waitingInChannel(const ZrRelayChannelKey& key) const;
  const ZrGaugeMetric& tasksHeldGauge() const { return m_tasksHeld; }
  const ZrGaugeMetric& largestChannelIdGauge() const { return m_largestId; }
  const ZrGaugeMetric& largestChannelSizeGauge() const { return m_largestSizeGauge; }
  const ZrGaugeMetric& lastBucketProcessedGauge() const { return m_lastBucket; }

 private:
  void svc() ZR_EXCLUDES(m_queueLock);
  void drainQueue() ZR_EXCLUDES(m_queueLock);
  void handleClose(const ZrRelayChannelKey& key);
  void handleFinished(const ZrRelayChannelKey& key);
  void handleNewTask(std::unique_ptr<ZrVolumeRelayTaskMessageBlock> block);
  ZrVolumeRelayBucketTaskQueueManager& managerFor(const ZrRelayChannelKey& key);

  ZrLogger* const m_log;
  const size_t m_highWaterBytes;

  ZrMutex m_queueLock;
  std::deque<std::unique_ptr<ZrVolumeRelayTaskMessageBlock>> m_queue ZR_GUARDED_BY(m_queueLock);
  size_t m_queueBytes ZR_GUARDED_BY(m_queueLock) = 0;
  bool m_stopping ZR_GUARDED_BY(m_queueLock) = false;
  std::condition_variable m_wake;

  // The module's thread alone (see the file comment).
  std::map<ZrRelayChannelKey, std::unique_ptr<ZrChannelQueue>> m_channels;
  std::unique_ptr<ZrVolumeRelayBucketTaskQueueManager> m_normal;
  std::unique_ptr<ZrVolumeRelayBucketTaskQueueManager> m_search;
  ZrGaugeMetric m_tasksHeld;
  ZrGaugeMetric m_largestId;
  ZrGaugeMetric m_largestSizeGauge;
  ZrGaugeMetric m_lastBucket;
  ZrRelayChannelKey m_largestKey;
  uint64_t m_largestSize = 0;

  std::thread m_thread;
};
