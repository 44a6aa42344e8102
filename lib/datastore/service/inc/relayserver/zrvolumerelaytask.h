#pragma once
// ZrVolumeRelayTask: the base of every task that serves one relay request
// (record, counter, change-id, query and search requests, the closing of a
// cursor). It carries what the scheduling needs (zrvolumerelayscheduler.h):
// the bucket the request works in (0 is kept as 1: the fair scheduler's
// buckets are never 0), whether it is a search (searches and other requests
// of a channel are scheduled apart), the channel key a fair scheduler gave
// it, and a share of its channel's status holder, through which it finds
// out whether the channel still exists when it runs.
//
// A concrete task's execute calls notifyFinished once when its work ends
// (also when it found the channel gone): in fair mode that gives its
// channel's slot back to the fairness module; in unfair mode (no key) it
// does nothing.
//
// ZrRelayChannelKey: a channel's identity in the fairness module: the relay
// channel's serial number and the low 16 bits of its channel id; a search
// task's second part has kSearchKeyBit added, so a channel's searches and
// other requests queue apart.
//
// Thread safety: built on a channel's input thread, run on a pool thread;
// cancel may come from any thread (ZrTask's rules). The key and module are
// set before the task is handed on.

#include <atomic>
#include <cstdint>

#include "protocol/zrmessagechannelexistsstatusholder.h"
#include "task/zrtask.h"

class ZrTaskManager;
class ZrVolumeRelayFairnessModule;

struct ZrRelayChannelKey {
  // Added to the second part of a search task's key.
  static constexpr uint32_t kSearchKeyBit = 0x10000;
  static constexpr uint32_t kChannelIdMask = 0xFFFF;

  uint32_t first = 0;
  uint32_t second = 0;

  // Both parts 0: a task of an unfair scheduler.
  bool isNone() const { return first == 0 && second == 0; }
  // Any of the upper 16 bits of the second part: the key of searches.
  bool isSearch() const { return (second & ~kChannelIdMask) != 0; }
  // The key of the channel's searches.
  ZrRelayChannelKey searchKey() const { return {first, (second & kChannelIdMask) + kSearchKeyBit}; }
  // The metric form: second part times 2^32 plus the first.
  uint64_t gaugeValue() const { return (static_cast<uint64_t>(second) << 32) | first; }

  friend bool operator==(const ZrRelayChannelKey& a, const ZrRelayChannelKey& b) {
    return a.first == b.first && a.second == b.second;
  }
  friend bool operator<(const ZrRelayChannelKey& a, const ZrRelayChannelKey& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  }
};

class ZrVolumeRelayTask : public ZrTask {
 public:
  // On ZrVolumeServerThreadPool.
  ZrVolumeRelayTask(int32_t bucket, bool search, ZrMessageChannelExistsStatusHolderPtr holder);
  ZrVolumeRelayTask(int32_t bucket, bool search, ZrTaskManager* pool, ZrMessageChannelExistsStatusHolderPtr holder);
  // Releases the holder share.
  ~ZrVolumeRelayTask() override;

  // Sets the cancelled flag, then as ZrTask::cancel.
  void cancel() override;
  // Tells the fairness module the task is done; 0 without a key, else the
  // result of the put.
  int notifyFinished();

  bool isCancelled() const { return m_cancelled.load(std::memory_order_acquire); }
  int32_t getBucket() const { return m_bucket; }
  bool isSearch() const { return m_search; }
  const ZrRelayChannelKey& getChannelKey() const { return m_key; }
  // The key and the module that notifyFinished reports to.
  void setChannelKey(const ZrRelayChannelKey& key, ZrVolumeRelayFairnessModule* module);
  const ZrMessageChannelExistsStatusHolderPtr& getStatusHolder() const { return m_holder; }

  // The bucket a request's bucket number is kept as (0 becomes 1).
  static int32_t fairBucket(int32_t bucket) { return bucket == 0 ? 1 : bucket; }

 private:
  std::atomic<bool> m_cancelled{false};
  const int32_t m_bucket;
  ZrRelayChannelKey m_key;
  const bool m_search;
  ZrVolumeRelayFairnessModule* m_module = nullptr;
  ZrMessageChannelExistsStatusHolderPtr m_holder;
};
