#pragma once
// UserObjectRemovalListener: takes part in removing a user with everything
// the user owns. A query over the user's bucket runs with it as listener;
// it notes the path of every record the query reports, and once the query
// has finished removeNoted removes each through the session it was given
// (not owned). The removals wait until the query is done so that no write
// runs while the query still reads the same database.
//
// Thread safety: the query's callbacks run one at a time on the session's
// callback pool and note under the listener's mutex; removeNoted runs on
// the owner's thread after the query's execute has returned.

#include <cstddef>
#include <memory>
#include <vector>

#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrquerylistener.h"

class ZrDatastoreSession;
class ZrLogger;

class UserObjectRemovalListener : public ZrQueryListener {
 public:
  explicit UserObjectRemovalListener(ZrDatastoreSession& session);
  ~UserObjectRemovalListener() override;

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag) override;

  // Removes every noted record; returns how many could not be removed
  // (each logged).
  size_t removeNoted() ZR_EXCLUDES(m_lock);
  size_t getNotedCount() ZR_EXCLUDES(m_lock);

 private:
  ZrLogger* const m_log;
  ZrDatastoreSession& m_session;
  ZrMutex m_lock;  // guards m_paths
  std::vector<ZrDsId> m_paths ZR_GUARDED_BY(m_lock);
};
