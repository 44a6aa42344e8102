#include "protocol/zrmessagehandler.h"

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrobject.h"
#include "object/zrobjectmanager.h"
#include "record/zrrecord.h"

namespace {

ZrLogger* messageHandlerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.messageparser");
  return s_log;
}

}  // namespace

ZrMessageHandler::~ZrMessageHandler() = default;

void ZrMessageHandler::connectionLost(bool /*reconnecting*/) {}

void ZrResponseHandler::channelClosed() {}

void ZrResponseHandler::replyFailed(int32_t /*status*/, const std::wstring& /*text*/) {}

namespace zr_handler {

std::unique_ptr<ZrObject> createObject(const ZrRecord& record) {
  // A record whose type cannot be created, or whose fields do not load, is
  // a body that cannot be parsed like one of another type.
  try {
    return ZrObjectManager::instance().createFromRecord(record);
  } catch (const ZrException& e) {
    ZR_LOG(messageHandlerLog(), ZR_LOG_DEBUG2, L"body record did not load: " << e);
    return nullptr;
  }
}

void logParseFailure(const ZrMessageHeader& header, const ZrRecord* body) {
  ZR_LOG_LOC(messageHandlerLog(), ZR_LOG_ERROR, header.m_strType << L" Error parsing record: " << body);
}

void throwParseFailure() { ZR_THROW(messageHandlerLog(), ZrRecordException(L"Error parsing message")); }

}  // namespace zr_handler
