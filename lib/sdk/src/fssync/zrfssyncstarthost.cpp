#include "fssync/zrfssyncstarthost.h"

#include "syncmanager/zrsyncmanager.h"
#include "wipe/zrwipemanager.h"

namespace ZRIMPL {

bool ZrFsSyncStartHost::waitForInitialWipeCheck(std::chrono::milliseconds limit) {
  return ZrWipeManager::instance()->waitForInitialCheck(limit);
}

bool ZrFsSyncStartHost::isWiping() { return ZrWipeManager::instance()->isWiping(); }

void ZrFsSyncStartHost::manualStart() { ZrSyncManager::instance()->manualStart(); }

}  // namespace ZRIMPL
