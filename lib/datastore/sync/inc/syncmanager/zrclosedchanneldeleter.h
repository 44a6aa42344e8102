#pragma once
// ZrClosedChannelDeleter: deletes message channels whose close was called,
// as soon as the close is finished (ZrMessageChannel::isCloseFinished). A
// close the peer asked for runs on the ZrMessageChannelHelper thread and may
// still be under way when the owner is done with the channel: such a channel
// is kept and looked at again every kRecheckSeconds, on a task of the given
// group, until its close is finished.
//
// Owned by ZrSyncManager, for its closed file channels; the group's tasks
// must not run past the deleter's life (the manager stops the group first).
// A channel still waiting when the group stops is deleted with its task.
//
// Thread safety: deleteWhenCloseFinished may be called from any thread; a
// channel is deleted on the calling thread or on the group's pool.

#include <cstdint>
#include <memory>

class ZrLogger;
class ZrMessageChannel;
class ZrTaskGroup;

class ZrClosedChannelDeleter {
 public:
  // How long a channel whose close is still under way waits for its next
  // look.
  static constexpr uint32_t kRecheckSeconds = 1;

  // Neither is owned; the group runs the later looks.
  ZrClosedChannelDeleter(ZrTaskGroup* group, ZrLogger* log);
  ZrClosedChannelDeleter(const ZrClosedChannelDeleter&) = delete;
  ZrClosedChannelDeleter& operator=(const ZrClosedChannelDeleter&) = delete;

  // Takes a channel whose close was called: deletes it now when its close
  // is finished, else again after kRecheckSeconds.
  void deleteWhenCloseFinished(std::unique_ptr<ZrMessageChannel> channel);

 private:
  ZrTaskGroup* const m_group;
  ZrLogger* const m_log;
};
