#pragma once
// ZrListenForConnections: the lifecycle step that makes the connection
// manager listen for incoming connections, registered late in the start-up
// order so that listening begins once everything that serves a connection
// has started, and ends first when the core stops (while the event loop
// still runs), before the connection manager closes its connections. Its
// other phases do nothing.
//
// Thread safety: the lifecycle thread calls it; its own lock guards start.

#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"

class ZrListenForConnections : public ZrLifecycleListener {
 public:
  // The process's step, created on first use (kept to process exit).
  static ZrListenForConnections* instance();

  ZrListenForConnections();

  void initialize() override {}
  // The connection manager's startListening.
  void start() override;
  // The connection manager's stopListening.
  void stop() override;
  void cleanup() override {}

 private:
  ZrMutex m_lock;
};
