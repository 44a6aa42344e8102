// The step table of registerCoreComponents: the order in which the core's
// singletons come into existence and join the lifecycle. Components of this
// library are entered below; other libraries add theirs with addCoreComponent.

#include "zrcorecomponents.h"

#include <map>

#include "diagnostics/zrmetricconnectionmanager.h"
#include "diagnostics/zrmetriceventaggregator.h"
#include "event/zreventloop.h"
#include "event/zrplatformeventmanager.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "lifecycle/zrlifecyclemanager.h"
#include "log/zrlog.h"
#include "log/zrloggercategories.h"
#include "logconfig/zrlogconfiguration.h"
#include "login/zrconfigloginhandler.h"
#include "login/zrloginmanager.h"
#include "message/zrmessageobjecttypes.h"
#include "metric/zrmetricobjecttypes.h"
#include "platform/zrmutex.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrlistenforconnections.h"
#include "protocol/zrprotocolcore.h"
#include "protocol/zrprotocolmanager.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "schema/zrrecordschemamanager.h"
#include "task/zrtaskmetricmanager.h"
#include "task/zrthreadtaskmanager.h"

namespace {

// The listener that configures the loggers registers itself during static
// initialisation, ahead of every other listener; naming it here links it
// into every program that starts the core.
[[maybe_unused]] ZrLogConfiguration* const s_logConfiguration = ZrLogConfiguration::instance();

// Every logger category of the core exists from start-up, so a logging
// configuration can name any of them.
[[maybe_unused]] const bool s_loggerCategoriesCreated = (zrCreateCategoryLoggers(), true);

struct Entry {
  ZrCoreStepAction action;
  std::wstring name;
  std::function<ZrLifecycleListener*()> accessor;
};

struct Table {
  ZrMutex lock;
  std::map<int, Entry> steps ZR_GUARDED_BY(lock);

  Table() {
    steps.emplace(2, Entry{ZrCoreStepAction::kRegister, L"ZrPlatformEventManager",
                           []() -> ZrLifecycleListener* { return ZrPlatformEventManager::instance(); }});
    steps.emplace(5, Entry{ZrCoreStepAction::kRegister, L"ZrEventLoop",
                           []() -> ZrLifecycleListener* { return ZrEventLoop::instance(); }});
    steps.emplace(3, Entry{ZrCoreStepAction::kRegister, L"ZrThreadTaskManager",
                           []() -> ZrLifecycleListener* { return ZrThreadTaskManager::getDefault(); }});
    steps.emplace(4, Entry{ZrCoreStepAction::kCreate, L"ZrLoginManager", []() -> ZrLifecycleListener* {
                             ZrLoginManager::instance();
                             return nullptr;
                           }});
    steps.emplace(9, Entry{ZrCoreStepAction::kRegister, ZrConfigLoginHandler::kComponentName,
                           []() -> ZrLifecycleListener* { return ZrConfigLoginHandler::instance(); }});
    steps.emplace(6, Entry{ZrCoreStepAction::kRegister, L"ZrProtocolManager",
                           []() -> ZrLifecycleListener* { return ZrProtocolManager::instance(); }});
    steps.emplace(8, Entry{ZrCoreStepAction::kCreate, L"ZrProtocolCore", []() -> ZrLifecycleListener* {
                             ZrProtocolCore::instance();
                             return nullptr;
                           }});
    steps.emplace(10, Entry{ZrCoreStepAction::kRegister, L"ZrConnectionManager",
                            []() -> ZrLifecycleListener* { return ZrConnectionManager::instance(); }});
    steps.emplace(11, Entry{ZrCoreStepAction::kRegister, L"ZrMetricConnectionManager",
                            []() -> ZrLifecycleListener* { return ZrMetricConnectionManager::instance(); }});
    steps.emplace(12, Entry{ZrCoreStepAction::kCreate, L"ZrMetricEventAggregator", []() -> ZrLifecycleListener* {
                              ZrMetricEventAggregator::instance();
                              return nullptr;
                            }});
    steps.emplace(30, Entry{ZrCoreStepAction::kCreate, L"ZrRecordSchemaManager", []() -> ZrLifecycleListener* {
                              ZrRecordSchemaManager::instance();
                              return nullptr;
                            }});
    steps.emplace(37, Entry{ZrCoreStepAction::kRegister, L"ZrListenForConnections",
                            []() -> ZrLifecycleListener* { return ZrListenForConnections::instance(); }});
    steps.emplace(36, Entry{ZrCoreStepAction::kCreate, L"ZrTaskMetricManager", []() -> ZrLifecycleListener* {
                              ZrTaskMetricManager::instance();
                              return nullptr;
                            }});
  }
};

Table& table() {
  static Table* const t = new Table();
  return *t;
}

ZrLogger* coreComponentsLog() {
  static ZrLogger* const logger = zrGetLogger(L"framework.lifecycle");
  return logger;
}

}  // namespace

bool addCoreComponent(int step, ZrCoreStepAction action, const std::wstring& componentName,
                      std::function<ZrLifecycleListener*()> accessor) {
  Table& t = table();
  ZrMutexLock guard(t.lock);
  return t.steps.emplace(step, Entry{action, componentName, std::move(accessor)}).second;
}

void registerCoreComponents(ZrLifecycleManager* manager) {
  zrRegisterMetricObjectTypes();
  zrRegisterMessageObjectTypes();
  zrRegisterProtocolObjectTypes();
  if (!manager) manager = ZrLifecycleManager::instance();
  std::map<int, Entry> steps;
  {
    Table& t = table();
    ZrMutexLock guard(t.lock);
    steps = t.steps;
  }
  // Accessors run without the table's lock: creating a component may add steps.
  for (auto& [step, entry] : steps) {
    ZrLifecycleListener* listener = entry.accessor();
    if (entry.action == ZrCoreStepAction::kRegister) {
      if (listener) {
        manager->addListener(listener);
      } else {
        ZR_LOG_LOC(coreComponentsLog(), ZR_LOG_ERROR,
                   L"core component step " << step << L" (" << entry.name << L") has no component");
      }
    }
  }
}
