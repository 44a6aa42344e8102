#include "servicechannels/zrvolumebootstrapchannel.h"

#include <condition_variable>
#include <memory>
#include <utility>

#include "dsid/zrdsidmanager.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "platform/zrmutex.h"
#include "response/zrdatastorecounter.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"

namespace {

ZrLogger* bootstrapLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.volume_bootstrap_channel");
  return log;
}

class BootstrapRequestHdlr : public ZrServiceRequestHandler<ZrVolumeBootstrapChannel, ZrBootstrapMsg> {
 public:
  explicit BootstrapRequestHdlr(ZrVolumeBootstrapChannel* channel)
      : ZrServiceRequestHandler(ZrVolumeBootstrapChannel::kMessageType, channel) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrBootstrapMsg> request,
                    ZrConnection* connection) override {
    getChannel()->handleRequest(header, std::move(request), connection);
  }
};

class VolBootstrapTask : public ZrServiceChannelTask {
 public:
  VolBootstrapTask(ZrVolumeBootstrapChannel* channel, int32_t msgId, ZrConnection* connection)
      : ZrServiceChannelTask(connection, msgId), m_channel(channel) {}
  void execute() override { m_channel->provisionVolumeId(msgId(), connection()); }

 private:
  ZrVolumeBootstrapChannel* const m_channel;
};

}  // namespace

// What the caller of one attempt and its response handler share; the
// handler may go with the channel's tables before the caller looks.
struct ZrVolumeBootstrapChannel::Attempt {
  ZrMutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool alarmRang = false;
  int32_t id = 0;

  void finish(int32_t answer) {
    ZrMutexLock lock(mutex);
    if (done) return;
    done = true;
    id = answer;
    changed.notify_all();
  }
};

class ZrVolumeBootstrapChannel::ResponseHandler : public ZrResponseHandlerT<ZrVolumeBootstrapChannel, ZrBootstrapMsg> {
 public:
  ResponseHandler(ZrVolumeBootstrapChannel* channel, std::shared_ptr<Attempt> attempt)
      : ZrResponseHandlerT(kMessageType, channel), m_attempt(std::move(attempt)) {}

  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrBootstrapMsg> answer, ZrConnection*) override {
    m_attempt->finish(answer->getId());
  }
  // An answer that does not parse fails the attempt; the connection stays.
  void parseFailed(const ZrMessageHeader& header, ZrConnection*, const ZrRecord* body) override {
    zr_handler::logParseFailure(header, body);
    m_attempt->finish(0);
  }
  void channelClosed() override { channelError(); }
  void connectionLost(bool) override { channelError(); }

 private:
  void channelError() {
    ZR_LOG_LOC(bootstrapLog(), ZR_LOG_ERROR, L"Channel error");
    m_attempt->finish(0);
  }

  const std::shared_ptr<Attempt> m_attempt;
};

ZrVolumeBootstrapChannel::ZrVolumeBootstrapChannel() : m_requestHandler(std::make_unique<BootstrapRequestHdlr>(this)) {
  registerRequestHandler(m_requestHandler.get());
}

ZrVolumeBootstrapChannel::ZrVolumeBootstrapChannel(ZrChannelHost* host, const ZrServerAddress& endPoint,
                                                   ZrLoginHandler* logins, Connection connection)
    : ZrServiceChannel(host), m_endPoint(endPoint), m_connection(connection) {
  setLoginHandler(logins);
}

ZrVolumeBootstrapChannel::~ZrVolumeBootstrapChannel() {
  stopTasks();
  if (m_requestHandler) removeRequestHandler(m_requestHandler.get());
  if (m_session) m_session->close();
}

// ---- Client end ----

int32_t ZrVolumeBootstrapChannel::getNewVolumeId() {
  if (m_cancelled.load()) return 0;
  if (!m_connecting) {
    ZR_LOG(bootstrapLog(), ZR_LOG_INFO, L"Connecting to bootstrap server");
    if (m_endPoint.getHost().empty()) {
      ZR_LOG_LOC(bootstrapLog(), ZR_LOG_ERROR, L"No bootstrap server address");
      return 0;
    }
    m_connecting = true;
    connect(m_endPoint, true, m_connection == Connection::kShared);
  }
  for (;;) {
    const int32_t id = attemptOnce();
    if (m_cancelled.load()) {
      ZR_LOG(bootstrapLog(), ZR_LOG_INFO, L"Volume bootstrap cancelled");
      return 0;
    }
    ZrPlatformEventManager::instance()->postEvent(new ZrVolumeBootstrapEvent(id));
    if (id != 0) {
      ZR_LOG(bootstrapLog(), ZR_LOG_INFO, L"Got new volume ID: " << id);
      return id;
    }
  }
}

void ZrVolumeBootstrapChannel::cancel() {
  m_cancelled.store(true);
  std::shared_ptr<Attempt> current;
  {
    ZrMutexLock lock(m_attemptLock);
    current = m_current;
  }
  if (current) current->finish(0);
}

int32_t ZrVolumeBootstrapChannel::attemptOnce() {
  auto attempt = std::make_shared<Attempt>();
  {
    ZrMutexLock lock(m_attemptLock);
    m_current = attempt;
  }
  // A cancel before the attempt was published finds it here.
  if (m_cancelled.load()) attempt->finish(0);
  ZrBootstrapMsg request(0);
  const int32_t msgId = sendRequest(std::make_unique<ZrMessage>(*this, request, kMessageType, 0, 0),
                                    std::make_unique<ResponseHandler>(this, attempt), nullptr, true);
  if (msgId == 0) {
    // The channel has closed: it starts over on a new connection after the
    // reconnect delay, and the next attempt waits for it there.
    ZR_LOG_LOC(bootstrapLog(), ZR_LOG_ERROR, L"Bootstrap channel closed; reconnecting");
    {
      ZrMutexLock lock(m_attemptLock);
      m_current.reset();
    }
    reconnect();
    return 0;
  }
  ZrClock& clock = ZrClock::current();
  if (!waitForAnswer(*attempt, clock, clock.now() + kReplyTimeout)) {
    ZR_LOG_LOC(bootstrapLog(), ZR_LOG_ERROR, L"No answer to volume bootstrap request " << msgId);
  }
  removeResponseHandler(msgId);
  {
    ZrMutexLock lock(m_attemptLock);
    m_current.reset();
  }
  ZrMutexLock lock(attempt->mutex);
  return attempt->done ? attempt->id : 0;
}

bool ZrVolumeBootstrapChannel::waitForAnswer(Attempt& attempt, ZrClock& clock, ZrClock::TimePoint deadline) {
  for (;;) {
    {
      ZrMutexLock lock(attempt.mutex);
      if (attempt.done) return true;
      attempt.alarmRang = false;
    }
    // The alarm's wake runs under the clock's lock and takes the attempt's
    // mutex, so the clock is never read while that mutex is held.
    const ZrClock::Alarm alarm(clock, deadline, [&attempt] {
      ZrMutexLock lock(attempt.mutex);
      attempt.alarmRang = true;
      attempt.changed.notify_all();
    });
    const ZrClock::TimePoint now = clock.now();
    // Declared after the alarm, so released before it is disarmed.
    ZrMutexLock lock(attempt.mutex);
    if (attempt.done) return true;
    if (now >= deadline) return false;
    // A real clock never rings alarms: the real time limit ends the wait.
    attempt.changed.wait_for(lock.unique(), deadline - now, [&attempt] { return attempt.done || attempt.alarmRang; });
    if (attempt.done) return true;
  }
}

// ---- Server end ----

void ZrVolumeBootstrapChannel::handleRequest(const ZrMessageHeader& header, std::unique_ptr<ZrBootstrapMsg>,
                                             ZrConnection* connection) {
  if (refuseUnauthenticated(bootstrapLog(), header, connection)) return;
  post(std::make_unique<VolBootstrapTask>(this, header.m_msgID, connection));
}

void ZrVolumeBootstrapChannel::provisionVolumeId(int32_t msgId, ZrConnection* connection) {
  if (!m_session) {
    ZrAuthToken token;
    token.setUserId(0);
    token.setRoles(ZrAuthToken::kSuperUserRole);
    token.setAgentName(kAgentName);
    m_session = std::make_unique<ZrDatastoreSession>(ZrThreadTaskManager::getDefault());
    m_session->open(token);
  }
  ZrDsId counterPath;
  ZrDsIdManager::instance()->getVolumeCounterDsId(counterPath);
  std::unique_ptr<ZrDatastoreCounter> counter;
  const int32_t status = m_session->incrCounter(counter, counterPath, kFirstVolumeId, kIdIncrement);
  if (status != ZrVolumeStatus::OK || !counter) {
    ZR_LOG_LOC(bootstrapLog(), ZR_LOG_ERROR,
               L"Error while incrementing /Serial/VolumeID counter. status is " << status);
    return;
  }
  ZR_LOG(bootstrapLog(), ZR_LOG_INFO, L"provisioning volume ID " << counter->getValue());
  // The id is the counter's low 32 bits.
  ZrBootstrapMsg answer(static_cast<int32_t>(static_cast<uint32_t>(counter->getValue())));
  sendReply(answer, kMessageType, msgId, connection);
}

void ZrVolumeBootstrapChannel::onClose() {
  ZrServiceChannel::onClose();
  // No task runs any more.
  if (m_session) m_session->close();
}
