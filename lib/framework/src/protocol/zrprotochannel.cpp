#include "protocol/zrprotochannel.h"

#include <memory>

#include "log/zrlog.h"
#include "message/zremptymessage.h"
#include "message/zrmessage.h"
#include "protocol/zrmessagehandler.h"

namespace {

ZrLogger* logger() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.protochannel");
  return s_log;
}

}  // namespace

ZrProtoChannel::ZrProtoChannel(ZrConnection* connection) {
  setChannelID(kChannelId);
  setConnection(connection);
}

ZrProtoChannel::~ZrProtoChannel() = default;

void ZrProtoChannel::cancelPendingCreation(ZrMessageChannel* channel) {
  ZR_LOG(logger(), ZR_LOG_DEBUG2, L"cancelPendingCreation " << static_cast<void*>(channel));
}

void ZrProtoChannel::sendHeartbeat() {
  ZrEmptyMessage body;
  sendRequest(std::make_unique<ZrMessage>(*this, body, kHeartbeatType, 0, 0), nullptr, nullptr, true);
}
