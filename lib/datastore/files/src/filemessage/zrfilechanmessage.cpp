#include "filemessage/zrfilechanmessage.h"

#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"

namespace {

// A request has no flags, and its id comes from the channel when it is sent.
constexpr uint32_t kRequestFlags = 0;
constexpr int32_t kUnnumbered = 0;

}  // namespace

std::unique_ptr<ZrMessage> ZrFileChanMessage::makeRequest(const ZrMessageOrigin& channel, const std::wstring& type,
                                                          ZrFileMsg& body) {
  return std::make_unique<ZrMessage>(channel, body, type, kRequestFlags, kUnnumbered);
}

std::unique_ptr<ZrMessage> ZrFileChanMessage::makeStatusReply(const ZrMessageOrigin& channel,
                                                              const std::wstring& requestType, int32_t requestId,
                                                              ZrFileChanStatus& status) {
  return std::make_unique<ZrMessage>(channel, status, requestType, ZrMessageHeader::kReply, requestId);
}

std::unique_ptr<ZrMessage> ZrFileChanMessage::makeFileReply(const ZrMessageOrigin& channel, ZrFileChanStatus& status,
                                                            const std::wstring& storageKey, int64_t offset,
                                                            int64_t bytesRequested, int32_t requestId) {
  static_assert(ZrFileMsg::kToEnd == ZrMessage::kUnknownCount, "a range to the end is measured by the connection");
  return std::make_unique<ZrMessage>(channel, status, storageKey, offset, bytesRequested, requestId);
}
