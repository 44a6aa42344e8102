#include "stoppoint/zrstoppointservertriggerhandler.h"

#include "log/zrlog.h"
#include "stoppoint/zrstoppointmanager.h"

namespace {

ZrLogger* triggerHandlerLogger() {
  static ZrLogger* const logger = zrGetLogger(L"fs.stop_point_server_trigger_handler");
  return logger;
}

}  // namespace

ZrStopPointServerTriggerHandler::ZrStopPointServerTriggerHandler(ZrStopPointManager* manager)
    : ACE_Event_Handler(nullptr, ACE_Event_Handler::LO_PRIORITY), m_manager(manager) {}

int ZrStopPointServerTriggerHandler::handle_input(ACE_HANDLE /*handle*/) {
  ZR_LOG(triggerHandlerLogger(), ZR_LOG_DEBUG1, L"reporting triggered stop points");
  m_manager->reportTriggered();
  return 0;
}
