/*
 * Brings orphan marks of a collection's memberships up to date for one queued request, then purges
 * the request record, or queues a fresh task with the same request if the volume fails.
 */
#include "session/zrorphanmarkertask.h"

#include <memory>
#include <utility>

#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "smallrecord/zrorphanupdaterecord.h"
#include "task/zrtaskgroup.h"

ZrOrphanMarkerTask::ZrOrphanMarkerTask(std::unique_ptr<ZrOrphanUpdateRecord> request, ZrTaskManager* pool,
                                       ZrTaskGroup& group, ZrLocalVolume& volume, ZrDatastoreSession& session)
    : ZrTask(0, pool),
      m_log(zrGetLogger(L"datastore.orphan_mgr")),
      m_request(std::move(request)),
      m_group(group),
      m_volume(volume),
      m_session(session) {}

ZrOrphanMarkerTask::~ZrOrphanMarkerTask() = default;

void ZrOrphanMarkerTask::execute() {
  const ZrDsId& collection = m_request->getCollectionDsId();
  const int32_t status = m_volume.updateOrphanMemberships(collection);
  // NOT_FOUND counts as done, so the request is purged as well. Purging comes after the update, so
  // a failed update keeps its record.
  if (status == ZrVolume::OK || status == ZrVolume::NOT_FOUND) {
    const int32_t removed = m_session.removeRecord(m_request->getDsId(), ZrLocalVolume::kRemovePurge);
    if (removed != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"removing orphan update request at " << m_request->getDsId().getPath() << L" failed with status "
                                                       << removed);
    }
    return;
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
             L"re-scheduling orphan update for collection at " << collection.getPath() << L" due to volume failure");
  // The new task takes over m_request, so neither it nor the collection reference into it may be
  // used after this call.
  m_group.addTask(
      std::make_unique<ZrOrphanMarkerTask>(std::move(m_request), getTaskManager(), m_group, m_volume, m_session));
}
