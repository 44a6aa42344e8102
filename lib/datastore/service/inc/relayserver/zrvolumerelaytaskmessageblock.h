#pragma once
// ZrVolumeRelayTaskMessageBlock: what the fair schedulers and relay tasks
// hand to the fairness module: a new task, a task's finished report or a
// channel's close, with the channel key it concerns. A block carries only a
// pointer and a key, never request data: it counts as 0 bytes in the
// module's queues.
//
// The block owns the task it carries until it passes it on (releaseTask);
// a block destroyed with its task deletes the task unrun.
//
// Thread safety: none; a block belongs to one thread at a time (the
// scheduler's, then the module's).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "relayserver/zrvolumerelaytask.h"

class ZrVolumeRelayTaskMessageBlock {
 public:
  // What a block counts for in a queue's byte count.
  static constexpr size_t kBlockBytes = 0;

  // A block carrying a new task.
  explicit ZrVolumeRelayTaskMessageBlock(std::unique_ptr<ZrVolumeRelayTask> task) : m_task(std::move(task)) {}
  // A finished report or a close for the key.
  static std::unique_ptr<ZrVolumeRelayTaskMessageBlock> finished(const ZrRelayChannelKey& key);
  static std::unique_ptr<ZrVolumeRelayTaskMessageBlock> close(const ZrRelayChannelKey& key);
  ZrVolumeRelayTaskMessageBlock(const ZrVolumeRelayTaskMessageBlock&) = delete;
  ZrVolumeRelayTaskMessageBlock& operator=(const ZrVolumeRelayTaskMessageBlock&) = delete;
  ~ZrVolumeRelayTaskMessageBlock();

  // Stores the key in the block and, with the module to report to, in the
  // task; a search task's key gets the search bit (ZrRelayChannelKey).
  void setChannelKey(uint32_t first, uint32_t second, ZrVolumeRelayFairnessModule* module = nullptr);

  ZrVolumeRelayTask* getTask() const { return m_task.get(); }
  std::unique_ptr<ZrVolumeRelayTask> releaseTask() { return std::move(m_task); }
  bool isFinished() const { return m_finished; }
  bool isClose() const { return m_close; }
  const ZrRelayChannelKey& getChannelKey() const { return m_key; }

 private:
  ZrVolumeRelayTaskMessageBlock() = default;

  std::unique_ptr<ZrVolumeRelayTask> m_task;
  bool m_finished = false;
  bool m_close = false;
  ZrRelayChannelKey m_key;
};
