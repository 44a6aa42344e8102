#include "diagnostics/zrmetricconnectionhandler.h"

#include <ace/Reactor.h>

#include "diagnostics/zrsockstreampropertymetricwriter.h"
#include "log/zrlog.h"
#include "metric/zrmetricmanager.h"

namespace {

ZrLogger* handlerLog() {
  static ZrLogger* const logger = zrGetLogger(L"framework.diagnostics.metrics");
  return logger;
}

// What a handler returns to have the reactor close it.
constexpr int kCloseHandler = -1;

}  // namespace

ZrMetricConnectionHandler::~ZrMetricConnectionHandler() = default;

int ZrMetricConnectionHandler::open(void* /*acceptor*/) {
  ZR_LOG(handlerLog(), ZR_LOG_DEBUG2, L"connection opened");
  if (reactor() == nullptr) return kCloseHandler;
  return reactor()->register_handler(this, ACE_Event_Handler::WRITE_MASK);
}

int ZrMetricConnectionHandler::handle_output(ACE_HANDLE /*handle*/) {
  ZR_LOG(handlerLog(), ZR_LOG_DEBUG2, L"Writing metrics");
  ZrSockStreamPropertyMetricWriter writer(peer().get_handle());
  ZrMetricManager::instance().accept(writer);
  return kCloseHandler;
}
