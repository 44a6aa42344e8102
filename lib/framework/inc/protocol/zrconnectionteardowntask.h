#pragma once
// ZrConnectionTeardownTask: the teardown of one connection, run on the
// connection manager's one teardown thread, so teardowns run one at a time
// in the order they were asked for. While it runs, a
// ZrConnectionTeardownTimeoutTask waits on the deadlock watch's pool for the
// teardown timeout; a teardown that takes longer means a deadlock, and the
// watch ends the process (when deadlock detection is on). A teardown that
// ends in time cancels its timeout task.
//
// Thread safety: each task runs on its pool's thread; the manager outlives
// both.

#include "protocol/zrconnection.h"
#include "task/zrtask.h"

class ZrConnectionManager;

class ZrConnectionTeardownTask : public ZrTask {
 public:
  // Holds a reference on the connection until it has run.
  ZrConnectionTeardownTask(ZrConnectionManager* manager, ZrConnection* connection);
  void execute() override;

 private:
  ZrConnectionManager* m_manager;
  ZrConnectionRef m_connection;
};

class ZrConnectionTeardownTimeoutTask : public ZrTask {
 public:
  explicit ZrConnectionTeardownTimeoutTask(ZrConnectionManager* manager, const ACE_Time_Value& delay);
  void execute() override;

 private:
  ZrConnectionManager* m_manager;
};
