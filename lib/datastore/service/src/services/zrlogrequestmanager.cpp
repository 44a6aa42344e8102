#include "services/zrlogrequestmanager.h"

#include "login/zrauthtoken.h"
#include "query/zrquerysession.h"
#include "services/zrservicesession.h"
#include "task/zrthreadtaskmanager.h"

ZrLogRequestManager* ZrLogRequestManager::instance() {
  static ZrLogRequestManager* const s_manager = new ZrLogRequestManager();  // kept to process exit
  return s_manager;
}

ZrLogRequestManager::ZrLogRequestManager()
    : ZrConfigListener(kComponentName, true), ZrLifecycleListener(kComponentName), m_session([] {
        const ZrAuthToken token = ZrServiceSession::internalToken(kAgentName);
        return ZrServiceSession::make(ZrThreadTaskManager::getDefault(), &token);
      }()) {}

ZrLogRequestManager::~ZrLogRequestManager() = default;
