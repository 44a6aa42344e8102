#include "relayserver/zrvolumerelayservertasks.h"

#include <utility>

#include "log/zrlog.h"
#include "relayserver/zrdsrelaylistener.h"
#include "relayserver/zrvolumerelayserver.h"
#include "relayserver/zrvrsresulttaskmanager.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

namespace {

// Tasks of the channel itself work in no bucket of their own.
constexpr int32_t kNoBucket = 0;

}  // namespace

ZrTaskGroup& zrRelayCleanupGroup() {
  // Never destroyed: clean-ups may be posted while the process exits.
  static ZrTaskGroup* const group = new ZrTaskGroup(ZrThreadTaskManager::getDefault(), true);
  return *group;
}

// ---- ZrVolValidationFailureTask ----

ZrVolValidationFailureTask::ZrVolValidationFailureTask(ZrVolumeRelayServer& server,
                                                       ZrMessageChannelExistsStatusHolderPtr holder,
                                                       ZrConnection* connection, uint32_t volumeId,
                                                       uint32_t requestedVolumeId)
    : ZrVolumeRelayTask(kNoBucket, false, ZrVRSResultTaskManager::instance(), std::move(holder)),
      m_server(server),
      m_connection(connection),
      m_volumeId(volumeId),
      m_requestedVolumeId(requestedVolumeId) {
  ZR_LOG_LOC(server.log(), ZR_LOG_WARNING,
             L"Volume validation failure occured while handling a request. Please check details logged below.");
}

ZrVolValidationFailureTask::~ZrVolValidationFailureTask() { cancelForDestruction(); }

void ZrVolValidationFailureTask::execute() {
  const ZrMessageChannelExistsStatusHolder::Guard guard = getStatusHolder()->acquire();
  if (!guard) return;
  m_server.sendVolumeValidation(m_connection.get(), m_volumeId, m_requestedVolumeId);
  ZR_LOG_LOC(m_server.log(), ZR_LOG_ERROR,
             L"Attempt to connect to incorrect volume: looking for volume '"
                 << m_requestedVolumeId << L"', actual connection to volume '" << m_volumeId
                 << L"'. Server will now close connection.");
}

// ---- ZrDeleteTaskGroupTask ----

ZrDeleteTaskGroupTask::ZrDeleteTaskGroupTask(ZrMessageChannelExistsStatusHolderPtr holder,
                                             std::shared_ptr<ZrRelayListenerSet> listeners)
    : ZrVolumeRelayTask(kNoBucket, false, ZrThreadTaskManager::getDefault(), std::move(holder)),
      m_listeners(std::move(listeners)) {}

ZrDeleteTaskGroupTask::~ZrDeleteTaskGroupTask() { cancelForDestruction(); }

void ZrDeleteTaskGroupTask::execute() {
  // Tasks that still hand operations to their sessions hold guards: once
  // they are done, every listener is in the set or has answered.
  (void)getStatusHolder()->markGone();
  const ZrTaskGroupPtr& group = getStatusHolder()->getTaskGroup();
  if (group) group->stop();
  // Their answers were dropped with the group's queue, or are still to be
  // posted by their volumes: nobody else deletes them now.
  for (ZrDsRelayListener* listener : m_listeners->takeAll()) delete listener;
  // Answers posted from now on run, find their listener gone and drop what
  // they carry, so the group empties and can be destroyed.
  if (group) group->start();
}
