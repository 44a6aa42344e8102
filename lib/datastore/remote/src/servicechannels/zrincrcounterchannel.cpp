#include "servicechannels/zrincrcounterchannel.h"

#include <limits>
#include <memory>
#include <string>

#include "dsid/zrdsidmanager.h"
#include "log/zrlog.h"
#include "message/zrmessageheader.h"
#include "response/zrdatastorecounter.h"
#include "servicechannels/zrincrcounterresponse.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"

namespace {

ZrLogger* incrCounterLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.incr_counter_channel");
  return log;
}

// The end of the unique part of a server sync counter's DsId, after the
// number.
constexpr wchar_t kServerSyncCounterSuffix[] = L"_server_sync_ctr";
// The most digits an unsigned 32-bit number is written with.
constexpr size_t kMaxNumberDigits = 10;

class IncrCounterRequestHdlr : public ZrServiceRequestHandler<ZrIncrCounterChannel, icc::ZrIncrCounterRequest> {
 public:
  explicit IncrCounterRequestHdlr(ZrIncrCounterChannel* channel)
      : ZrServiceRequestHandler(ZrIncrCounterChannel::kRequestType, channel) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<icc::ZrIncrCounterRequest> request,
                    ZrConnection* connection) override {
    getChannel()->handleRequest(header, std::move(request), connection);
  }
};

class IncrCounterTask : public ZrServiceChannelTask {
 public:
  IncrCounterTask(ZrIncrCounterChannel* channel, const ZrAuthToken& token, const ZrDsId& counter, int32_t msgId,
                  ZrConnection* connection)
      : ZrServiceChannelTask(connection, msgId), m_channel(channel), m_token(token), m_counter(counter) {}
  void execute() override { m_channel->incrementCounter(m_token, m_counter, msgId(), connection()); }

 private:
  ZrIncrCounterChannel* const m_channel;
  const ZrAuthToken m_token;
  const ZrDsId m_counter;
};

// The number in front of the suffix: 1 to 10 decimal digits that fit in 32
// bits; false otherwise.
bool parseCounterNumber(const std::wstring& digits, uint32_t& out) {
  if (digits.empty() || digits.size() > kMaxNumberDigits) return false;
  uint64_t value = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
  }
  if (value > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

ZrIncrCounterChannel::ZrIncrCounterChannel() : m_handler(std::make_unique<IncrCounterRequestHdlr>(this)) {
  registerRequestHandler(m_handler.get());
}

ZrIncrCounterChannel::~ZrIncrCounterChannel() {
  stopTasks();
  removeRequestHandler(m_handler.get());
}

void ZrIncrCounterChannel::onClose() {
  ZR_LOG(incrCounterLog(), ZR_LOG_INFO, L"Closing channel");
  ZrServiceChannel::onClose();
}

void ZrIncrCounterChannel::handleRequest(const ZrMessageHeader& header,
                                         std::unique_ptr<icc::ZrIncrCounterRequest> request, ZrConnection* connection) {
  if (refuseUnauthenticated(incrCounterLog(), header, connection)) return;
  ZrAuthToken peer;
  if (!getPeerToken(peer)) return;  // refused above
  const ZrDsId& counter = request->getCounterDsId();
  if (!isServedCounter(counter, peer.getUserId())) {
    ZR_LOG_LOC(incrCounterLog(), ZR_LOG_ERROR,
               L"refusing to increment " << ZrDsId::visibleForm(counter.getPath()) << L" for user " << peer.getUserId()
                                         << L": not the user's server sync counter");
    sendStatusReply(header, connection, kRefusedStatus, kRefusedText);
    return;
  }
  // The peer's identity, with the role the volumes ask of serial counters.
  ZrAuthToken token = peer;
  token.setRoles(peer.getRoles() | ZrAuthToken::kSuperUserRole);
  token.setAgentName(kAgentName);
  post(std::make_unique<IncrCounterTask>(this, token, counter, header.m_msgID, connection));
}

void ZrIncrCounterChannel::incrementCounter(const ZrAuthToken& token, const ZrDsId& counter, int32_t msgId,
                                            ZrConnection* connection) {
  int64_t value = 0;
  std::unique_ptr<ZrDatastoreCounter> result;
  int32_t status = ZrVolumeStatus::ERROR;
  {
    ZrDatastoreSession session(ZrThreadTaskManager::getDefault());
    session.open(token);
    status = session.incrCounter(result, counter, kInitialValue, kIncrement);
    session.close();
  }
  if (status == ZrVolumeStatus::OK && result) {
    value = result->getValue();
  } else {
    ZR_LOG_LOC(incrCounterLog(), ZR_LOG_ERROR,
               L"Unable to increment server sync counter. dsid = " << counter.getPath() << L". status = " << status);
  }
  icc::ZrIncrCounterResponse response(value);
  sendReply(response, kResponseType, msgId, connection);
}

bool ZrIncrCounterChannel::isServedCounter(const ZrDsId& counter, int32_t userId) {
  if (userId <= 0) return false;
  std::wstring domain;
  int32_t bucket = -1;
  std::wstring unique;
  if (!ZrDsId::parse(counter.getPath(), false, domain, bucket, unique) || bucket != userId) return false;
  const std::wstring suffix = kServerSyncCounterSuffix;
  if (unique.size() <= suffix.size() || unique.compare(unique.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  uint32_t number = 0;
  if (!parseCounterNumber(unique.substr(0, unique.size() - suffix.size()), number)) return false;
  // Built again, so that only the DsId manager's own form passes (no other
  // root, no leading zeros).
  ZrDsId expected;
  ZrDsIdManager::instance()->getServerSyncCounterDsId(expected, userId, number);
  return expected.getPath() == counter.getPath();
}
