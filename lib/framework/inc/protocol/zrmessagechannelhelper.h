#pragma once
// ZrMessageChannelHelper: the process-wide pool "ZrMessageChannelHelper" (one
// worker thread, created and started on first use) with one owning task
// group on which the closes asked for by peers run (ZrCloseChannelTask), off
// the connection's input thread.
//
// ZrCloseChannelTask holds a counted reference to the channel's connection
// and the channel's id; when run it finds the channel on that connection
// under the channel-table lock and closes it; a channel the connection's
// protocol channel made for the peer is then handed back for deletion.
//
// Thread safety: instance() and addTask may be called from any thread.

#include <cstdint>
#include <memory>

#include "protocol/zrconnection.h"
#include "task/zrtask.h"

class ZrTaskGroup;
class ZrThreadTaskManager;

class ZrMessageChannelHelper {
 public:
  static ZrMessageChannelHelper& instance();
  ZrMessageChannelHelper(const ZrMessageChannelHelper&) = delete;
  ZrMessageChannelHelper& operator=(const ZrMessageChannelHelper&) = delete;

  // The group deletes the task after it ran.
  void addTask(std::unique_ptr<ZrTask> task);
  // Blocks until every task added so far has run (for tests and shutdown).
  void waitForAllTasks();

 private:
  ZrMessageChannelHelper();
  ~ZrMessageChannelHelper();

  std::unique_ptr<ZrThreadTaskManager> m_pool;
  std::unique_ptr<ZrTaskGroup> m_group;
};

class ZrCloseChannelTask : public ZrTask {
 public:
  // Takes a reference to the connection (may be empty) and the channel's id.
  ZrCloseChannelTask(ZrConnectionRef connection, int32_t channelId);
  void execute() override;

 private:
  ZrConnectionRef m_connection;
  int32_t m_channelId;
};
