#include "protocol/zrclosechannelrequesthandler.h"

#include "protocol/zrmessagechannel.h"

ZrCloseChannelRequestHandler::ZrCloseChannelRequestHandler(ZrMessageChannel* channel)
    : ZrRequestHandlerT<ZrMessageChannel, ZrEmptyMessage>(ZrMessage::kCloseRequestType, channel) {}

void ZrCloseChannelRequestHandler::handleRecord(const ZrMessageHeader& /*header*/,
                                                std::unique_ptr<ZrEmptyMessage> /*object*/, ZrConnection* connection) {
  getChannel()->closeRequested(connection);
}
