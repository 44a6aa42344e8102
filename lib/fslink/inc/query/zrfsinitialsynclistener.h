#pragma once
// ZrFsQueryManager::InitialSyncListener: waits, on the "fs" pool, for the
// bucket sync event of the logged-in user whose initial downloads are
// complete, and tells the roots manager that this computer's first
// metadata download is over. The query manager makes one for the roots
// manager's wait (createInitialSyncListener); the updates listener holds
// it.
//
// Thread safety: accepts runs on the posting thread, handle on the
// listener's serial group; the owner deletes it outside its handler.

#include <cstdint>

#include "event/zrplatformeventlistener.h"
#include "query/zrfsquerymanager.h"

class ZrPlatformEvent;

class ZrFsQueryManager::InitialSyncListener : public ZrPlatformEventListener {
 public:
  InitialSyncListener(ZrFsQueryManager& owner, int32_t userId);
  ~InitialSyncListener() override;

  bool accepts(ZrPlatformEvent* event) override;
  void handle(ZrPlatformEvent* event) override;

 private:
  ZrFsQueryManager& m_owner;
  const int32_t m_userId;
};
