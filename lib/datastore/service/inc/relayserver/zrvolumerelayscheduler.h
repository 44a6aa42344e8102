#pragma once
// The schedulers of a relay channel: each request task of the channel is
// handed to its scheduler, which runs, queues or deletes it.
//
// ZrVolumeRelayUnfairScheduler (unfair mode): adds each task to the
// channel's own serial task group, so the channel's tasks run one at a
// time in arrival order, with no limit across channels. A task that comes
// when the group is not started is deleted unrun.
//
// ZrVolumeRelayFairScheduler (fair mode): gives each task the channel's key
// (and, when a delay is configured, a due time that much later) and puts it
// to the fairness module, which decides when it runs
// (zrvolumerelayfairnessmodule.h). close tells the module the channel is
// gone (for its requests and its searches); tasks scheduled afterwards are
// deleted unrun.
//
// Thread safety: schedule and close may be called from any thread (the
// channel's input thread, pool threads); the fair scheduler's closed flag is
// atomic. The channel owns its scheduler and deletes it once no thread uses
// it any more.

#include <atomic>
#include <cstdint>
#include <memory>

#include "relayserver/zrvolumerelaytask.h"

class ZrTaskGroup;
class ZrVolumeRelayFairnessModule;

class ZrVolumeRelaySchedulerInterface {
 public:
  ZrVolumeRelaySchedulerInterface() = default;
  ZrVolumeRelaySchedulerInterface(const ZrVolumeRelaySchedulerInterface&) = delete;
  ZrVolumeRelaySchedulerInterface& operator=(const ZrVolumeRelaySchedulerInterface&) = delete;
  virtual ~ZrVolumeRelaySchedulerInterface();

  // Takes the task over: runs, queues or deletes it.
  virtual void schedule(std::unique_ptr<ZrVolumeRelayTask> task) = 0;
  // The channel is closing; nothing by default.
  virtual void close();
};

class ZrVolumeRelayUnfairScheduler : public ZrVolumeRelaySchedulerInterface {
 public:
  // The group (not owned) outlives the scheduler.
  explicit ZrVolumeRelayUnfairScheduler(ZrTaskGroup& group) : m_group(group) {}

  void schedule(std::unique_ptr<ZrVolumeRelayTask> task) override;

 private:
  ZrTaskGroup& m_group;
};

class ZrVolumeRelayFairScheduler : public ZrVolumeRelaySchedulerInterface {
 public:
  // Puts to the module (the process's when null; not owned); delay in
  // microseconds, 0 for none.
  ZrVolumeRelayFairScheduler(const ZrRelayChannelKey& key, int32_t delayMicroseconds,
                             ZrVolumeRelayFairnessModule* module = nullptr);

  void schedule(std::unique_ptr<ZrVolumeRelayTask> task) override;
  // Puts the close of the key and of its search key, then deletes every
  // later task.
  void close() override;

  const ZrRelayChannelKey& getChannelKey() const { return m_key; }
  bool isClosed() const { return m_closed.load(std::memory_order_acquire); }

 private:
  ZrVolumeRelayFairnessModule& module() const;

  const ZrRelayChannelKey m_key;
  const int32_t m_delayMicroseconds;
  ZrVolumeRelayFairnessModule* const m_module;
  std::atomic<bool> m_closed{false};
};
