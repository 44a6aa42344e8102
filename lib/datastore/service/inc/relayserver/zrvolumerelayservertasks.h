#pragma once
// The relay channel's own tasks.
//
// ZrVolValidationFailureTask (answer group): a request named a volume this
// process does not serve. Built with a warning line; when it runs and the
// channel still exists, it sends the peer a "VolumeValidation" request (the
// served id and the requested one) and logs the refusal at error level. It
// does not close the connection: the peer's relay client does.
//
// ZrDeleteTaskGroupTask (the relay clean-up group on the default pool): a
// channel is gone; waits (within the holder's limit) for the tasks that
// still hand operations to their sessions, stops the channel's answer
// group, so the answers still queued there are dropped unrun, deletes the
// listeners whose answers those were (ZrRelayListenerSet), then starts the
// group again, so answers that volumes post later run and find their
// listener gone.
//
// zrRelayCleanupGroup: the process's serial group on the default pool that
// runs the clean-ups (one at a time; they never run on the answer group
// they stop). Created on first use; never destroyed.
//
// Thread safety: built on any thread, run on their group's pool.

#include <cstdint>
#include <memory>

#include "protocol/zrconnection.h"
#include "protocol/zrmessagechannelexistsstatusholder.h"
#include "relayserver/zrvolumerelaytask.h"

class ZrRelayListenerSet;
class ZrTaskGroup;
class ZrVolumeRelayServer;

ZrTaskGroup& zrRelayCleanupGroup();

class ZrVolValidationFailureTask : public ZrVolumeRelayTask {
 public:
  ZrVolValidationFailureTask(ZrVolumeRelayServer& server, ZrMessageChannelExistsStatusHolderPtr holder,
                             ZrConnection* connection, uint32_t volumeId, uint32_t requestedVolumeId);
  ~ZrVolValidationFailureTask() override;

  void execute() override;

 private:
  ZrVolumeRelayServer& m_server;
  ZrConnectionRef m_connection;
  const uint32_t m_volumeId;
  const uint32_t m_requestedVolumeId;
};

class ZrDeleteTaskGroupTask : public ZrVolumeRelayTask {
 public:
  ZrDeleteTaskGroupTask(ZrMessageChannelExistsStatusHolderPtr holder, std::shared_ptr<ZrRelayListenerSet> listeners);
  ~ZrDeleteTaskGroupTask() override;

  void execute() override;

 private:
  std::shared_ptr<ZrRelayListenerSet> m_listeners;
};
