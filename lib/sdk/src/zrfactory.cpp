// The factory's creators: every object a host uses is made here. The client
// and the session need one of the library's own task-backed policies (the
// run-time type test below); anything else gives null and makes nothing.

#include "api/zrfactory.h"

#include "client/zrclientimpl.h"
#include "clientsession/zrsessionimpl.h"
#include "credentials/zrauthinfoimpl.h"
#include "credentials/zrmanualauthhandlerimpl.h"
#include "fssync/zrfssyncmoduleimpl.h"
#include "notify/zrbackgroundnotificationpolicy.h"
#include "notify/zrmanualnotificationpolicy.h"
#include "notify/zrtasknotificationpolicy.h"
#include "notify/zrwinnotificationhelper.h"
#include "task/zrthreadtaskmanager.h"

namespace ZR {

namespace {

// The default pool runs the background policy's notices on one thread.
constexpr int kBackgroundNotificationThreads = 1;

}  // namespace

ZrClient* ZrFactory::createClient(ZrThreadNotificationPolicy* policy) {
  auto* taskPolicy = dynamic_cast<ZRIMPL::ZrTaskNotificationPolicy*>(policy);
  return taskPolicy != nullptr ? new ZRIMPL::ZrClientImpl(taskPolicy) : nullptr;
}

ZrSession* ZrFactory::createSession(ZrThreadNotificationPolicy* policy) {
  auto* taskPolicy = dynamic_cast<ZRIMPL::ZrTaskNotificationPolicy*>(policy);
  return taskPolicy != nullptr ? new ZRIMPL::ZrSessionImpl(taskPolicy) : nullptr;
}

ZrAuthInfo* ZrFactory::createAuthInfo() { return new ZRIMPL::ZrAuthInfoImpl(); }

ZrManualAuthHandler* ZrFactory::createManualAuthHandler() { return new ZRIMPL::ZrManualAuthHandlerImpl(); }

ZrThreadNotificationPolicy* ZrFactory::createBackgroundNotificationPolicy() {
  // Takes effect only before the pool starts.
  ZrThreadTaskManager::getDefault()->setNumThreads(kBackgroundNotificationThreads);
  return new ZRIMPL::ZrBackgroundNotificationPolicy();
}

ZrThreadNotificationPolicy* ZrFactory::createManualNotificationPolicy(ZrThreadNotificationHelper* helper) {
  return new ZRIMPL::ZrManualNotificationPolicy(helper);
}

ZrThreadNotificationPolicy* ZrFactory::createOnDemandNotificationPolicy(unsigned long threadId, void* window,
                                                                        unsigned int message) {
  (void)threadId;
  (void)window;
  (void)message;
  return createManualNotificationPolicy(new ZRIMPL::ZrWinNotificationHelper());
}

ZrFsSyncModule* ZrFactory::createFsSyncModule() { return new ZRIMPL::ZrFsSyncModuleImpl(); }

}  // namespace ZR
