#include "services/zrservicesession.h"

#include <utility>

#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrquerysession.h"

namespace {

struct ServiceSessionMakerSlot {
  ZrMutex lock;  // guards maker
  ZrServiceSession::Maker maker ZR_GUARDED_BY(lock);
};

ServiceSessionMakerSlot& serviceSessionMakerSlot() {
  static ServiceSessionMakerSlot* const s_slot = new ServiceSessionMakerSlot();  // kept to process exit
  return *s_slot;
}

}  // namespace

void ZrServiceSession::installMaker(Maker maker) {
  ServiceSessionMakerSlot& slot = serviceSessionMakerSlot();
  ZrMutexLock lock(slot.lock);
  slot.maker = std::move(maker);
}

std::unique_ptr<ZrQuerySession> ZrServiceSession::make(ZrTaskManager* callbacks, const ZrAuthToken* openWith) {
  Maker maker;
  {
    ServiceSessionMakerSlot& slot = serviceSessionMakerSlot();
    ZrMutexLock lock(slot.lock);
    maker = slot.maker;
  }
  // Called without the lock: making a session may create other singletons.
  return maker ? maker(callbacks, openWith) : nullptr;
}

ZrAuthToken ZrServiceSession::internalToken(const wchar_t* agentName) {
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(token.getRoles() | ZrAuthToken::kSuperUserRole);
  token.setAgentName(agentName);
  return token;
}
