#include "servicechannels/zrincrcounterifequalchannel.h"

#include "servicechannels/zrincrcounterchannel.h"

#include <memory>
#include <string>
#include <utility>

#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "response/zrdatastorecounter.h"
#include "servicechannels/zrincrcounterifequalresponse.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "util/zrdeadlinesignal.h"

namespace {

ZrLogger* incrIfEqualLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.incr_counter_channel_if_equal");
  return log;
}

class IncrIfEqualRequestHdlr
    : public ZrServiceRequestHandler<ZrIncrCounterIfEqualChannel, icc::ZrIncrCounterIfEqualRequest> {
 public:
  explicit IncrIfEqualRequestHdlr(ZrIncrCounterIfEqualChannel* channel)
      : ZrServiceRequestHandler(ZrIncrCounterIfEqualChannel::kRequestType, channel) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<icc::ZrIncrCounterIfEqualRequest> request,
                    ZrConnection* connection) override {
    getChannel()->handleRequest(header, std::move(request), connection);
  }
};

class IncrIfEqualTask : public ZrServiceChannelTask {
 public:
  IncrIfEqualTask(ZrIncrCounterIfEqualChannel* channel, const ZrAuthToken& token, const ZrDsId& counter,
                  int64_t expected, int32_t msgId, ZrConnection* connection)
      : ZrServiceChannelTask(connection, msgId),
        m_channel(channel),
        m_token(token),
        m_counter(counter),
        m_expected(expected) {}
  void execute() override { m_channel->incrementCounter(m_token, m_counter, m_expected, msgId(), connection()); }

 private:
  ZrIncrCounterIfEqualChannel* const m_channel;
  const ZrAuthToken m_token;
  const ZrDsId m_counter;
  const int64_t m_expected;
};

}  // namespace

// What one call and its response handler share; the handler may go with the
// channel's tables before the caller looks.
struct ZrIncrCounterIfEqualChannel::Answer {
  // Written before answered is notified, read after it is seen.
  std::atomic<int64_t> value{0};
  ZrDeadlineSignal answered;
};

class ZrIncrCounterIfEqualChannel::ResponseHandler
    : public ZrResponseHandlerT<ZrIncrCounterIfEqualChannel, icc::ZrIncrCounterIfEqualResponse> {
 public:
  ResponseHandler(ZrIncrCounterIfEqualChannel* channel, std::shared_ptr<Answer> answer)
      : ZrResponseHandlerT(kResponseType, channel), m_answer(std::move(answer)) {}

  void handleRecord(const ZrMessageHeader&, std::unique_ptr<icc::ZrIncrCounterIfEqualResponse> response,
                    ZrConnection*) override {
    m_answer->value.store(response->getValue(), std::memory_order_release);
    m_answer->answered.notify();
  }
  // An answer that does not parse ends the call with 0; the connection
  // stays.
  void parseFailed(const ZrMessageHeader& header, ZrConnection*, const ZrRecord* body) override {
    zr_handler::logParseFailure(header, body);
    m_answer->answered.notify();
  }
  // The service answered with a status instead (a peer it has not seen log
  // in, a body it could not parse): nothing else will come, so the call
  // ends now with 0 instead of waiting out its time limit.
  void replyFailed(int32_t status, const std::wstring& text) override {
    ZR_LOG_LOC(incrIfEqualLog(), ZR_LOG_ERROR, L"Request refused. status = " << status << L", " << text);
    m_answer->answered.notify();
  }
  void channelClosed() override { channelError(L"channel closed"); }
  void connectionLost(bool) override { channelError(L"connection lost"); }

 private:
  void channelError(const wchar_t* what) {
    ZR_LOG_LOC(incrIfEqualLog(), ZR_LOG_ERROR, L"Channel error. err = " << what);
    m_answer->answered.notify();
  }

  const std::shared_ptr<Answer> m_answer;
};

ZrIncrCounterIfEqualChannel::ZrIncrCounterIfEqualChannel()
    : m_requestHandler(std::make_unique<IncrIfEqualRequestHdlr>(this)) {
  registerRequestHandler(m_requestHandler.get());
}

ZrIncrCounterIfEqualChannel::ZrIncrCounterIfEqualChannel(ZrChannelHost* host, ZrLoginHandler* logins)
    : ZrServiceChannel(host) {
  setLoginHandler(logins);
}

ZrIncrCounterIfEqualChannel::~ZrIncrCounterIfEqualChannel() {
  stopTasks();
  if (m_requestHandler) removeRequestHandler(m_requestHandler.get());
}

void ZrIncrCounterIfEqualChannel::onClose() {
  ZR_LOG(incrIfEqualLog(), ZR_LOG_INFO, L"Closing channel");
  {
    ZrMutexLock lock(m_clientLock);
    m_connected = false;
  }
  m_closed.store(true, std::memory_order_release);
  ZrServiceChannel::onClose();
}

// ---- Requesting end ----

void ZrIncrCounterIfEqualChannel::setServerEndPoint(const ZrServerAddress& endPoint) {
  ZrMutexLock lock(m_clientLock);
  m_endPoint = endPoint;
}

int64_t ZrIncrCounterIfEqualChannel::incrCounterIfEqual(const ZrDsId& counter, int64_t expected) {
  if (isClosed()) {
    ZR_LOG_LOC(incrIfEqualLog(), ZR_LOG_ERROR,
               L"incrCounterIfEqual on a closed channel. counterDsId = " << counter.getPath());
    return 0;
  }
  bool connectNow = false;
  ZrServerAddress endPoint;
  {
    ZrMutexLock lock(m_clientLock);
    if (!m_connected) {
      if (m_endPoint.getHost().empty()) {
        ZR_LOG_LOC(incrIfEqualLog(), ZR_LOG_ERROR, L"incrCounterIfEqual: no server end point");
        return 0;
      }
      m_connected = true;
      connectNow = true;
      endPoint = m_endPoint;
    }
  }
  // Outside the lock: connecting may close the channel on this thread.
  if (connectNow) {
    ZR_LOG(incrIfEqualLog(), ZR_LOG_INFO, L"Connecting to server at address " << endPoint.getHostPort());
    connect(endPoint, false, false);
  }

  auto answer = std::make_shared<Answer>();
  icc::ZrIncrCounterIfEqualRequest request(counter, expected);
  const int32_t msgId = sendRequest(std::make_unique<ZrMessage>(*this, request, kRequestType, 0, 0),
                                    std::make_unique<ResponseHandler>(this, answer), nullptr, true);
  if (msgId == 0) {
    // The channel dropped the request and its handler: nothing can answer.
    ZR_LOG_LOC(incrIfEqualLog(), ZR_LOG_ERROR,
               L"incrCounterIfEqual: the channel refused the request. counterDsId = " << counter.getPath());
    return 0;
  }
  ZrClock& clock = ZrClock::current();
  const bool answered = answer->answered.waitUntil(clock, clock.now() + kAnswerTimeout);
  removeResponseHandler(msgId);
  if (!answered) {
    ZR_LOG(incrIfEqualLog(), ZR_LOG_INFO, L"incrCounterIfEqual timed out. counterDsId = " << counter.getPath());
    return 0;
  }
  return answer->value.load(std::memory_order_acquire);
}

// ---- Serving end ----

void ZrIncrCounterIfEqualChannel::handleRequest(const ZrMessageHeader& header,
                                                std::unique_ptr<icc::ZrIncrCounterIfEqualRequest> request,
                                                ZrConnection* connection) {
  if (refuseUnauthenticated(incrIfEqualLog(), header, connection)) return;
  ZrAuthToken token;
  if (!getPeerToken(token)) return;  // refused above
  const ZrDsId& counter = request->getCounterDsId();
  if (!token.isSuperUser()) {
    // A user moves only the server sync counter of their own bucket, with
    // the role the volumes ask of serial counters; anything else is
    // answered 0 and left as it is.
    if (!ZrIncrCounterChannel::isServedCounter(counter, token.getUserId())) {
      ZR_LOG_LOC(incrIfEqualLog(), ZR_LOG_ERROR,
                 L"refusing to increment " << ZrDsId::visibleForm(counter.getPath()) << L" for user "
                                           << token.getUserId() << L": not the user's server sync counter");
      icc::ZrIncrCounterIfEqualResponse refused(0);
      sendReply(refused, kResponseType, header.m_msgID, connection);
      return;
    }
    token.setRoles(token.getRoles() | ZrAuthToken::kSuperUserRole);
  }
  token.setAgentName(kAgentName);
  post(
      std::make_unique<IncrIfEqualTask>(this, token, counter, request->getExpectedValue(), header.m_msgID, connection));
}

void ZrIncrCounterIfEqualChannel::incrementCounter(const ZrAuthToken& token, const ZrDsId& counter, int64_t expected,
                                                   int32_t msgId, ZrConnection* connection) {
  std::unique_ptr<ZrDatastoreCounter> result;
  int32_t status = ZrVolumeStatus::ERROR;
  {
    ZrDatastoreSession session(ZrThreadTaskManager::getDefault());
    session.open(token);
    status = session.incrCounterIfEqual(result, counter, kInitialValue, expected, kIncrement);
    session.close();
  }
  int64_t value = 0;
  if (status == ZrVolumeStatus::OK && result) {
    value = result->getValue();
  } else {
    ZR_LOG_LOC(incrIfEqualLog(), ZR_LOG_ERROR,
               L"Unable to increment server sync counter. dsid = " << counter.getPath() << L". status = " << status);
  }
  icc::ZrIncrCounterIfEqualResponse response(value);
  sendReply(response, kResponseType, msgId, connection);
}
