/*
 * Gathers the paths of records reported by a query and removes those records later through the
 * session, in one batch. handleUpdate only appends to a list under the lock; nothing is removed
 * until removeNoted is called, which empties the list and returns how many removals failed.
 */
#include "authhandler/zruserobjectremovallistener.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "volume/zrvolume.h"

UserObjectRemovalListener::UserObjectRemovalListener(ZrDatastoreSession& session)
    : ZrQueryListener(&session), m_log(zrGetLogger(L"datastore.auth_handler")), m_session(session) {}

UserObjectRemovalListener::~UserObjectRemovalListener() = default;

void UserObjectRemovalListener::handleUpdate(std::unique_ptr<ZrRecord> record,
                                             std::unique_ptr<ZrRecordChanges> /*changes*/, bool /*flag*/) {
  if (!record) return;
  bool ok = false;
  ZrDsId path = ZrDatastoreObject::readDsIdIfPresent(*record, ok);
  if (!ok || !path.isValid()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"user object without a path is not removed");
    return;
  }
  ZrMutexLock lock(m_lock);
  m_paths.push_back(std::move(path));
}

size_t UserObjectRemovalListener::removeNoted() {
  std::vector<ZrDsId> paths;
  {
    ZrMutexLock lock(m_lock);
    // The swap empties the shared list in one step, so removeRecord runs without the lock and
    // handleUpdate can go on noting paths for the next call.
    paths.swap(m_paths);
  }
  size_t failed = 0;
  for (const ZrDsId& path : paths) {
    const int32_t status = m_session.removeRecord(path);
    // A record that is already gone counts as removed. Any other failed path is logged and
    // counted, but not noted again.
    if (status == ZrVolume::OK || status == ZrVolume::NOT_FOUND) continue;
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"removal of user object " << path.getPath() << L" failed with status " << status);
    ++failed;
  }
  return failed;
}

size_t UserObjectRemovalListener::getNotedCount() {
  ZrMutexLock lock(m_lock);
  return m_paths.size();
}
